#include "unit/support/store_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "logging/log.hpp"

namespace zarnowel::testing_support {

namespace {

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
    path_ = std::filesystem::temp_directory_path() /
            ("zarnowel-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ReadOnlyFile::ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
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
        std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
}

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

namespace zarnowel::testing_support {
namespace {

// Log lines are captured only once the facility is installed.
class LoggingEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("zarnowel-unit-logs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        logging::init_logging(folder);
    }
};

[[maybe_unused]] auto* const LOGGING_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

}  // namespace
}  // namespace zarnowel::testing_support
