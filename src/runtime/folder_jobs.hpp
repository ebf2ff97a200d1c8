// Jobs that wait on folders which may hang (a sleeping NAS, a network share whose server is
// gone): each runs on a thread of its own, never on the task pools.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zarnowel::runtime {

// Runs up to `width` jobs at a time, in the order they were added. A job that has run for longer
// than `patience` no longer counts against that width, and the jobs of its folder added after it
// wait until it has ended: a folder that hangs holds back its own jobs only. Threads are let go
// when their jobs end; a job that never ends keeps its thread, and nothing else. A job holds
// whatever it needs: the queue may outlive its owner, unless the owner joins it.
class FolderJobs {
  public:
    FolderJobs(unsigned width, std::chrono::milliseconds patience);

    void add(std::string folder, std::function<void()> job);
    // Waits until every job added has ended, those still queued included; later jobs are
    // refused. For an owner whose jobs use it.
    void join();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zarnowel::runtime
