// The disk layer driven through the engine's disk interface the way the engine drives it: calls
// and completions on one thread standing for the network thread. Folders that hang are made
// with HungFolder, a disk that turns slow with SlowFolder; a disk worker is held on a job by a file
// that is a FIFO (opening it for reading waits for a writer), and let go by opening the FIFO for
// writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include "bt/disk/block_store.hpp"
#include "bt/disk/disk_io.hpp"
#include "unit/support/hung_folder.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::bt::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HungFolder;
using testing_support::read_file;
using testing_support::SlowFolder;
using testing_support::TempFolder;

// Long enough that it only runs out when the awaited never comes.
constexpr auto kNever = std::chrono::seconds(20);

std::vector<char> block_of(char fill) {
    return std::vector<char>(static_cast<std::size_t>(kBlockSize), fill);
}

char fill_of(int piece) {
    return static_cast<char>('a' + piece % 26);
}

// A peer held by the disk layer, let in again when told.
struct Admission final : lt::disk_observer {
    bool in = false;
    void on_disk() override { in = true; }
};

// Lets a job that waits to open `fifo` for reading go on (its read then fails).
bool let_through(const fs::path& fifo, std::chrono::seconds wait = kNever) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class DiskLayer : public ::testing::Test {
  protected:
    // A torrent as the engine holds it: its file list lives as long as the torrent, which the
    // storage keeps until it is removed.
    struct Torrent {
        std::weak_ptr<lt::file_storage> files;
        lt::storage_holder holder;
    };

    ~DiskLayer() override {
        // A test that failed may have left a worker waiting on a FIFO.
        for (const auto& fifo : fifos_) {
            let_through(fifo, std::chrono::seconds(1));
        }
        // As the engine does, each torrent is stopped before it is removed: its stop answers once
        // its jobs have run, so no job a test left running (a read it did not wait for) still
        // uses the file list that the removal lets go.
        int stopping = 0;
        for (const auto& t : torrents_) {
            if (disk_ && t->holder) {
                ++stopping;
                disk_->async_stop_torrent(t->holder, [&stopping] { --stopping; });
            }
        }
        pump_until([&stopping] { return stopping == 0; });
        torrents_.clear();
        disk_.reset();
    }

    void start(int workers) {
        settings_.set_int(lt::settings_pack::aio_threads, workers);
        disk_ = make_disk_io(ios_, settings_, counters_);
    }

    // Files of `blocks` blocks each (a piece is a block), under "t/" in `folder`; `fifos` of them
    // are FIFOs made on disk.
    Torrent& add(const fs::path& folder, const std::vector<std::string>& names,
                 const std::vector<std::string>& fifos = {}, int blocks = 1) {
        auto files = std::make_shared<lt::file_storage>();
        for (const auto& name : names) {
            files->add_file("t/" + name, std::int64_t{blocks} * kBlockSize);
        }
        files->set_piece_length(kBlockSize);
        files->set_num_pieces(static_cast<int>(names.size()) * blocks);
        for (const auto& name : fifos) {
            fs::create_directories(folder / "t");
            fifos_.push_back(folder / "t" / name);
            EXPECT_EQ(::mkfifo(fifos_.back().c_str(), 0600), 0);
        }
        lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio;
        std::string path = folder.string();
        lt::sha1_hash hash;
        hash[0] = static_cast<char>(torrents_.size() + 1);
        lt::storage_params params(*files, nullptr, path, lt::storage_mode_sparse, prio, hash);
        auto& t = *torrents_.emplace_back(std::make_unique<Torrent>());
        t.files = files;
        t.holder = disk_->new_torrent(params, files);
        return t;
    }

    void read(
        const Torrent& t, int piece, std::function<void()> done = [] {}) {
        disk_->async_read(t.holder, lt::peer_request{lt::piece_index_t(piece), 0, kBlockSize},
                          [done](lt::disk_buffer_holder, const lt::storage_error&) { done(); }, {});
    }

    // Answers whether the peer that delivered the block is held (`observer` is then told when
    // it may go on).
    bool write(const Torrent& t, int piece, char fill, std::function<void(bool)> done,
               std::shared_ptr<lt::disk_observer> observer = nullptr) {
        auto data = block_of(fill);
        return disk_->async_write(
            t.holder, lt::peer_request{lt::piece_index_t(piece), 0, kBlockSize}, data.data(),
            std::move(observer), [done](const lt::storage_error& e) { done(!e); }, {});
    }

    bool write(const Torrent& t, int piece, char fill, bool& written,
               std::shared_ptr<lt::disk_observer> observer = nullptr) {
        return write(
            t, piece, fill, [&written](bool ok) { written = ok; }, std::move(observer));
    }

    void hash(const Torrent& t, int piece, std::function<void(const lt::sha1_hash&)> done) {
        disk_->async_hash(t.holder, lt::piece_index_t(piece), {}, {},
                          [done](lt::piece_index_t, const lt::sha1_hash& h,
                                 const lt::storage_error& e) { done(e ? lt::sha1_hash() : h); });
    }

    // Runs completions until `done` holds or `limit` has passed.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration limit = kNever) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ios_.restart();
            ios_.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    lt::io_context ios_;
    lt::settings_pack settings_;
    lt::counters counters_;
    std::unique_ptr<lt::disk_interface> disk_;
    std::vector<std::unique_ptr<Torrent>> torrents_;
    std::vector<fs::path> fifos_;
};

// A torrent added while another stops is compared with it; the stopping torrent's file list
// goes with it once its stop has answered, possibly before the comparison has looked.
TEST_F(DiskLayer, AComparisonReadsNothingOfATorrentWhoseStopHasAnswered) {
    start(1);
    TempFolder dir;
    auto& blocker = add(dir / "c", {"f0", "f1"}, {"f0", "f1"});
    auto& a = add(dir / "a", {"a.bin"});
    read(blocker, 0);
    bool a_stopped = false;
    disk_->async_stop_torrent(a.holder, [&] {
        a.holder.reset();
        a_stopped = true;
    });
    bool second_read = false;
    read(blocker, 1, [&] { second_read = true; });
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back("file" + std::to_string(i));
    }
    auto& b = add(dir / "b", many);
    bool b_written = false;
    write(b, 0, 'b', b_written);

    ASSERT_TRUE(let_through(dir / "c" / "t" / "f0"));
    ASSERT_TRUE(pump_until([&] { return a_stopped; }));
    EXPECT_TRUE(a.files.expired()) << "the torrent's file list is gone";
    ASSERT_TRUE(let_through(dir / "c" / "t" / "f1"));
    // The read's completion owns its buffer: left unrun, the buffer is never given back.
    ASSERT_TRUE(pump_until([&] { return b_written && second_read; }));
    EXPECT_EQ(read_file(dir / "b" / "t" / "file0"), std::string(kBlockSize, 'b'));
}

// Paused, then removed with its files while the pause's stop is still waiting for a job: the
// same torrent added again writes its files only after they were deleted.
TEST_F(DiskLayer, ATorrentAddedAgainWaitsForTheLastOfTwoStops) {
    start(2);
    TempFolder dir;
    auto& blocker = add(dir / "c", {"f0"}, {"f0"});
    auto& a = add(dir / "show", {"a.bin", "slow"}, {"slow"});
    read(a, 1);  // holds the pause's stop back until let through
    bool paused = false;
    bool deleted = false;
    bool removed = false;
    disk_->async_stop_torrent(a.holder, [&] { paused = true; });
    disk_->async_delete_files(a.holder, lt::session_handle::delete_files,
                              [&](const lt::storage_error&) { deleted = true; });
    disk_->async_stop_torrent(a.holder, [&] { removed = true; });
    auto& again = add(dir / "show", {"a.bin", "slow"});
    bool written = false;
    write(again, 0, 'n', written);
    // Once this answers, a comparison on a disk worker would have run; then a worker is held so
    // that the jobs let go by the pause's stop run one at a time, in the order they were queued.
    bool probed = false;
    disk_->async_release_files(blocker.holder, [&] { probed = true; });
    ASSERT_TRUE(pump_until([&] { return probed; }));
    bool blocker_done = false;
    read(blocker, 0, [&] { blocker_done = true; });

    ASSERT_TRUE(let_through(dir / "show" / "t" / "slow"));
    EXPECT_TRUE(pump_until([&] { return paused && deleted && removed && written; }));
    ASSERT_TRUE(fs::exists(dir / "show" / "t" / "a.bin"))
        << "the block written after the torrent came back was deleted with the old files";
    EXPECT_EQ(read_file(dir / "show" / "t" / "a.bin"), std::string(kBlockSize, 'n'));
    EXPECT_TRUE(let_through(dir / "c" / "t" / "f0"));
    EXPECT_TRUE(pump_until([&] { return blocker_done; }));
}

// A folder whose every stat hangs: a torrent stopping in it, and one added into it, hold back no
// torrent elsewhere, also while another worker is busy for long.
TEST_F(DiskLayer, AFolderThatHangsHoldsBackOnlyItsOwnTorrents) {
    start(3);
    TempFolder dir;
    auto share = dir / "share";
    auto& busy = add(dir / "busy", {"f0"}, {"f0"});
    auto& a = add(share / "a", {"a.bin"});
    bool checked = false;
    disk_->async_check_files(a.holder, nullptr, {},
                             [&](lt::status_t, const lt::storage_error&) { checked = true; });
    ASSERT_TRUE(pump_until([&] { return checked; }));
    bool a_written = false;
    write(a, 0, 'a', a_written);
    ASSERT_TRUE(pump_until([&] { return a_written; }));

    bool busy_done = false;
    read(busy, 0, [&] { busy_done = true; });
    HungFolder hang(share);
    bool a_stopped = false;
    disk_->async_stop_torrent(a.holder, [&] { a_stopped = true; });
    auto& b = add(share / "b", {"b.bin"});
    bool b_written = false;
    write(b, 0, 'b', b_written);
    auto& c = add(dir / "disk" / "c", {"c.bin"});
    bool c_written = false;
    write(c, 0, 'c', c_written);

    ASSERT_TRUE(pump_until([&] { return c_written; }))
        << "a torrent elsewhere waited for the folder that hangs";
    EXPECT_EQ(read_file(dir / "disk" / "c" / "t" / "c.bin"), std::string(kBlockSize, 'c'));
    EXPECT_FALSE(b_written) << "a torrent in the folder that hangs was not told it may write";
    hang.let_go();
    EXPECT_TRUE(pump_until([&] { return a_stopped && b_written; }));
    EXPECT_TRUE(let_through(dir / "busy" / "t" / "f0"));
    EXPECT_TRUE(pump_until([&] { return busy_done; }));
}

// Peers asking a torrent whose folder hangs for blocks: its reads hang, but never on every worker.
TEST_F(DiskLayer, ATorrentWhoseReadsHangLeavesAWorkerToTheOthers) {
    start(4);
    TempFolder dir;
    auto& hung = add(dir / "share", {"f0"}, {"f0"});
    int reads = 0;
    for (int i = 0; i < 6; ++i) {
        read(hung, 0, [&] { ++reads; });
    }
    auto& other = add(dir / "disk", {"c.bin"});
    bool written = false;
    write(other, 0, 'c', written);
    ASSERT_TRUE(pump_until([&] { return written; }))
        << "the other torrent's write waited for a worker";
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(pump_until([&] {
        let_through(dir / "share" / "t" / "f0", std::chrono::seconds(0));
        return reads == 6;
    }));
}

}  // namespace
}  // namespace zarnowel::bt::disk

namespace zarnowel::bt::disk {
namespace {

// A share that hangs (every stat, read and write below it waits), measured fast before it hung,
// with work of its own waiting on it: 65 blocks to write, more than the ceiling of 1 MiB for all
// queues together, or a check's 16 hashes, more than there are workers. A torrent in another
// folder writes its block and its peer is let in; the share's work ends once it answers again.
enum class ShareLoad { writes, hashes };

// A resume clears a torrent's error and asks for a check of its files. A hash or a write handed
// over before that, failing on the folder the user has just mended or is still mending, must not
// put the torrent back in error: it answers as aborted. The same jobs handed over after the check
// was asked answer their failure as it is.
TEST_F(DiskLayer, FailuresOfJobsHandedOverBeforeACheckAnswerAsAborted) {
    start(2);
    TempFolder dir;
    // "t" is a plain file where the torrent's folder should be: every open beneath it fails.
    fs::create_directories(dir / "a");
    { std::ofstream(dir / "a" / "t") << "in the way"; }
    auto& t = add(dir / "a", {"f0", "f1"});
    std::vector<std::optional<lt::error_code>> answers(4);
    const auto hash_into = [&](std::size_t slot) {
        disk_->async_hash(t.holder, lt::piece_index_t(0), {}, {},
                          [&answers, slot](lt::piece_index_t, const lt::sha1_hash&,
                                           const lt::storage_error& e) { answers[slot] = e.ec; });
    };
    const auto write_into = [&](std::size_t slot) {
        auto data = block_of('w');
        disk_->async_write(
            t.holder, lt::peer_request{lt::piece_index_t(1), 0, kBlockSize}, data.data(), nullptr,
            [&answers, slot](const lt::storage_error& e) { answers[slot] = e.ec; }, {});
    };
    hash_into(0);
    write_into(1);
    bool checked = false;
    disk_->async_check_files(t.holder, nullptr, {},
                             [&](lt::status_t, const lt::storage_error&) { checked = true; });
    hash_into(2);
    write_into(3);
    ASSERT_TRUE(pump_until([&] {
        return checked && std::all_of(answers.begin(), answers.end(),
                                      [](const auto& a) { return a.has_value(); });
    }));
    const lt::error_code aborted = boost::asio::error::operation_aborted;
    EXPECT_EQ(*answers[0], aborted) << "hash before the check: " << answers[0]->message();
    EXPECT_EQ(*answers[1], aborted) << "write before the check: " << answers[1]->message();
    for (std::size_t after : {2u, 3u}) {
        EXPECT_TRUE(*answers[after] && *answers[after] != aborted)
            << "job " << after << " after the check: " << answers[after]->message();
    }
}

struct ShareCase {
    const char* label;
    ShareLoad load;
};

void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << c.label;
}

class AShareThatHangs : public DiskLayer, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(AShareThatHangs, HoldsBackOnlyItsOwnTorrent) {
    const auto& c = GetParam();
    settings_.set_int(lt::settings_pack::max_queued_disk_bytes, 1024 * 1024);
    start(4);
    TempFolder dir;
    auto share = dir / "share";
    constexpr int kMeasured = 64;  // blocks enough for one measurement of the share's pace
    constexpr int kQueued = 65;
    constexpr int kHashes = 16;
    std::vector<std::string> names;
    for (int i = 0; i < kMeasured + kQueued; ++i) {
        names.push_back("f" + std::to_string(i));
    }
    auto& hung = add(share, names);
    auto expected_hash = [](int piece) {
        auto data = block_of(fill_of(piece));
        return lt::hasher(data.data(), kBlockSize).final();
    };
    int written = 0;
    for (int i = 0; i < kMeasured; ++i) {
        write(hung, i, fill_of(i), [&](bool ok) { written += ok ? 1 : 0; });
    }
    ASSERT_TRUE(pump_until([&] { return written == kMeasured; }));
    // Hashed from memory as the blocks were written; hashed again, they are read from the files.
    int hashed = 0;
    for (int i = 0; i < kHashes; ++i) {
        hash(hung, i, [&, i](const lt::sha1_hash& h) { hashed += h == expected_hash(i) ? 1 : 0; });
    }
    ASSERT_TRUE(pump_until([&] { return hashed == kHashes; }));

    HungFolder hang(share);
    int done = 0;
    int expected = 0;
    if (c.load == ShareLoad::writes) {
        for (int i = kMeasured; i < kMeasured + kQueued; ++i) {
            write(hung, i, fill_of(i), [&](bool ok) { done += ok ? 1 : 0; });
        }
        expected = kQueued;
    } else {
        for (int i = 0; i < kHashes; ++i) {
            hash(hung, i,
                 [&, i](const lt::sha1_hash& h) { done += h == expected_hash(i) ? 1 : 0; });
        }
        expected = kHashes;
    }
    auto& other = add(dir / "disk", {"c.bin"});
    bool other_written = false;
    auto admission = std::make_shared<Admission>();
    bool held = write(other, 0, 'c', other_written, admission);
    ASSERT_TRUE(pump_until([&] { return other_written && (!held || admission->in); }))
        << (other_written ? "the other torrent's peer was held"
                          : "the other torrent wrote nothing");
    EXPECT_EQ(read_file(dir / "disk" / "t" / "c.bin"), std::string(kBlockSize, 'c'));
    EXPECT_EQ(done, 0) << "the share's work went on while it hung";

    hang.let_go();
    EXPECT_TRUE(pump_until([&] { return done == expected; }));
    for (int i = 0; i < kMeasured + expected; ++i) {
        if (i < kMeasured || c.load == ShareLoad::writes) {
            EXPECT_EQ(read_file(share / "t" / names[static_cast<std::size_t>(i)]),
                      std::string(kBlockSize, fill_of(i)))
                << names[static_cast<std::size_t>(i)];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DiskLayer, AShareThatHangs,
                         ::testing::Values(ShareCase{"queued_writes", ShareLoad::writes},
                                           ShareCase{"check_hashes", ShareLoad::hashes}),
                         [](const auto& info) { return std::string(info.param.label); });

// A disk that takes writes at memory speed, then 35 ms a write (a USB disk once the page cache
// is full), with a peer delivering at 32 MiB/s (kept a few blocks ahead of the writes while they
// are fast) and for a second after the disk turned slow. Paused, or
// removed keeping its files and added again, the torrent's queued writes end and it writes again
// within the writes the slow disk makes in 15 s; a queue that kept all the peer delivered would
// hold the 2048 writes of that second.
enum class Then { pause, remove_and_add_again };

struct SlowCase {
    const char* label;
    Then then;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.label;
}

class ADiskTurningSlow : public DiskLayer, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(ADiskTurningSlow, EndsItsWritesSoonAfterAStop) {
    const auto& c = GetParam();
    constexpr auto kSlowWrite = 35ms;
    constexpr int kSoonWrites = 15s / kSlowWrite;
    constexpr double kPeerBytesPerSecond = 32.0 * 1024 * 1024;
    constexpr int kPieces = 3072;
    constexpr int kAheadWhileFast = 8;
    settings_.set_int(lt::settings_pack::max_queued_disk_bytes, 64 * 1024 * 1024);
    start(4);
    TempFolder dir;
    auto usb = dir / "usb";
    auto* t = &add(usb, {"a.bin"}, {}, kPieces);
    SlowFolder slow(usb, 512, kSlowWrite);

    int written = 0;
    int next = 0;
    auto peer = std::make_shared<Admission>();
    peer->in = true;
    auto begun = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> slow_since;
    while (next < kPieces - 1) {
        auto now = std::chrono::steady_clock::now();
        if (!slow_since && slow.slow()) {
            slow_since = now;
        }
        if (slow_since && now - *slow_since >= 1s) {
            break;
        }
        double delivered =
            std::chrono::duration<double>(now - begun).count() * kPeerBytesPerSecond / kBlockSize;
        if (!slow_since && next - written >= kAheadWhileFast) {
            // The disk still takes writes at memory speed, which no peer outruns however the
            // workers are scheduled: the peer waits for the writes and goes on at its rate.
            begun =
                now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(next * kBlockSize / kPeerBytesPerSecond));
        } else if (peer->in && next < delivered) {
            auto observer = std::make_shared<Admission>();
            if (write(
                    *t, next, fill_of(next), [&](bool ok) { written += ok ? 1 : 0; }, observer)) {
                peer = observer;
            }
            ++next;
            continue;
        }
        ios_.restart();
        ios_.poll();
        std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(slow_since) << "the disk never turned slow";

    const int writes_before_stop = slow.writes();
    auto writes_since_stop = [&] { return slow.writes() - writes_before_stop; };
    bool stopped = false;
    if (c.then == Then::pause) {
        disk_->async_stop_torrent(t->holder, [&] { stopped = true; });
    } else {
        disk_->async_stop_torrent(t->holder, [&stopped, old = t] {
            stopped = true;
            old->holder.reset();
        });
        t = &add(usb, {"a.bin"}, {}, kPieces);
    }
    bool moved = false;
    write(*t, next, fill_of(next), [&](bool ok) {
        moved = ok;
        written += ok ? 1 : 0;
    });
    ++next;
    pump_until([&] { return stopped || writes_since_stop() > kSoonWrites; });
    EXPECT_TRUE(stopped) << "the queued writes went on: " << writes_since_stop()
                         << " writes since the stop";
    pump_until([&] { return moved || writes_since_stop() > kSoonWrites; });
    EXPECT_TRUE(moved) << "the torrent did not write again: " << writes_since_stop()
                       << " writes since the stop";

    slow.let_go();
    ASSERT_TRUE(pump_until([&] { return written == next; }));
    std::string expected;
    for (int i = 0; i < next; ++i) {
        expected.append(static_cast<std::size_t>(kBlockSize), fill_of(i));
    }
    EXPECT_TRUE(read_file(usb / "t" / "a.bin").substr(0, expected.size()) == expected)
        << "the file does not hold the blocks written";
}

INSTANTIATE_TEST_SUITE_P(DiskLayer, ADiskTurningSlow,
                         ::testing::Values(SlowCase{"paused", Then::pause},
                                           SlowCase{"removed_and_added_again",
                                                    Then::remove_and_add_again}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::bt::disk
