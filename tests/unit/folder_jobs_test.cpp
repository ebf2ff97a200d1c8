// Jobs on folders that may hang: a job that never ends holds back the later jobs of its own
// folder only, and they run once it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/folder_jobs.hpp"

namespace zarnowel::runtime {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and a gate that holds the hanging jobs.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ran;
    bool open = false;

    void note(const std::string& what) {
        std::lock_guard guard(lock);
        ran.push_back(what);
        changed.notify_all();
    }
    void hang() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return open; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    // Waits (long enough only as a limit for "never") until `count` jobs ran.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 30s, [&] { return ran.size() >= count; });
        return ran;
    }
};

TEST(FolderJobs, AHangingFolderHoldsBackOnlyItsOwnJobs) {
    auto journal = std::make_shared<Journal>();
    // One job at a time: the hanging job first takes the only place, then gives it up.
    FolderJobs jobs(1, 50ms);
    jobs.add("/nas", [journal] {
        journal->hang();
        journal->note("nas 1");
    });
    jobs.add("/nas", [journal] { journal->note("nas 2"); });
    for (int i = 0; i < 3; ++i) {
        jobs.add("/disk", [journal, i] { journal->note("disk " + std::to_string(i)); });
    }
    EXPECT_EQ(journal->wait_for(3), (std::vector<std::string>{"disk 0", "disk 1", "disk 2"}));
    journal->release();
    EXPECT_EQ(journal->wait_for(5),
              (std::vector<std::string>{"disk 0", "disk 1", "disk 2", "nas 1", "nas 2"}));
}

// A job that waited behind an overdue one of its folder takes a place like any other: it does not
// start beside a job that holds the only place and is not overdue.
TEST(FolderJobs, AJobLetGoByAnOverdueOneWaitsForAPlace) {
    auto journal = std::make_shared<Journal>();
    auto disk = std::make_shared<Journal>();
    FolderJobs jobs(1, 1s);
    jobs.add("/nas", [journal] {
        journal->hang();
        journal->note("nas 1");
    });
    jobs.add("/nas", [journal, disk] {
        std::lock_guard guard(disk->lock);
        journal->note(disk->ran.empty() ? "nas 2 beside disk" : "nas 2");
    });
    // Starts once the first job is overdue, and holds the one place until let go.
    jobs.add("/disk", [journal, disk] {
        journal->note("disk started");
        disk->hang();
        disk->note("disk");
    });
    EXPECT_EQ(journal->wait_for(1), (std::vector<std::string>{"disk started"}));
    journal->release();
    EXPECT_EQ(journal->wait_for(2), (std::vector<std::string>{"disk started", "nas 1"}));
    disk->release();
    EXPECT_EQ(journal->wait_for(3), (std::vector<std::string>{"disk started", "nas 1", "nas 2"}));
}

// An owner whose jobs use it joins them before it goes: the join waits for the job running and
// the one queued behind it, and a job added later is refused at once.
TEST(FolderJobs, AJoinWaitsForEveryJobAndRefusesLaterOnes) {
    auto journal = std::make_shared<Journal>();
    FolderJobs jobs(1, 1s);
    jobs.add("/a", [journal] {
        std::this_thread::sleep_for(50ms);
        journal->note("a");
    });
    jobs.add("/b", [journal] { journal->note("b"); });
    jobs.join();
    {
        std::lock_guard guard(journal->lock);
        EXPECT_EQ(journal->ran, (std::vector<std::string>{"a", "b"}));
    }
    auto late = std::make_shared<int>(0);
    jobs.add("/c", [late] { ++*late; });
    EXPECT_EQ(late.use_count(), 1) << "a job added after the join was kept";
}

}  // namespace
}  // namespace zarnowel::runtime
