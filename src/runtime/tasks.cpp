#include "runtime/tasks.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zarnowel::runtime {

namespace {

constexpr unsigned MIN_TASK_THREADS = 4;
constexpr unsigned CONTROL_THREADS = 2;

// The pools live for the whole process and are never destroyed: periodic tasks never end, and
// joining the pools at exit would hold up the end of the process.
boost::asio::thread_pool& task_pool() {
    static auto* pool = new boost::asio::thread_pool(
        std::max(MIN_TASK_THREADS, std::thread::hardware_concurrency()));
    return *pool;
}

boost::asio::thread_pool& control_pool() {
    static auto* pool = new boost::asio::thread_pool(CONTROL_THREADS);
    return *pool;
}

// A periodic task: its timer, its next deadline and its work.
struct Periodic {
    Periodic(std::chrono::steady_clock::duration period_, std::function<bool()> tick_)
        : timer(task_pool().get_executor()),
          period(period_),
          next(std::chrono::steady_clock::now()),
          tick(std::move(tick_)) {}

    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point next;
    std::function<bool()> tick;
};

void schedule(const std::shared_ptr<Periodic>& task) {
    task->timer.expires_at(task->next);
    task->timer.async_wait([task](const boost::system::error_code& error) {
        if (error || !task->tick()) {
            return;
        }
        task->next += task->period;
        schedule(task);
    });
}

}  // namespace

void spawn_task(std::function<void()> job) {
    boost::asio::post(task_pool(), std::move(job));
}

void spawn_control(std::function<void()> job) {
    boost::asio::post(control_pool(), std::move(job));
}

void run_every(std::chrono::steady_clock::duration period, std::function<bool()> tick) {
    schedule(std::make_shared<Periodic>(period, std::move(tick)));
}

}  // namespace zarnowel::runtime
