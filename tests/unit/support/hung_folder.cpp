#include "unit/support/hung_folder.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace zarnowel::testing_support {
namespace {

struct Hang {
    std::mutex lock;
    std::condition_variable released;
    std::string prefix;  // guarded by lock; empty: nothing hangs
    std::atomic<bool> armed{false};
};

Hang& hang() {
    static Hang* h = new Hang;
    return *h;
}

bool below(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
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
    h.released.wait(guard, [&] { return h.prefix.empty(); });
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

HungFolder::HungFolder(const std::filesystem::path& folder) {
    Hang& h = hang();
    std::lock_guard guard(h.lock);
    h.prefix = folder.lexically_normal().string();
    while (h.prefix.size() > 1 && h.prefix.back() == '/') {
        h.prefix.pop_back();
    }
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
    h.released.notify_all();
}

}  // namespace zarnowel::testing_support

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    using Stat = int (*)(const char*, struct stat*);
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
