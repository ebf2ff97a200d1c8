/*
 * Table tests for the engine's detail-view helpers: how many pieces count as completed, the
 * per-piece done map built from file progress, the file list with progress and selection, and the
 * peer and tracker rows shown for a torrent. The helpers file and live build minimal FileEntry and
 * LiveFigures values; live fixes speeds at 3.0 and 1.5 MiB/s and pieces_checked_this_run at 7,
 * which the expectations below rely on.
 */
#include <gtest/gtest.h>

#include "engine/detail.hpp"

namespace zarnowel::engine {
namespace {

bt::FileEntry file(std::string name, std::uint64_t length) {
    bt::FileEntry entry;
    entry.display_name = std::move(name);
    entry.length = length;
    return entry;
}

bt::LiveFigures live(std::uint32_t peers_live, std::uint32_t connecting, std::uint32_t queued,
                     std::uint32_t seen) {
    bt::LiveFigures figures;
    figures.down_mib_per_s = 3.0;
    figures.up_mib_per_s = 1.5;
    figures.peers_live = peers_live;
    figures.peers_connecting = connecting;
    figures.peers_queued = queued;
    figures.peers_seen = seen;
    figures.pieces_checked_this_run = 7;
    return figures;
}

TEST(DetailPieces, CompletedFigure) {
    struct Case {
        const char* what;
        bool complete;
        std::optional<bt::LiveFigures> live;
        std::uint64_t done, total;
        std::uint32_t pieces;
        std::uint64_t expected;
    };
    // Worked values: 250 of 1000 bytes over 10 pieces is 2.5, expected 3; 240 gives 2.4, expected
    // 2; with total 0 the divisor becomes 1, so done 5 over 10 pieces gives 50 and done 0 gives 0.
    // A live figure yields the run's checked count (7) unless the torrent is complete, which
    // yields every piece.
    const Case cases[] = {
        {"complete wins over live", true, live(1, 0, 0, 0), 0, 100, 10, 10},
        {"live: verified this run", false, live(1, 0, 0, 0), 999, 1000, 10, 7},
        {"no pieces", false, std::nullopt, 5, 10, 0, 0},
        {"2.5 rounds away from zero", false, std::nullopt, 250, 1000, 10, 3},
        {"2.4 rounds down", false, std::nullopt, 240, 1000, 10, 2},
        {"nothing selected: total taken as 1", false, std::nullopt, 0, 0, 10, 0},
        {"done above total", false, std::nullopt, 5, 0, 10, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces_completed(c.complete, c.live, c.done, c.total, c.pieces), c.expected)
            << c.what;
    }
}

// Turns 0/1 literals into the vector<bool> that piece_states returns, so a whole map compares in
// one EXPECT_EQ.
std::vector<bool> flags(std::initializer_list<int> bits) {
    return std::vector<bool>(bits.begin(), bits.end());
}

TEST(DetailPieces, PieceMap) {
    const std::vector<bt::FileEntry> two = {file("a", 250), file("b", 750)};
    // Arguments are the complete flag, piece count, piece length, files and per-file done bytes;
    // file a starts at 0, so 250 done bytes reach into piece 2 and set pieces 0, 1 and 2.
    EXPECT_EQ(piece_states(false, 10, 100, two, {250, 0}), flags({1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // A file that ends on a piece boundary also marks the next piece.
    const std::vector<bt::FileEntry> edge = {file("a", 200), file("b", 800)};
    EXPECT_EQ(piece_states(false, 10, 100, edge, {200}), flags({1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // The second file runs from its own offset; the last piece is capped.
    EXPECT_EQ(piece_states(false, 10, 100, two, {0, 750}), flags({0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Flags set by one file are never cleared by another.
    EXPECT_EQ(piece_states(false, 10, 100, two, {250, 10}), flags({1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // When complete, every piece is set regardless of progress, unless the piece length is 0,
    // which the next line expects to leave every flag clear.
    EXPECT_EQ(piece_states(true, 4, 100, two, {}), flags({1, 1, 1, 1}));
    EXPECT_EQ(piece_states(true, 4, 0, two, {}), flags({0, 0, 0, 0}));
    EXPECT_TRUE(piece_states(false, 0, 0, {}, {}).empty());
    // An empty progress list counts as nothing done for every file.
    EXPECT_EQ(piece_states(false, 3, 100, two, {}), flags({0, 0, 0}));
}

TEST(DetailFiles, ProgressAndSelection) {
    const std::vector<bt::FileEntry> files = {file("Show/a.MKV", 10), file("b.txt", 20),
                                              file("c.mp4", 30)};
    // Progress has one entry for three files, so items past its end are expected at 0 bytes; the
    // upper-case MKV extension still counts as video, and only ids 0 and 2 are selected.
    auto items = detail_files(files, {4}, 50.0, std::vector<bt::FileId>{0, 2});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, 0u);
    EXPECT_EQ(items[0].progress_bytes, 4u);
    EXPECT_EQ(items[1].progress_bytes, 0u);
    EXPECT_TRUE(items[0].included);
    EXPECT_FALSE(items[1].included);
    EXPECT_TRUE(items[2].included);
    EXPECT_TRUE(items[0].is_video);
    EXPECT_FALSE(items[1].is_video);
    EXPECT_EQ(items[2].filename, "c.mp4");

    // At 100 percent with no selection, each file is reported whole and included, whatever the
    // progress list holds.
    auto complete = detail_files(files, {}, 100.0, std::nullopt);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(complete[i].progress_bytes, files[i].length);
        EXPECT_TRUE(complete[i].included);
    }
}

TEST(DetailRows, Peers) {
    EXPECT_TRUE(peer_rows(std::nullopt).empty());

    // With 3 live, 25 connecting and 40 queued: one row per live peer with the total speeds split
    // evenly, connecting rows capped at 10, then one pool row because the queue is non-empty.
    auto rows = peer_rows(live(3, 25, 40, 90));
    ASSERT_EQ(rows.size(), 3u + 10u + 1u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rows[k].addr, "Swarm Peer #" + std::to_string(k + 1) + " (Encrypted uTP/TCP)");
        EXPECT_EQ(rows[k].client, "BitTorrent Peer [Active Session]");
        EXPECT_DOUBLE_EQ(rows[k].down_speed, 3.0 * 1024 * 1024 / 3);
        EXPECT_DOUBLE_EQ(rows[k].up_speed, 1.5 * 1024 * 1024 / 3);
    }
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(rows[3 + k].addr, "Connecting Peer #" + std::to_string(k + 1));
        EXPECT_EQ(rows[3 + k].client, "Performing Protocol Handshake...");
        EXPECT_EQ(rows[3 + k].down_speed, 0.0);
    }
    EXPECT_EQ(rows.back().addr, "Swarm Discovered Pool: 40 in queue (90 total seen)");
    EXPECT_EQ(rows.back().client, "PEX / DHT / Tracker Candidate Pool");

    // With nothing queued no pool row is added, even though 5 peers were seen.
    auto only_connecting = peer_rows(live(0, 2, 0, 5));
    ASSERT_EQ(only_connecting.size(), 2u);
    EXPECT_EQ(only_connecting[1].addr, "Connecting Peer #2");
    EXPECT_TRUE(peer_rows(live(0, 0, 0, 0)).empty());
}

TEST(DetailRows, Trackers) {
    const std::vector<std::string> urls = {"udp://tracker.example:1337/announce"};
    // Three fixed discovery rows come before the tracker URLs; LSD reads Working whether or not
    // the torrent is active.
    auto idle = tracker_rows(false, urls);
    ASSERT_EQ(idle.size(), 4u);
    EXPECT_EQ(idle[0].url, "DHT (Mainline Kademlia)");
    EXPECT_EQ(idle[0].status, "Idle");
    EXPECT_EQ(idle[1].url, "PEX (Peer Exchange)");
    EXPECT_EQ(idle[1].status, "Idle");
    EXPECT_EQ(idle[2].url, "LSD (Local Service Discovery)");
    EXPECT_EQ(idle[2].status, "Working");
    EXPECT_EQ(idle[3].url, "udp://tracker.example:1337/announce");
    EXPECT_EQ(idle[3].status, "Standby");

    auto working = tracker_rows(true, urls);
    EXPECT_EQ(working[0].status, "Working (Connected)");
    EXPECT_EQ(working[1].status, "Working (Connected)");
    EXPECT_EQ(working[2].status, "Working");
    EXPECT_EQ(working[3].status, "Announced / Active");
}

}  // namespace
}  // namespace zarnowel::engine
