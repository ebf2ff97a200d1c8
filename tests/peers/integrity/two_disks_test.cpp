// Downloads on a slow disk: every write to one torrent's files waits (a USB disk, a dying stick)
// while writes elsewhere run at full speed. The slow torrent's queue of blocks is held to a few
// seconds of its own disk even while a fast download beside it writes far more, so the fast one
// is never held to the slow disk's pace and a pause or a removal has little left to write; and
// its progress moves as its blocks reach the disk, not all at once at the end. Each test prints
// how long the slow torrent took to move again.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
constexpr std::uint64_t kBlock = 16 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<FileSpec> files(int count, std::uint64_t size) {
    std::vector<FileSpec> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({"f" + std::to_string(i) + ".bin", size + static_cast<std::uint64_t>(i)});
    }
    return out;
}

// The host with every pwrite64 to one of `slow` delayed by `delay_us` and logged with the time it
// began (seconds since the epoch); writes to other files are neither delayed nor logged.
std::vector<std::string> slow_files(const std::vector<fs::path>& slow, const fs::path& log,
                                    int delay_us) {
    std::vector<std::string> wrapper = {
        "strace",    "--seccomp-bpf",
        "-f",        "-qq",
        "-e",        "signal=none",
        "-e",        "trace=pwrite64",
        "-e",        "inject=pwrite64:delay_enter=" + std::to_string(delay_us),
        "-ttt",      "-o",
        log.string()};
    for (const auto& path : slow) {
        wrapper.push_back("-P");
        wrapper.push_back(path.string());
    }
    wrapper.insert(wrapper.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return wrapper;
}

std::vector<fs::path> paths_in(const MadeTorrent& made, const fs::path& target) {
    std::vector<fs::path> out;
    for (const auto& f : made.files) {
        out.push_back(downloaded(made, target, f.path));
    }
    return out;
}

// When each logged write began, in log order.
std::vector<double> write_times(const fs::path& log) {
    std::vector<double> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" pwrite64(") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string pid;
        double began = 0;
        if (fields >> pid >> began) {
            out.push_back(began);
        }
    }
    return out;
}

std::size_t began_after(const std::vector<double>& times, double moment) {
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](double t) { return t > moment; }));
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t progress(const HostProcess& host, std::uint64_t id) {
    auto row = host.row(id);
    return row ? (*row)["progress_bytes"].get<std::uint64_t>() : 0;
}

// Waits until no logged write began for `quiet`: the queue is written.
void wait_written(const fs::path& log, std::chrono::seconds quiet) {
    wait_until(
        [&] {
            auto times = write_times(log);
            return !times.empty() &&
                   epoch_now() - times.back() > static_cast<double>(quiet.count());
        },
        std::chrono::minutes(6));
}

// Dials the host from every seeder every few seconds until `done`.
bool dial_all_until(const std::vector<ops_testing::Seeder*>& seeders, const HostProcess& host,
                    const std::function<bool()>& done,
                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto port = host.peer_port()) {
            for (auto* s : seeders) {
                s->connect_to(*port);
            }
        }
        if (wait_until(done, std::chrono::seconds(3))) {
            return true;
        }
    }
    return done();
}

enum class Stop { Pause, PauseResume, RemoveAndAddAgain };

struct StopCase {
    const char* name;
    Stop stop;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

// At 35 ms a write the slow disk takes some 28 blocks a second. Two seconds of it, and what peers
// had on the way, are far below these bounds; with one queue for both disks the slow torrent's
// queue grew to the session ceiling (thousands of blocks), and the fast download was held to the
// slow disk's pace once it had. Held to that pace, the fast download's 8,192 blocks would take
// about as many slow writes; half of that judges it whatever the load (strace stops the fast
// writes too, and a loaded machine fetched only 76 MiB in 600 slow writes).
constexpr int kUsbDelayUs = 35'000;
constexpr std::size_t kMostBlocksAfterTheStop = 320;
constexpr std::size_t kMostSlowBlocksBeforeTheFastEnds = 4096;

class BesideAFastDisk : public ::testing::TestWithParam<StopCase> {};

TEST_P(BesideAFastDisk, SlowTorrentHasOnlyItsDisksFewSecondsQueuedAndMovesAgain) {
    const auto& c = GetParam();
    TempDir dir;
    auto slow = peers_support::make_torrent(dir / "seed-slow", dir / "torrents-slow", "Slow",
                                            files(6, 16 * kMiB), kPiece);
    // strace stops the host at every write, the fast disk's too (it tells the slow files from
    // the others only once stopped): the fast download runs at some 12 MiB/s here, about half
    // the time the slow disk takes its 600 writes.
    auto fast = peers_support::make_torrent(dir / "seed-fast", dir / "torrents-fast", "Fast",
                                            files(8, 16 * kMiB), kPiece);
    auto usb = dir / "usb";
    auto internal = dir / "internal";
    auto slow_target = usb / "Slow";
    auto log = dir / "slow-writes.log";
    HostProcess host(dir / "data", internal,
                     slow_files(paths_in(slow, slow_target), log, kUsbDelayUs));
    ASSERT_TRUE(host.ready()) << host.log();

    std::string error;
    auto slow_added = host_add(host, slow, usb, error);
    ASSERT_TRUE(slow_added) << error;
    ASSERT_EQ(slow_added->second, slow_target);
    ops_testing::Seeder slow_seeder;
    slow_seeder.seed(slow);
    ASSERT_TRUE(dial_all_until({&slow_seeder}, host, [&] { return write_times(log).size() >= 30; }))
        << host.log();
    // Both torrents' blocks come far faster than the slow disk takes them.
    auto fast_added = host_add(host, fast, internal, error);
    ASSERT_TRUE(fast_added) << error;
    auto slow_id = slow_added->first;
    auto fast_id = fast_added->first;
    ops_testing::Seeder fast_seeder;
    fast_seeder.seed(fast);
    EXPECT_TRUE(dial_all_until({&slow_seeder, &fast_seeder}, host, [&] {
        return in_state(host, fast_id, "seeding") ||
               write_times(log).size() > kMostSlowBlocksBeforeTheFastEnds;
    }));
    EXPECT_TRUE(in_state(host, fast_id, "seeding"))
        << "the fast download was held back by the slow disk: " << progress(host, fast_id) / kMiB
        << " MiB after the slow torrent's " << write_times(log).size() << " writes";
    ASSERT_TRUE(
        dial_all_until({&slow_seeder}, host, [&] { return write_times(log).size() >= 150; }));

    double stopped = epoch_now();
    if (c.stop == Stop::RemoveAndAddAgain) {
        ASSERT_TRUE(
            host.invoke("delete_torrent", {{"id", slow_id}, {"deleteFiles", false}}, &error))
            << error;
    } else {
        ASSERT_TRUE(host.invoke("pause_torrent", {{"id", slow_id}}, &error)) << error;
    }
    double moving = 0;
    if (c.stop == Stop::PauseResume) {
        auto at_resume = progress(host, slow_id);
        ASSERT_TRUE(host.invoke("resume_torrent", {{"id", slow_id}}, &error)) << error;
        double resumed = epoch_now();
        // More than the queue held at the pause: blocks that came after the resume.
        EXPECT_TRUE(dial_all_until(
            {&slow_seeder}, host, [&] { return progress(host, slow_id) > at_resume + 2 * kMiB; },
            std::chrono::minutes(6)))
            << "never moved again after the resume";
        moving = epoch_now() - resumed;
        EXPECT_TRUE(host.invoke("pause_torrent", {{"id", slow_id}}, &error)) << error;
    } else if (c.stop == Stop::RemoveAndAddAgain) {
        auto again = host_add(host, slow, usb, error);
        ASSERT_TRUE(again) << error;
        slow_id = again->first;
        double added = epoch_now();
        // It waits for the removed torrent's queued writes before its check.
        std::optional<std::uint64_t> checked;
        ASSERT_TRUE(wait_until(
            [&] {
                auto row = host.row(slow_id);
                if (row && (*row)["state"] != "initializing") {
                    checked = (*row)["progress_bytes"].get<std::uint64_t>();
                }
                return checked.has_value();
            },
            std::chrono::minutes(6)))
            << "never past its check";
        EXPECT_TRUE(dial_all_until(
            {&slow_seeder}, host, [&] { return progress(host, slow_id) > *checked; },
            std::chrono::minutes(6)))
            << "never moved after it was added again";
        moving = epoch_now() - added;
        EXPECT_TRUE(host.invoke("pause_torrent", {{"id", slow_id}}, &error)) << error;
    }
    wait_written(log, std::chrono::seconds(3));
    auto times = write_times(log);
    auto after = began_after(times, stopped);
    double drained = times.back() - stopped;
    std::cout << "[ figures  ] " << c.name << ": " << after << " blocks written over " << drained
              << " s after the stop";
    if (c.stop != Stop::Pause) {
        std::cout << ", moving again after " << moving << " s";
    }
    std::cout << '\n';
    if (c.stop == Stop::Pause) {
        EXPECT_LE(after, kMostBlocksAfterTheStop)
            << "the paused torrent had " << after * kBlock / kMiB << " MiB waiting for its disk";
    }
}

INSTANTIATE_TEST_SUITE_P(SlowDisk, BesideAFastDisk,
                         ::testing::Values(StopCase{"Paused", Stop::Pause},
                                           StopCase{"PausedAndResumed", Stop::PauseResume},
                                           StopCase{"RemovedAndAddedAgain",
                                                    Stop::RemoveAndAddAgain}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk taking a quarter of a second a block, and a torrent far faster than it: the progress
// listed moves step by step while the blocks are written, not from nothing to complete.
TEST(DyingDisk, ProgressMovesAsBlocksReachTheDisk) {
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Stick",
                                            files(2, 512 * 1024), kPiece);
    auto downloads = dir / "downloads";
    auto target = downloads / "Stick";
    auto log = dir / "slow-writes.log";
    HostProcess host(dir / "data", downloads, slow_files(paths_in(made, target), log, 250'000));
    ASSERT_TRUE(host.ready()) << host.log();
    std::string error;
    auto added = host_add(host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    ASSERT_EQ(added->second, target);
    auto id = added->first;
    ops_testing::Seeder seeder;
    seeder.seed(made);
    std::set<std::uint64_t> partial;
    double first_write = 0;
    double first_progress = 0;
    ASSERT_TRUE(dial_all_until(
        {&seeder}, host,
        [&] {
            auto row = host.row(id);
            if (!row) {
                return false;
            }
            auto done = (*row)["progress_bytes"].get<std::uint64_t>();
            if (first_write == 0 && !write_times(log).empty()) {
                first_write = write_times(log).front();
            }
            if (done > 0 && done < (*row)["total_bytes"].get<std::uint64_t>()) {
                partial.insert(done);
                if (first_progress == 0) {
                    first_progress = epoch_now();
                }
            }
            return (*row)["state"] == "seeding";
        },
        std::chrono::minutes(5)));
    std::cout << "[ figures  ] first progress " << first_progress - first_write
              << " s after the first write; " << partial.size()
              << " partial progress figures listed\n";
    EXPECT_GE(partial.size(), 3u) << "progress listed at " << ::testing::PrintToString(partial);
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
