/*
 * Gives the settings-file tests scratch folders, whole-file reads and writes, read-only files,
 * control of the user download folder GLib reports, and a search of captured log lines. A
 * namespace-scope reference forces the private XDG_CONFIG_HOME folder to be set at static
 * initialization, before any test, and `set_user_download_folder` writes its user-dirs file there
 * and then reloads GLib's cache. `in_fresh_process` runs a body in a re-executed test binary so
 * GLib starts with no cached folders.
 */
#include "unit/support/store_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "logging/log.hpp"

namespace zarnowel::testing_support {

namespace {

// Reads the inode flags, sets or clears only the immutable bit and writes them back; false when
// the open or either ioctl fails, e.g. on a filesystem without these flags or without root.
bool set_immutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

TempFolder::TempFolder() {
    static std::atomic<int> counter{0};
    // The pid separates runs and the counter separates folders of one run, e.g. the second folder
    // in process 4242 is zarnowel-unit-4242-1.
    path_ = std::filesystem::temp_directory_path() /
            ("zarnowel-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears a leftover from an earlier process that had the same pid.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Reads in binary mode, so bytes, CRLF included, come back unchanged.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ReadOnlyFile::ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
        using std::filesystem::perms;
        const perms read = perms::owner_read | perms::group_read | perms::others_read;
        const perms enter = perms::owner_exec | perms::group_exec | perms::others_exec;
        // Replaces every permission bit: 0444 for a file, 0555 for a folder, where the exec bits
        // keep it enterable. `permissions` throws on failure, so `ok_` is set only after it
        // succeeds.
        std::filesystem::permissions(path_,
                                     std::filesystem::is_directory(path_) ? read | enter : read);
        ok_ = true;
        return;
    }
    immutable_ = set_immutable(path_, true);
    ok_ = immutable_;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (immutable_) {
        set_immutable(path_, false);
    } else if (ok_) {
        // Adds only owner write back, so a 0444 file ends as 0644 and a 0555 folder as 0755,
        // enough for the folder to be removed.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
}

namespace {

// GLib reads XDG_CONFIG_HOME once per process, so the folder is fixed before any test runs.
const std::filesystem::path& xdg_config_home() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("zarnowel-unit-xdg-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
        return path;
    }();
    return folder;
}
// Forces `xdg_config_home` to run at static initialization, so the variable is set before any test
// runs.
[[maybe_unused]] const auto& XDG_CONFIG_HOME_SET = xdg_config_home();

}  // namespace

void set_user_download_folder(const std::optional<std::string>& folder) {
    // An empty file rather than none: GLib keeps the old values when the file is missing.
    write_file(xdg_config_home() / "user-dirs.dirs",
               folder ? "XDG_DOWNLOAD_DIR=\"" + *folder + "\"\n" : std::string());
    // Without the reload GLib would keep answering from its cache.
    g_reload_user_special_dirs_cache();
}

void in_fresh_process(const std::function<void()>& body) {
    // The threadsafe style re-executes the test binary to run the body, so it starts with fresh
    // GLib state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failures in the child show up only as exit code 1; the empty pattern accepts any stderr.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void ensure_logging() {
    static const bool installed = [] {
        // Static, so the log folder lives until the process exits.
        static const TempFolder folder;
        logging::init_logging(folder.path());
        return true;
    }();
    (void)installed;
}

// The line must end with "target: message", while the level is searched anywhere in the line, so
// "INFO" matches the padded " INFO".
bool has_log_line(std::string_view level, std::string_view target, std::string_view message) {
    const std::string tail = std::string(target) + ": " + std::string(message);
    for (const auto& line : logging::get_recent_logs()) {
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
            line.find(level) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace zarnowel::testing_support
