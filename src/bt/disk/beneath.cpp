#include "bt/disk/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

namespace zarnowel::bt::disk {
namespace {

// Links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// Cleared once the kernel answers that it has no openat2.
std::atomic<bool> has_openat2{true};

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        at = end + 1;
    }
    return out;
}

// The target of the link `name` in `dir`; false when it is no link (or cannot be read).
bool read_link(int dir, const std::string& name, std::string& target) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

int by_openat2(int root, const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE holds O_DIRECTORY's bit: only all its bits together make one.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        // EAGAIN: a rename beside the lookup made ".." unsafe to resolve; it is tried again.
        if (errno != EINTR && errno != EAGAIN) {
            return -errno;
        }
    }
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Fd open_folder(const std::string& folder, int& error) {
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return Fd(fd);
}

int open_beneath_by_walk(int root, const std::string& path, int flags, mode_t mode) {
    if (!path.empty() && path.front() == '/') {
        return -EXDEV;
    }
    if (path.empty()) {
        return -ENOENT;
    }
    // The folders taken from `root` down to the current one; ".." goes back up this trail and
    // never above its start.
    std::vector<Fd> trail;
    auto current = [&] { return trail.empty() ? root : trail.back().get(); };
    auto todo = components(path);
    // A final link is not followed when the caller says so, nor by an exclusive create.
    bool follow_last = (flags & (O_NOFOLLOW | O_EXCL)) == 0;
    int links = 0;
    while (!todo.empty()) {
        auto name = std::move(todo.front());
        todo.pop_front();
        bool last = todo.empty();
        if (name == "..") {
            if (trail.empty()) {
                return -EXDEV;
            }
            trail.pop_back();
            if (last) {
                name = ".";
            } else {
                continue;
            }
        }
        std::string target;
        if (name != "." && (!last || follow_last) && read_link(current(), name, target)) {
            if (++links > kMaxLinks) {
                return -ELOOP;
            }
            if (target.empty()) {
                return -ENOENT;
            }
            if (target.front() == '/') {
                return -EXDEV;
            }
            auto parts = components(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (todo.empty()) {
                // A link to "." of its own folder.
                todo.emplace_back(".");
            }
            continue;
        }
        if (last) {
            // A link made here since it was looked at is not followed (ELOOP).
            int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd < 0 ? -errno : fd;
        }
        int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return -errno;
        }
        trail.emplace_back(fd);
    }
    // Every component folded away ("a/.."): the folder reached itself.
    int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
}

int open_beneath(int root, const std::string& path, int flags, mode_t mode) {
    if (has_openat2.load(std::memory_order_relaxed)) {
        int fd = by_openat2(root, path, flags, mode);
        if (fd != -ENOSYS) {
            return fd;
        }
        has_openat2.store(false, std::memory_order_relaxed);
    }
    return open_beneath_by_walk(root, path, flags, mode);
}

int stat_beneath(int root, const std::string& path, struct stat& st) {
    Fd fd(open_beneath(root, path, O_PATH));
    if (!fd) {
        return -fd.get();
    }
    return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
}

int open_parent_beneath(int root, const std::string& path, std::string& name) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return -ENOENT;
    }
    auto slash = path.rfind('/', end);
    name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return open_beneath(root, parent, O_PATH | O_DIRECTORY);
}

int lstat_beneath(int root, const std::string& path, struct stat& st) {
    std::string name;
    Fd parent(open_parent_beneath(root, path, name));
    if (!parent) {
        return -parent.get();
    }
    if (name == "." || name == "..") {
        return stat_beneath(root, path, st);
    }
    return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int open_through_folders(int root, const std::string& path) {
    Fd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return -errno;
    }
    for (const auto& part : components(path)) {
        if (part == "..") {
            return -EXDEV;
        }
        int next =
            ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -errno;
        }
        current = Fd(next);
    }
    return current.release();
}

int make_folders_beneath(int root, const std::string& path) {
    std::string prefix;
    for (const auto& part : components(path)) {
        prefix += prefix.empty() ? part : "/" + part;
        Fd there(open_beneath(root, prefix, O_PATH | O_DIRECTORY));
        if (there) {
            continue;
        }
        if (there.get() != -ENOENT) {
            return -there.get();
        }
        std::string name;
        Fd parent(open_parent_beneath(root, prefix, name));
        if (!parent) {
            return -parent.get();
        }
        // One made beside this walk meanwhile is no error; anything else in its place fails the
        // next step.
        if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

int open_in_folder(const std::string& folder, const std::string& path, int flags, mode_t mode) {
    int error = 0;
    Fd root = open_folder(folder, error);
    if (!root) {
        return -error;
    }
    return open_beneath(root.get(), path, flags, mode);
}

int stat_in_folder(const std::string& folder, const std::string& path, struct stat& st) {
    int error = 0;
    Fd root = open_folder(folder, error);
    if (!root) {
        return error;
    }
    return stat_beneath(root.get(), path, st);
}

}  // namespace zarnowel::bt::disk
