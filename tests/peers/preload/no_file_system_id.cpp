// Loaded into the test host with LD_PRELOAD: every file system answers statfs with an id of 0, as
// FUSE file systems (exFAT, ntfs-3g, sshfs) and CIFS do.
#include <dlfcn.h>
#include <sys/statfs.h>

#include <cstring>

extern "C" int statfs(const char* path, struct statfs* buf) noexcept {
    using StatFs = int (*)(const char*, struct statfs*);
    static const StatFs real = reinterpret_cast<StatFs>(::dlsym(RTLD_NEXT, "statfs"));
    int answer = real(path, buf);
    if (answer == 0) {
        std::memset(&buf->f_fsid, 0, sizeof buf->f_fsid);
    }
    return answer;
}
