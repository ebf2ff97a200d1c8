/*
 * Overrides stat, lstat, statfs, pread and pwrite so tests can make file operations under one
 * folder block or stall. Each override finds the next definition through dlsym(RTLD_NEXT) and
 * first checks process-wide state. A HungFolder makes matching calls wait until let_go clears its
 * prefix. A SlowFolder lets a set number of matching pwrite calls through and then sleeps on each
 * later one. Calls that take a descriptor get their path from /proc/self/fd. A new guard of either
 * kind overwrites the shared state of the last one.
 */
#include "unit/support/hung_folder.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zarnowel::testing_support {
namespace {

struct Hang {
    std::mutex lock;
    std::condition_variable released;
    std::string prefix;  // guarded by lock; empty: nothing hangs
    // Lets every intercepted call skip the mutex while no folder is hung.
    std::atomic<bool> armed{false};
    int waiting = 0;  // guarded by lock
};

Hang& hang() {
    // Allocated and never freed, so the state stays valid for intercepted calls made during static
    // destruction.
    static Hang* h = new Hang;
    return *h;
}

struct Slow {
    std::mutex lock;
    std::string prefix;  // guarded by lock; empty: nothing is slow
    std::atomic<bool> armed{false};
    std::atomic<int> fast_left{0};
    std::atomic<int> begun{0};
    std::chrono::microseconds delay{0};
};

Slow& slow_state() {
    static Slow* s = new Slow;
    return *s;
}

// Matches the prefix itself or a path inside it, but not a sibling with the same start: with
// prefix /tmp/a, /tmp/a/f matches and /tmp/ab does not.
bool below(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string prefix_of(const std::filesystem::path& folder) {
    std::string prefix = folder.lexically_normal().string();
    // Trailing slashes are stripped so below() can require a '/' right after the prefix; a lone
    // "/" is kept.
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix;
}

// The path the descriptor was opened with, as the kernel tells it.
std::string path_of(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target);
    // A failed readlink gives an empty string, which below() never matches against a non-empty
    // prefix.
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void wait_if_hung(const char* path) {
    Hang& h = hang();
    if (!h.armed.load() || path == nullptr) {
        return;
    }
    std::unique_lock guard(h.lock);
    if (h.prefix.empty() || !below(path, h.prefix)) {
        return;
    }
    ++h.waiting;
    // Blocks until let_go clears the prefix; waiting counts the blocked callers so holding() can
    // report that a call is actually stuck.
    h.released.wait(guard, [&] { return h.prefix.empty(); });
    --h.waiting;
}

void wait_if_hung(int fd) {
    if (hang().armed.load()) {
        wait_if_hung(path_of(fd).c_str());
    }
}

void wait_if_slow(int fd) {
    Slow& s = slow_state();
    if (!s.armed.load()) {
        return;
    }
    std::string path = path_of(fd);
    std::chrono::microseconds delay{0};
    {
        std::lock_guard guard(s.lock);
        if (s.prefix.empty() || !below(path, s.prefix)) {
            return;
        }
        ++s.begun;
        // With fast_writes 2, the first two matching writes see 2 and 1 and pass, the third sees 0
        // and sleeps, leaving fast_left at -1, which is what slow() reports.
        if (s.fast_left.fetch_sub(1) > 0) {
            return;
        }
        delay = s.delay;
    }
    // The sleep runs after the lock is released, so other matching writes can be counted and
    // delayed at the same time.
    std::this_thread::sleep_for(delay);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

HungFolder::HungFolder(const std::filesystem::path& folder) {
    Hang& h = hang();
    std::lock_guard guard(h.lock);
    h.prefix = prefix_of(folder);
    h.armed = true;
}

HungFolder::~HungFolder() {
    let_go();
}

void HungFolder::let_go() {
    Hang& h = hang();
    {
        std::lock_guard guard(h.lock);
        h.prefix.clear();
        h.armed = false;
    }
    // Notified after unlocking; each waiter then sees the empty prefix and returns.
    h.released.notify_all();
}

bool HungFolder::holding() const {
    Hang& h = hang();
    std::lock_guard guard(h.lock);
    return h.waiting > 0;
}

SlowFolder::SlowFolder(const std::filesystem::path& folder, int fast_writes,
                       std::chrono::microseconds delay) {
    Slow& s = slow_state();
    std::lock_guard guard(s.lock);
    s.prefix = prefix_of(folder);
    s.fast_left = fast_writes;
    s.begun = 0;
    s.delay = delay;
    s.armed = true;
}

SlowFolder::~SlowFolder() {
    let_go();
}

void SlowFolder::let_go() {
    Slow& s = slow_state();
    std::lock_guard guard(s.lock);
    s.prefix.clear();
    s.armed = false;
}

bool SlowFolder::slow() const {
    return slow_state().fast_left.load() < 0;
}

int SlowFolder::writes() const {
    return slow_state().begun.load();
}

}  // namespace zarnowel::testing_support

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    // Resolved once on first use; the wait comes before the real call, so a held call has not
    // touched the file yet.
    static const Stat real = zarnowel::testing_support::next<Stat>("stat");
    zarnowel::testing_support::wait_if_hung(path);
    return real(path, buf);
}

extern "C" int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = zarnowel::testing_support::next<Stat>("lstat");
    zarnowel::testing_support::wait_if_hung(path);
    return real(path, buf);
}

extern "C" int statfs(const char* path, struct statfs* buf) noexcept {
    using StatFs = int (*)(const char*, struct statfs*);
    static const StatFs real = zarnowel::testing_support::next<StatFs>("statfs");
    zarnowel::testing_support::wait_if_hung(path);
    return real(path, buf);
}

extern "C" ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
    using Read = ssize_t (*)(int, void*, size_t, off_t);
    static const Read real = zarnowel::testing_support::next<Read>("pread");
    zarnowel::testing_support::wait_if_hung(fd);
    return real(fd, buf, size, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    using Write = ssize_t (*)(int, const void*, size_t, off_t);
    static const Write real = zarnowel::testing_support::next<Write>("pwrite");
    zarnowel::testing_support::wait_if_hung(fd);
    // Hang first, then slow: a write under both prefixes waits for let_go and may also sleep.
    zarnowel::testing_support::wait_if_slow(fd);
    return real(fd, buf, size, offset);
}
