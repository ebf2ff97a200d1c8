/*
 * Gives a test a read-only view of a folder by forking a child that unshares its mount namespace,
 * bind-mounts the folder and each writable path onto themselves, and remounts the folder's bind
 * read-only before running the body. The parent waits and turns the child's end into the answer,
 * so the mounts never reach the test process.
 */
#include "unit/support/read_only_mount.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarnowel::testing_support {

namespace {

// The exit code by which the child reports that the mounts could not be made; a body returning
// this code is read the same way.
constexpr int NO_NAMESPACE = 77;

bool make_mounts(const std::filesystem::path& folder,
                 const std::vector<std::filesystem::path>& writable) {
    // Making every mount private first keeps the binds below from propagating back into the
    // parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    for (const auto& path : writable) {
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
    }
    // The writable paths are mounts of their own, so this read-only remount of the folder's mount
    // does not reach them.
    return ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
           0;
}

}  // namespace

std::optional<int> in_read_only_folder(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& writable,
                                       const std::function<int()>& body) {
    // A failed fork or wait answers -1, not none, so the test fails rather than skips.
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::_exit(make_mounts(folder, writable) ? body() : NO_NAMESPACE);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return -1;
    }
    if (!WIFEXITED(status)) {
        // Only a kill by a signal gets here, e.g. SIGKILL (9) answers 137.
        return 128 + WTERMSIG(status);
    }
    if (WEXITSTATUS(status) == NO_NAMESPACE) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

}  // namespace zarnowel::testing_support
