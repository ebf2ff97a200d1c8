/*
 * Reads and writes whole files with raw POSIX calls, keeping each descriptor in an Fd that closes
 * it on scope exit. replace_file follows a symbolic link to its target and opens the target to
 * learn its permission bits. It then writes to a uniquely named temporary in the same folder,
 * flushes it, renames it over the target and flushes the folder. If the temporary cannot be
 * created for lack of permission or a read-only file system, it falls back to write_in_place.
 * Every open goes through open_retrying, and every failure is answered as the system's error text.
 */
#include "engine/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "runtime/file_io.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::engine {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The destructor ignores a close error; callers that must report one call close() first, which
    // sets fd_ to -1 so the destructor does not close again.
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and answers the error number of the close, 0 on success.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        // errno is read at once, before any other call can overwrite it.
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd = -1;
    do {
        // Adds O_CLOEXEC to every open and retries while a signal interrupts the call.
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    auto name = path.filename();
    // The process id plus a process-wide atomic counter keep names apart across processes and
    // across concurrent calls in one process. Example: "settings.json.tmp-<pid>-0", then "-1".
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return path.parent_path() / name;
}

// The plain whole-file write, for a folder that takes no new file while the file itself is
// writable: a crash in the middle can leave the file cut short.
std::optional<std::string> write_in_place(const std::filesystem::path& path,
                                          std::string_view content) {
    // Without O_CREAT the file must already exist; replace_file has created it by then.
    Fd out(open_retrying(path.c_str(), O_WRONLY | O_TRUNC, 0));
    if (out.get() < 0) {
        return runtime::os_error_text(errno);
    }
    if (const int err = runtime::write_all(out.get(), content); err != 0) {
        return runtime::os_error_text(err);
    }
    if (::fsync(out.get()) != 0) {
        return runtime::os_error_text(errno);
    }
    if (const int err = out.close(); err != 0) {
        return runtime::os_error_text(err);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path& given,
                                        std::string_view content) {
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    std::error_code link_error;
    std::filesystem::path path = given;
    if (std::filesystem::is_symlink(given, link_error)) {
        // weakly_canonical resolves the whole link chain. If it fails, the link path itself is
        // kept and the rename then replaces the link.
        auto resolved = std::filesystem::weakly_canonical(given, link_error);
        if (!link_error) {
            path = std::move(resolved);
        }
    }
    // Stays 0666 when fstat fails.
    mode_t mode = 0666;
    {
        // O_CREAT without O_TRUNC creates a missing target empty but never empties an existing
        // one; the block closes it before the temporary is made.
        Fd target(open_retrying(path.c_str(), O_WRONLY | O_CREAT, 0666));
        if (target.get() < 0) {
            return runtime::os_error_text(errno);
        }
        struct stat info {};
        if (::fstat(target.get(), &info) == 0) {
            mode = info.st_mode & 07777;
        }
    }
    const auto tmp = temporary_path(path);
    // O_EXCL refuses to reuse any file already at that name; mode 0600 holds until fchmod applies
    // the target's bits.
    Fd out(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (out.get() < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) {
            return write_in_place(path, content);
        }
        return runtime::os_error_text(error);
    }
    const auto fail = [&](int error_number) {
        ::unlink(tmp.c_str());
        return runtime::os_error_text(error_number);
    };
    if (::fchmod(out.get(), mode) != 0) {
        return fail(errno);
    }
    if (const int err = runtime::write_all(out.get(), content); err != 0) {
        return fail(err);
    }
    if (::fsync(out.get()) != 0) {
        return fail(errno);
    }
    if (const int err = out.close(); err != 0) {
        return fail(err);
    }
    // The temporary sits in the target's folder, so the rename stays on one file system and
    // replaces the target in a single step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(errno);
    }
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Flushing the folder makes the rename itself durable; a failure here is ignored because the
    // content is already in place.
    Fd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    Fd in(open_retrying(path.c_str(), O_RDONLY, 0));
    if (in.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            // An empty file answers an empty string, which differs from the nothing answered on
            // failure.
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace zarnowel::engine
