// The test host restarted after a kill -9: a download listed finished stays finished, a file
// ticked just before the kill is never listed complete without its bytes, no empty part file is
// left behind, and the start-up check reads pieces where the disk layer keeps them (v2-only
// torrents, pieces in the part file): intact ones are trusted without checking everything again,
// a damaged byte is caught (in a file, written after the progress was stored, by hashing that
// file's pieces again; in the part file by the spot check).
#include <libtorrent/torrent_info.hpp>

#include <fstream>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::Aria2Seeder;
using peers_support::ChildProcess;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::TorrentFormat;
using peers_support::wait_until;

constexpr int kPiece = 16 * 1024;
const std::string kLeftOut = "x.txt";

// x.txt lies inside a piece shared with both neighbours, near the start. 977 pieces: a random
// sample of 64 pieces seldom reads that one.
const std::vector<FileSpec> kLargeFiles = {
    {"a.bin", 3'000'005},
    {kLeftOut, 7},
    {"c.bin", 13'000'003},
};
// 64 KiB pieces, 11 at most: the random sample reads every piece. In a v2 torrent a.bin and c.bin
// span pieces of their own (the last one short), d.bin fits in three blocks of one piece and x.txt
// in one block.
constexpr int kSmallPiece = 64 * 1024;
const std::vector<FileSpec> kSmallFiles = {
    {"a.bin", 300'001},
    {kLeftOut, 7},
    {"c.bin", 200'003},
    {"d.bin", 40'000},
};

// Every pwrite64 of a running process delayed by `delay_us` while this lives: strace attached to
// all its threads.
class SlowDisk {
  public:
    SlowDisk(pid_t pid, const fs::path& log, int delay_us)
        : pid_(pid),
          strace_({"strace", "-f", "-qq", "-p", std::to_string(pid), "-e", "trace=pwrite64", "-e",
                   "inject=pwrite64:delay_enter=" + std::to_string(delay_us), "-o", "/dev/null"},
                  log) {}

    // Whether every thread of the process is traced by now.
    bool attached() const { return all_threads_traced(pid_); }

  private:
    pid_t pid_;
    ChildProcess strace_;
};

// Where x.txt starts: its piece and its offset in that piece.
struct Spot {
    std::size_t piece = 0;
    std::int64_t offset = 0;
};

Spot left_out_spot(const MadeTorrent& made) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& storage = info.files();
    for (auto index : storage.file_range()) {
        if (storage.file_name(index) == kLeftOut) {
            auto at = storage.map_file(index, 0, 1);
            return {static_cast<std::size_t>(static_cast<int>(at.piece)), at.start};
        }
    }
    ADD_FAILURE() << "no " << kLeftOut;
    return {};
}

void flip_byte(const fs::path& file, std::int64_t at) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(at);
    char byte = 0;
    io.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    io.seekp(at);
    io.write(&byte, 1);
    ASSERT_TRUE(io.good()) << "cannot damage " << file;
}

// The torrent's file ids (pad files have none), and those of the files other than x.txt.
struct FileIds {
    std::vector<std::uint64_t> all;
    std::vector<std::uint64_t> kept;
};

FileIds file_ids(const MadeTorrent& made) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& storage = info.files();
    FileIds ids;
    for (auto index : storage.file_range()) {
        if (storage.pad_file_at(index)) {
            continue;
        }
        auto id = static_cast<std::uint64_t>(ids.all.size());
        ids.all.push_back(id);
        if (storage.file_name(index) != kLeftOut) {
            ids.kept.push_back(id);
        }
    }
    return ids;
}

bool listed_seeding(const HostProcess& host, std::uint64_t id) {
    auto row = host.row(id);
    return row && (*row)["state"] == "seeding";
}

// Makes the seeder dial the host until the torrent is listed seeding.
bool seed_host(ops_testing::Seeder& seeder, const HostProcess& host, std::uint64_t id) {
    auto port = host.peer_port();
    if (!port) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        seeder.connect_to(*port);
        if (wait_until([&] { return listed_seeding(host, id); }, std::chrono::seconds(3))) {
            return true;
        }
    }
    return false;
}

// A torrent added to the host: its id and the folder its files go to.
struct Downloaded {
    std::uint64_t id = 0;
    fs::path target;
};

Downloaded add(HostProcess& host, const MadeTorrent& made, const fs::path& downloads,
               nlohmann::json args) {
    if (!args.contains("source")) {
        args["source"] = made.torrent_file.string();
    }
    args["outputFolder"] = downloads.string();
    std::string error;
    auto added = host.invoke("add_torrent", args, &error);
    EXPECT_TRUE(added) << error;
    if (!added) {
        return {};
    }
    Downloaded out{added->get<std::uint64_t>(), {}};
    out.target = (*host.row(out.id))["save_path"].get<std::string>();
    return out;
}

Downloaded add_and_download(HostProcess& host, ops_testing::Seeder& seeder, const MadeTorrent& made,
                            const fs::path& downloads, bool leave_out) {
    nlohmann::json args = nlohmann::json::object();
    if (leave_out) {
        args["selectedFiles"] = file_ids(made).kept;
    }
    auto out = add(host, made, downloads, args);
    EXPECT_TRUE(seed_host(seeder, host, out.id)) << "not complete: " << host.row(out.id)->dump();
    return out;
}

fs::path part_file(const MadeTorrent& made, const fs::path& target) {
    return target / ("." + made.info_hash + ".parts");
}

// Where the first run is killed.
enum class Kill {
    Finished,      // as soon as the download is listed seeding
    Ticked,        // mid-download, right after x.txt was ticked (on a slow disk)
    TickedMovedIn  // once x.txt, ticked after the download, is whole on disk
};

struct CrashCase {
    const char* label;
    Kill kill;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.label;
}

class KilledAfterAChange : public ::testing::TestWithParam<CrashCase> {};

TEST_P(KilledAfterAChange, RestartListsCompleteOnlyWhatIsOnDisk) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents",
                                            std::string("Killed ") + c.label, kLargeFiles, kPiece);
    // Mid-download the host meets only a slow aria2c seeder.
    ops_testing::Seeder seeder;
    if (c.kill != Kill::Ticked) {
        seeder.seed(made);
    }
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    Downloaded torrent;
    {
        HostProcess host(data, downloads);
        ASSERT_TRUE(host.ready()) << host.log();
        // Held until the host is killed: the writes it delays never happen.
        std::optional<SlowDisk> slow;
        if (c.kill == Kill::Ticked) {
            // From a seeder slow enough and in order, so that x.txt's piece is stored seconds
            // before the last one arrives.
            Aria2Seeder slow_seeder(made, dir / "aria2", 2 * 1024 * 1024);
            torrent = add(host, made, downloads,
                          {{"source", made.magnet({slow_seeder.port()})},
                           {"selectedFiles", file_ids(made).kept},
                           {"sequential", true}});
            auto piece = left_out_spot(made).piece;
            ASSERT_TRUE(wait_until([&] { return stored_pieces(bitfield, pieces)[piece]; }))
                << "x.txt's piece never stored";
            ASSERT_FALSE(listed_seeding(host, torrent.id)) << "complete already";
            slow.emplace(host.pid(), dir / "strace.log", 300'000);
            ASSERT_TRUE(wait_until([&] { return slow->attached(); })) << "strace not attached";
        } else {
            torrent = add_and_download(host, seeder, made, downloads, c.kill != Kill::Finished);
        }
        ASSERT_FALSE(HasFailure());
        if (c.kill != Kill::Finished) {
            auto x = downloaded(made, torrent.target, kLeftOut);
            std::string error;
            ASSERT_TRUE(host.invoke("update_torrent_files",
                                    {{"id", torrent.id}, {"selectedFiles", file_ids(made).all}},
                                    &error))
                << error;
            if (c.kill == Kill::TickedMovedIn) {
                ASSERT_TRUE(wait_until([&] { return same_file(x, made.seeded_file({kLeftOut})); }))
                    << "x.txt never written";
            }
        }
        host.kill_now();
    }

    HostProcess host(data, downloads);
    ASSERT_TRUE(host.ready()) << host.log();
    if (c.kill == Kill::Ticked) {
        // x.txt's bytes may have to come again: never listed complete before they are there.
        seeder.seed(made);
        ASSERT_TRUE(seed_host(seeder, host, torrent.id)) << host.row(torrent.id)->dump();
    } else {
        // Everything is on disk: complete at once, with no peer.
        auto row = row_past_check(host, torrent.id);
        ASSERT_TRUE(row) << "never past the start-up check";
        EXPECT_EQ((*row)["state"], "seeding") << row->dump();
        EXPECT_EQ((*row)["progress_bytes"], (*row)["total_bytes"]) << row->dump();
    }
    expect_identical(made, torrent.target);
    EXPECT_FALSE(fs::exists(part_file(made, torrent.target))) << "part file left behind";
}

INSTANTIATE_TEST_SUITE_P(Crash, KilledAfterAChange,
                         ::testing::Values(CrashCase{"finished", Kill::Finished},
                                           CrashCase{"ticked_slow_disk", Kill::Ticked},
                                           CrashCase{"ticked_moved_in", Kill::TickedMovedIn}),
                         [](const auto& info) { return std::string(info.param.label); });

// What is damaged on disk between the two runs.
enum class Damage {
    None,
    DataFile,  // a byte of c.bin
    PartFile,  // a byte of x.txt kept in the part file
};

struct RestartCase {
    const char* label;
    TorrentFormat format;
    bool leave_out;  // x.txt's bytes then stay in the part file
    Damage damage;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.label;
}

class RestartedComplete : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartedComplete, TrustsIntactDataAndCatchesADamagedByte) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents",
                                            std::string("Restarted ") + c.label, kSmallFiles,
                                            kSmallPiece, {}, c.format);
    ops_testing::Seeder seeder;
    seeder.seed(made);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    Downloaded torrent;
    {
        HostProcess host(data, downloads);
        ASSERT_TRUE(host.ready()) << host.log();
        torrent = add_and_download(host, seeder, made, downloads, c.leave_out);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(wait_until([&] {
            auto have = stored_pieces(bitfield, pieces);
            return std::all_of(have.begin(), have.end(), [](bool b) { return b; });
        })) << "bitfield not stored";
        if (c.leave_out) {
            ASSERT_TRUE(fs::exists(part_file(made, torrent.target)));
        }
        host.kill_now();
    }
    if (c.damage == Damage::DataFile) {
        flip_byte(downloaded(made, torrent.target, "c.bin"), 1000);
    } else if (c.damage == Damage::PartFile) {
        // The part file's table fills its first KiB; x.txt's piece has the only slot.
        flip_byte(part_file(made, torrent.target), 1024 + left_out_spot(made).offset);
    }
    ASSERT_FALSE(HasFailure());

    HostProcess host(data, downloads);
    ASSERT_TRUE(host.ready()) << host.log();
    auto logged = [&](const std::string& text) {
        return host.log().find(text) != std::string::npos;
    };
    const std::string rejected = "data corrupted, ignoring fastresume data";
    const std::string full_check = "Doing initial checksum validation";
    if (c.damage == Damage::None) {
        auto row = row_past_check(host, torrent.id);
        ASSERT_TRUE(row) << "never past the start-up check";
        EXPECT_EQ((*row)["state"], "seeding") << row->dump();
        EXPECT_FALSE(logged(rejected) || logged(full_check)) << host.log();
    } else if (c.damage == Damage::PartFile) {
        // The part file is no file of the torrent: the spot check reads its pieces.
        EXPECT_TRUE(wait_until([&] { return logged(rejected) && logged(full_check); }))
            << host.log();
    }
    if (c.damage != Damage::None) {
        // The check's outcome, once it has ended: every piece but the damaged one.
        std::vector<bool> have;
        EXPECT_TRUE(wait_until([&] {
            have = stored_pieces(bitfield, pieces);
            return std::count(have.begin(), have.end(), false) == 1;
        })) << "the check never stored its outcome: "
            << ::testing::PrintToString(have);
        if (c.damage == Damage::DataFile) {
            EXPECT_FALSE(logged(full_check)) << "more than the damaged file checked again";
        }
        EXPECT_FALSE(listed_seeding(host, torrent.id)) << host.row(torrent.id)->dump();
        // A new seeder, since the first one remembers the host as a seed.
        ops_testing::Seeder again;
        again.seed(made);
        EXPECT_TRUE(seed_host(again, host, torrent.id)) << "not repaired";
    }
    for (const auto& f : made.files) {
        if (!c.leave_out || f.path != kLeftOut) {
            EXPECT_TRUE(same_file(downloaded(made, torrent.target, f.path), made.seeded_file(f)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, RestartedComplete,
    ::testing::Values(RestartCase{"v2_only", TorrentFormat::V2, false, Damage::None},
                      RestartCase{"v2_only_damaged", TorrentFormat::V2, false, Damage::DataFile},
                      RestartCase{"part_file_pieces", TorrentFormat::V1, true, Damage::None},
                      RestartCase{"part_file_damaged", TorrentFormat::V1, true, Damage::PartFile}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
