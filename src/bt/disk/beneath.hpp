// Paths resolved beneath a folder: no step of a path, neither ".." nor a symbolic link (absolute,
// or relative and climbing out), leaves the folder it is resolved in. Links that stay beneath it
// are followed. The folder itself is opened as named, so links at it or above it keep working.
//
// Resolved by openat2 with RESOLVE_BENEATH; on a kernel without it (before 5.6) by a walk that
// opens one component at a time without following links and follows each link found by hand.
// A path that would leave the folder fails with EXDEV, one with too many links with ELOOP.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace zarnowel::bt::disk {

// An owned descriptor, closed when let go; invalid when made from a failed open's answer (below 0).
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

  private:
    int fd_ = -1;
};

// Opens `folder` to resolve paths beneath it (O_PATH, following links); sets `error` to the errno
// of a failure.
Fd open_folder(const std::string& folder, int& error);

// Opens `path`, relative to `root`, beneath it with open(2)'s `flags` and `mode`; O_CLOEXEC is
// added. Answers the descriptor, or minus the errno.
int open_beneath(int root, const std::string& path, int flags, mode_t mode = 0);
// The same resolved by the component walk, whatever the kernel offers.
int open_beneath_by_walk(int root, const std::string& path, int flags, mode_t mode = 0);

// Looks at the file at `path` beneath `root`, following links that stay beneath; answers 0 or an
// errno.
int stat_beneath(int root, const std::string& path, struct stat& st);
// Looks at the entry at `path` itself (a link is not followed), its folders resolved beneath
// `root`; answers 0 or an errno.
int lstat_beneath(int root, const std::string& path, struct stat& st);

// Opens the folder holding `path` beneath `root` (O_PATH) and sets `name` to the last component
// of `path`, the entry to act on with the *at calls. Answers the descriptor, or minus the errno.
int open_parent_beneath(int root, const std::string& path, std::string& name);

// Opens the folder `path` beneath `root` (O_PATH) through folders only: a link anywhere on the
// way, the last component too, fails (ENOTDIR), and so does ".." (EXDEV). Answers the descriptor,
// or minus the errno.
int open_through_folders(int root, const std::string& path);

// Creates the folder `path` and every missing folder on the way to it beneath `root`; one that
// exists is no error. Answers 0 or the errno of the step that failed.
int make_folders_beneath(int root, const std::string& path);

// `path` opened beneath the folder `folder` (open_folder, then open_beneath): the descriptor, or
// minus the errno.
int open_in_folder(const std::string& folder, const std::string& path, int flags, mode_t mode = 0);
// `path` looked at beneath the folder `folder`: 0 or an errno.
int stat_in_folder(const std::string& folder, const std::string& path, struct stat& st);

}  // namespace zarnowel::bt::disk
