#include "runtime/tasks.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zarnowel::runtime {

namespace {

// Command tasks block while the engine works, so the pool never has fewer than four threads.
constexpr unsigned MIN_TASK_THREADS = 4;
constexpr unsigned BLOCKING_THREADS = 4;

// The pools live for the whole process and are never destroyed: long-lived tasks (the statistics
// task) never return, and joining them at exit would hang the process.
boost::asio::thread_pool& task_pool() {
    static auto* pool = new boost::asio::thread_pool(
        std::max(MIN_TASK_THREADS, std::thread::hardware_concurrency()));
    return *pool;
}

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(BLOCKING_THREADS);
    return *pool;
}

}  // namespace

void spawn_task(std::function<void()> job) {
    boost::asio::post(task_pool(), std::move(job));
}

void spawn_blocking(std::function<void()> job) {
    boost::asio::post(blocking_pool(), std::move(job));
}

}  // namespace zarnowel::runtime
