// The program killed with SIGKILL again and again while it downloads: every restart keeps what
// the stored bitfield held before the kill, the pieces it marks are on disk, and the download
// ends byte-identical.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::Aria2Seeder;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::Tracker;
using peers_support::wait_until;

constexpr int kPiece = 32 * 1024;
constexpr int kKills = 20;
// Slow enough that twenty runs, a third of them past a bitfield write, stay short of the whole.
constexpr std::uint64_t kSeedRate = 64 * 1024;

const std::vector<FileSpec> kFiles = {
    {"disc1/a.bin", 1'200'001}, {"disc1/b.bin", 33'333}, {"empty", 0},
    {"disc2/c.bin", 2'500'007}, {"d.txt", 70'001},
};

// Where in a run the host dies.
enum class KillPoint {
    StartUp,        // while it restores and checks, or just after
    MidDownload,    // once a further piece arrived, between two bitfield writes
    AfterBitfield,  // shortly after the stored bitfield changed
};

// Waits for the first listing past the start-up check: it must hold at least the stored bytes.
void expect_kept(const HostProcess& host, std::uint64_t id, std::uint64_t stored_bytes) {
    std::optional<nlohmann::json> first;
    ASSERT_TRUE(wait_until([&] {
        auto row = host.row(id);
        if (row && (*row)["state"] != "initializing") {
            first = row;
        }
        return first.has_value();
    })) << "never past the start-up check";
    ASSERT_NE((*first)["state"], "error") << first->dump();
    EXPECT_GE((*first)["progress_bytes"].get<std::uint64_t>(), stored_bytes)
        << "pieces stored before the kill were fetched again";
}

TEST(KilledMidDownload, TwentyRestartsKeepFlushedPiecesAndEndIdentical) {
    TempDir dir;
    Tracker tracker(dir / "tracker");
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Crash", kFiles, kPiece,
                                            {tracker.announce_url()});
    tracker.serve({made.info_hash});
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto seeder = std::make_unique<Aria2Seeder>(made, dir / "aria2", kSeedRate);

    std::uint64_t id = 0;
    fs::path target;
    for (int run = 0; run < kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto stored_bytes = map.bytes_of(stored_pieces(bitfield, pieces));
        auto start_bitfield = read_file(bitfield);
        HostProcess host(data, downloads);
        ASSERT_TRUE(host.ready()) << "host did not start";
        if (run == 0) {
            std::string error;
            auto added = host.invoke(
                "add_torrent",
                {{"source", made.torrent_file.string()}, {"outputFolder", downloads.string()}},
                &error);
            ASSERT_TRUE(added) << error;
            id = added->get<std::uint64_t>();
            auto row = host.row(id);
            ASSERT_TRUE(row);
            target = (*row)["save_path"].get<std::string>();
        }
        switch (static_cast<KillPoint>(run % 3)) {
            case KillPoint::StartUp:
                std::this_thread::sleep_for(std::chrono::milliseconds(run * 53 % 400));
                break;
            case KillPoint::MidDownload: {
                expect_kept(host, id, stored_bytes);
                auto from = progress_of(host, id);
                EXPECT_TRUE(wait_until([&] { return progress_of(host, id) > from; }));
                break;
            }
            case KillPoint::AfterBitfield:
                expect_kept(host, id, stored_bytes);
                EXPECT_TRUE(wait_until([&] { return read_file(bitfield) != start_bitfield; },
                                       std::chrono::seconds(20)));
                std::this_thread::sleep_for(std::chrono::milliseconds(run * 37 % 300));
                break;
        }
        EXPECT_TRUE(host.running()) << "the host ended before the kill";
        host.kill_now();
        // Every piece the bitfield marks is on disk as the seeder has it.
        EXPECT_EQ(wrong_pieces(made, target, map, stored_pieces(bitfield, pieces)),
                  std::vector<std::uint64_t>{})
            << "marked pieces that are not on disk";
    }
    auto stored_bytes = map.bytes_of(stored_pieces(bitfield, pieces));
    EXPECT_LT(stored_bytes, map.total) << "complete before the last kill: slow the seeder down";
    // The last run completes from a libtorrent session that dials the host itself.
    seeder.reset();
    ops_testing::Seeder fast;
    fast.seed(made);
    HostProcess host(data, downloads);
    ASSERT_TRUE(host.ready()) << "host did not start";
    expect_kept(host, id, stored_bytes);
    auto port = host.peer_port();
    ASSERT_TRUE(port) << host.log();
    auto seeding = [&] {
        auto row = host.row(id);
        return row && (*row)["state"] == "seeding";
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!seeding() && std::chrono::steady_clock::now() < deadline) {
        fast.connect_to(*port);
        wait_until(seeding, std::chrono::seconds(3));
    }
    ASSERT_TRUE(seeding()) << "not complete: " << host.row(id)->dump();
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
