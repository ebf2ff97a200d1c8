#include "commands/open_directory.hpp"

#include <filesystem>
#include <system_error>

#include "logging/log.hpp"

namespace zarnowel::commands {

namespace fs = std::filesystem;

Result<void> open_directory(const std::string& path, Host& host) {
    logging::log_info(logging::TARGET_COMMANDS, "IPC open_directory: " + path);

    // A NUL byte ends the path for the system, which would then look at a shorter path than the
    // one given: such a path names nothing.
    if (path.find('\0') != std::string::npos) {
        return Error{PATH_MISSING_TEXT};
    }
    const fs::path given(path);
    std::error_code ec;
    const auto status = fs::status(given, ec);
    if (ec || !fs::exists(status)) {
        return Error{PATH_MISSING_TEXT};
    }

    fs::path target = given;
    if (!fs::is_directory(status)) {
        // A bare file name lives in the working directory.
        target = given.has_parent_path() ? given.parent_path() : fs::path(".");
    }

    const auto target_status = fs::status(target, ec);
    if (ec || !fs::exists(target_status)) {
        const auto reason =
            ec ? ec.message()
               : std::make_error_code(std::errc::no_such_file_or_directory).message();
        return Error{OPEN_FAILED_PREFIX + reason};
    }
    auto opened = host.open_with_default_app(target);
    if (!opened) {
        return Error{OPEN_FAILED_PREFIX + opened.error()};
    }
    return {};
}

}  // namespace zarnowel::commands
