#include "engine/launch.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "runtime/os_error.hpp"

extern char** environ;

namespace zarnowel::engine {

Result<void> spawn_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        return Error{runtime::os_error_text(rc)};
    }
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The player runs all the same; only its exit status stays uncollected.
    }
    return {};
}

Result<void> open_with_default_app(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Error{runtime::os_error_text(errno)};
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error->message;
        g_error_free(error);
        return Error{text};
    }
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        std::string text = error ? error->message : "no application could be started";
        g_clear_error(&error);
        return Error{text};
    }
    return {};
}

}  // namespace zarnowel::engine
