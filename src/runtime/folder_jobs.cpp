#include "runtime/folder_jobs.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarnowel::runtime {

using Clock = std::chrono::steady_clock;

struct FolderJobs::Shared {
    struct Job {
        std::string folder;
        std::function<void()> run;
    };
    struct Running {
        std::string folder;
        Clock::time_point since;
        bool overdue = false;
    };

    unsigned width;
    std::chrono::milliseconds patience;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> queue;
    // Jobs of a folder whose earlier job is overdue, queued again first once it ends.
    std::map<std::string, std::deque<Job>> behind;
    std::map<std::string, unsigned> overdue;  // per folder, its overdue running jobs
    std::list<Running> running;
    unsigned counted = 0;  // running jobs not overdue
    bool dispatching = false;
    bool closing = false;

    bool idle() const { return queue.empty() && behind.empty() && running.empty() && !dispatching; }

    // Marks the jobs running for longer than the patience as overdue. `lock` is held.
    void mark_overdue(Clock::time_point now) {
        for (auto& r : running) {
            if (!r.overdue && now - r.since >= patience) {
                r.overdue = true;
                --counted;
                ++overdue[r.folder];
            }
        }
    }

    // Runs `job` on the calling thread. The jobs that waited behind it go back to the head of
    // the queue, to start as the width allows; with no thread dispatching, this one does.
    static void run_job(const std::shared_ptr<Shared>& self, std::list<Running>::iterator at,
                        Job job) {
        job.run();
        job.run = nullptr;
        std::unique_lock guard(self->lock);
        if (at->overdue) {
            if (--self->overdue[at->folder] == 0) {
                self->overdue.erase(at->folder);
            }
        } else {
            --self->counted;
        }
        auto waiting = self->behind.find(at->folder);
        if (waiting != self->behind.end()) {
            self->queue.insert(self->queue.begin(),
                               std::make_move_iterator(waiting->second.begin()),
                               std::make_move_iterator(waiting->second.end()));
            self->behind.erase(waiting);
        }
        self->running.erase(at);
        self->changed.notify_all();
        if (self->queue.empty() || self->dispatching) {
            return;
        }
        self->dispatching = true;
        guard.unlock();
        dispatch(self);
    }

    // Starts the queued jobs as the width allows, until the queue is empty.
    static void dispatch(const std::shared_ptr<Shared>& self) {
        std::unique_lock guard(self->lock);
        while (!self->queue.empty()) {
            self->mark_overdue(Clock::now());
            if (self->counted >= self->width) {
                self->changed.wait_for(guard, self->patience / 4);
                continue;
            }
            auto job = std::move(self->queue.front());
            self->queue.pop_front();
            if (self->overdue.count(job.folder) != 0) {
                self->behind[job.folder].push_back(std::move(job));
                continue;
            }
            auto at = self->running.insert(self->running.end(), {job.folder, Clock::now(), false});
            ++self->counted;
            auto run = std::make_shared<Job>(std::move(job));
            try {
                std::thread([self, at, run] { run_job(self, at, std::move(*run)); }).detach();
            } catch (const std::system_error&) {
                // Without a thread of its own the job runs here, holding back the ones after it.
                guard.unlock();
                run_job(self, at, std::move(*run));
                guard.lock();
            }
        }
        self->dispatching = false;
        self->changed.notify_all();
    }
};

FolderJobs::FolderJobs(unsigned width, std::chrono::milliseconds patience)
    : shared_(std::make_shared<Shared>()) {
    shared_->width = std::max(1u, width);
    shared_->patience = patience;
}

void FolderJobs::add(std::string folder, std::function<void()> job) {
    std::lock_guard guard(shared_->lock);
    if (shared_->closing) {
        return;
    }
    shared_->queue.push_back({std::move(folder), std::move(job)});
    if (shared_->dispatching) {
        return;
    }
    shared_->dispatching = true;
    try {
        std::thread([self = shared_] { Shared::dispatch(self); }).detach();
    } catch (const std::system_error&) {
        // A job that ends dispatches, or else the next job added tries again.
        shared_->dispatching = false;
    }
}

void FolderJobs::join() {
    std::unique_lock guard(shared_->lock);
    shared_->closing = true;
    if (!shared_->dispatching && !shared_->queue.empty()) {
        // No thread could be had to start them: they run here.
        shared_->dispatching = true;
        guard.unlock();
        Shared::dispatch(shared_);
        guard.lock();
    }
    shared_->changed.wait(guard, [this] { return shared_->idle(); });
}

}  // namespace zarnowel::runtime
