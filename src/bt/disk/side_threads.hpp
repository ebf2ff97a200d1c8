// Threads for jobs that may wait for long on a folder out of reach, beside the disk workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarnowel::bt::disk {

// Runs each job on a thread of its own as long as fewer than `limit` jobs run, so that a job
// that hangs holds back no other; beyond that jobs wait their turn. Threads are started when
// needed and kept for later jobs.
class SideThreads {
  public:
    explicit SideThreads(std::size_t limit) : limit_(limit) {}
    ~SideThreads() { join(); }
    SideThreads(const SideThreads&) = delete;
    SideThreads& operator=(const SideThreads&) = delete;

    void run(std::function<void()> job);
    // Runs the jobs queued and waits for them; later jobs are refused.
    void join();

  private:
    void serve();

    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zarnowel::bt::disk
