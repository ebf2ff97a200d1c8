// Holds the alert thread at a known point: the start of a round of seed looks, which the thread
// reaches at most every half second. A test installs `enter` as the session's seed-watch hook,
// arms the gate and waits until it holds the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zarnowel::peers_support {

struct RoundGate {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool open = false;
    int begun = 0;

    // Holds the next round once armed, until released.
    void enter() {
        std::unique_lock guard(lock);
        ++begun;
        changed.notify_all();
        if (!armed) {
            return;
        }
        armed = false;
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        holding = false;
    }
    void arm() {
        std::lock_guard guard(lock);
        armed = true;
    }
    // Waits until `done` holds, for a minute at most.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::minutes(1), done);
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

}  // namespace zarnowel::peers_support
