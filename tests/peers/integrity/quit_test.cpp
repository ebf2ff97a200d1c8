// Quits while a torrent downloads, the engine ended as a whole each time: it stores its progress
// and the stamps of the files it wrote last, so that each next start trusts the verified pieces
// after its spot check, without hashing again the pieces of a file written since its stamp was
// last taken; the download then ends byte-identical.
#include <functional>

#include "bt/session_state.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "peers/integrity/integrity.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::Aria2Seeder;
using peers_support::TempDir;
using peers_support::wait_until;

// One file, so that every piece a run fetches lies in the file the start of that run stamped.
constexpr int kPiece = 256 * 1024;
constexpr std::uint64_t kSeedRate = 64 * 1024;
const std::vector<FileSpec> kFiles = {{"quit.bin", 3 * 1024 * 1024 + 3}};

// The log line of a start-up look that hashed pieces of the folder's files again.
std::optional<std::string> hashed_again(const fs::path& folder) {
    const auto where = logging::quoted(folder) + ": ";
    for (const auto& line : logging::get_recent_logs()) {
        if (line.find(where) != std::string::npos &&
            line.find("verified pieces hashed again") != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

std::uint64_t progress(engine::TorrentEngine& e, bt::TorrentId id) {
    auto row = peers_support::row_of(e, id);
    return row ? row->progress_bytes : 0;
}

// Has the engine dial the seeder every few seconds until `done` holds.
bool fetch_until(engine::TorrentEngine& e, bt::TorrentId id, std::uint16_t port,
                 const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto handle = e.session->find_torrent(id)) {
            auto engine = bt::engine_handle(*handle->state());
            if (engine.is_valid()) {
                engine.connect_peer({lt::make_address("127.0.0.1"), port});
            }
        }
        if (wait_until(done, 3s)) {
            return true;
        }
    }
    return done();
}

TEST(QuitMidDownload, NextStartHashesNoVerifiedPieceAgain) {
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "quit.bin", kFiles, kPiece);
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    const std::vector<std::string> trackers = {"http://127.0.0.1:1/announce"};
    // The progress is stored as each run ends, not now and then while it runs.
    bt::TestHooks hooks = peers_support::loopback_hooks();
    hooks.flush_interval = std::chrono::hours(1);
    Aria2Seeder slow(made, dir / "aria2", kSeedRate);

    bt::TorrentId id = 0;
    fs::path target;
    std::uint64_t stored = 0;
    // The first run fetches a piece; the second, started from it, fetches more.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            auto created = peers_support::start_engine(data, downloads, trackers, hooks);
            ASSERT_TRUE(created) << created.error();
            auto& e = **created;
            if (run == 0) {
                auto added =
                    peers_support::add_torrent(e, made.torrent_file.string(), downloads / "Q");
                ASSERT_TRUE(added) << added.error();
                id = *added;
                target = bt::torrent_output_folder(*e.session->find_torrent(id));
            } else {
                ASSERT_TRUE(status_after_check(e, id)) << "never past the start-up check";
            }
            ASSERT_TRUE(fetch_until(e, id, slow.port(), [&] { return progress(e, id) > stored; }))
                << "nothing fetched";
        }
        auto now_stored = map.bytes_of(stored_pieces(bitfield, pieces));
        ASSERT_GT(now_stored, stored) << "the progress of the run was not stored";
        stored = now_stored;
    }
    ASSERT_LT(stored, map.total) << "complete before the last quit: slow the seeder down";

    auto created = peers_support::start_engine(data, downloads, trackers, hooks);
    ASSERT_TRUE(created) << created.error();
    auto& e = **created;
    auto status = status_after_check(e, id);
    ASSERT_TRUE(status) << "never past the start-up check";
    EXPECT_EQ(status->bytes_done, stored);
    EXPECT_EQ(hashed_again(target), std::nullopt);

    ops_testing::Seeder seeder;
    seeder.seed(made);
    ASSERT_TRUE(seed_until_complete(seeder, e, id)) << peers_support::row_of(e, id)->state;
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
