// The task pools: command tasks block while the engine works, so at least four must be able to
// wait at the same time, and blocking jobs must run while every task thread is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

TEST(TaskPools, BlockingJobsRunBesideBusyTasks) {
    const unsigned busy = std::max(4U, std::thread::hardware_concurrency());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (unsigned i = 0; i < busy; ++i) {
        runtime::spawn_task([released] { released.wait(); });
    }
    std::promise<void> ran;
    auto blocking_done = ran.get_future();
    runtime::spawn_blocking([&ran] { ran.set_value(); });
    EXPECT_EQ(blocking_done.wait_for(20s), std::future_status::ready);
    release.set_value();
}

}  // namespace
}  // namespace zarnowel
