// The task pools: at least four tasks run at the same time; the window's control jobs run while
// every task thread is busy; periodic tasks tick one at a time and hold no thread between ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/tasks.hpp"

namespace zarnowel {
namespace {

using namespace std::chrono_literals;

// A gate that opens when `count` parties have arrived, or after a time-out.
class Rendezvous {
  public:
    explicit Rendezvous(int count) : waiting_(count) {}

    bool arrive_and_wait() {
        std::unique_lock guard(lock_);
        if (--waiting_ == 0) {
            all_here_.notify_all();
            return true;
        }
        return all_here_.wait_for(guard, 20s, [this] { return waiting_ == 0; });
    }

  private:
    std::mutex lock_;
    std::condition_variable all_here_;
    int waiting_;
};

TEST(TaskPools, FourTasksCanWaitAtTheSameTime) {
    constexpr int TASKS = 4;
    Rendezvous rendezvous(TASKS);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < TASKS; ++i) {
        auto done = std::make_shared<std::promise<bool>>();
        met.push_back(done->get_future());
        runtime::spawn_task([&rendezvous, done] { done->set_value(rendezvous.arrive_and_wait()); });
    }
    for (auto& result : met) {
        EXPECT_TRUE(result.get());
    }
}

TEST(TaskPools, ControlJobsRunBesideBusyTasks) {
    const unsigned busy = std::max(4U, std::thread::hardware_concurrency());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (unsigned i = 0; i < busy; ++i) {
        runtime::spawn_task([released] { released.wait(); });
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    runtime::spawn_control([ran] { ran->set_value(); });
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    release.set_value();
}

TEST(TaskPools, PeriodicTaskTicksAtOnceThenOneAtATimeUntilItStops) {
    struct Ticks {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
        bool inside = false;
        bool overlapped = false;
    };
    auto ticks = std::make_shared<Ticks>();
    constexpr int LAST = 5;
    runtime::run_every(10ms, [ticks] {
        {
            std::lock_guard guard(ticks->lock);
            ticks->overlapped = ticks->overlapped || ticks->inside;
            ticks->inside = true;
        }
        std::this_thread::sleep_for(15ms);  // longer than the period: the next ticks are late
        std::lock_guard guard(ticks->lock);
        ticks->inside = false;
        ++ticks->count;
        ticks->changed.notify_all();
        return ticks->count < LAST;
    });
    std::unique_lock guard(ticks->lock);
    ASSERT_TRUE(ticks->changed.wait_for(guard, 20s, [&] { return ticks->count == LAST; }));
    EXPECT_FALSE(ticks->overlapped);

    // A long period: the first tick still comes at once, without waiting for a period.
    auto first = std::make_shared<std::promise<void>>();
    auto ticked = first->get_future();
    runtime::run_every(24h, [first] {
        first->set_value();
        return false;
    });
    EXPECT_EQ(ticked.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace zarnowel
