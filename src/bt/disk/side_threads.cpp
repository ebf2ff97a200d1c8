/*
 * Queues jobs under one mutex, and each worker thread loops in serve, taking jobs from the front.
 * run starts a new thread only when queued jobs outnumber idle workers and the limit allows it.
 * join raises closing_, and each worker empties the queue before it exits.
 */
#include "bt/disk/side_threads.hpp"

#include <utility>

namespace zarnowel::bt::disk {

void SideThreads::run(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (closing_) {
        return;
    }
    queue_.push_back(std::move(job));
    // A thread woken for an earlier job that is not taken yet is no thread for this one.
    if (idle_ < queue_.size() && threads_.size() < limit_) {
        threads_.emplace_back([this] { serve(); });
    } else {
        wake_.notify_one();
    }
}

void SideThreads::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        closing_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

void SideThreads::serve() {
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(guard, [this] { return !queue_.empty() || closing_; });
        --idle_;
        if (queue_.empty()) {
            return;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        job();
        // Destroys the job's captured state before the lock is taken again.
        job = nullptr;
        guard.lock();
    }
}

}  // namespace zarnowel::bt::disk
