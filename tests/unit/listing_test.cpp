// The listing rules: remaining-time text, row figures, the state table with its grace map, totals;
// and the pure parts of the engine store and the speed limits.
#include <gtest/gtest.h>

#include <climits>

#include "bt/store.hpp"
#include "engine/listing.hpp"
#include "engine/rate_limits.hpp"

namespace zarnowel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under a minute shows seconds only, and under an hour shows minutes and seconds. From an hour on
// it shows hours and minutes with seconds dropped, and hours never roll into days: 90061 s is 25 h
// 1 m 1 s, which gives "25h 1m".
TEST(FormatRemainingTime, Table) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "0s"},       {59, "59s"},     {60, "1m 0s"},    {3599, "59m 59s"},
                 {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_remaining_time(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
    }
}

// Builds a Live status with fresh live figures. The download speed is in MiB/s, and bytes fetched
// this run is what the grace rules treat as activity.
bt::EngineTorrentStatus live(double down_mib, std::uint64_t fetched) {
    bt::EngineTorrentStatus s;
    s.engine_state = bt::EngineState::Live;
    s.live_figures = bt::LiveFigures{};
    s.live_figures->down_mib_per_s = down_mib;
    s.live_figures->bytes_fetched_this_run = fetched;
    return s;
}

TEST(Summarize, FiguresTable) {
    struct Case {
        const char* label;
        bt::EngineTorrentStatus status;
        double progress;
        double ratio;
        double download_speed;
        std::optional<std::string> eta;
        std::optional<std::string> error;
        std::string state;
    };
    // Each table row starts as a Paused status and the given lambda changes only the fields that
    // case needs.
    auto status = [](auto fill) {
        bt::EngineTorrentStatus s;
        s.engine_state = bt::EngineState::Paused;
        fill(s);
        return s;
    };
    std::vector<Case> cases = {
        {"nothing total", status([](auto&) {}), 0.0, 0.0, 0.0, std::nullopt, std::nullopt,
         "paused"},
        {"nothing done, 5 uploaded", status([](auto& s) { s.bytes_uploaded = 5; }), 0.0, 999.99,
         0.0, std::nullopt, std::nullopt, "paused"},
        {"1000 done, 2500 uploaded", status([](auto& s) {
             // Progress is 1000 of 4000 bytes, 25 %, and the ratio is 2500 uploaded over 1000
             // done, 2.5. The case before it shows that nothing done with something uploaded gives
             // 999.99 instead of a division by zero.
             s.bytes_done = 1000;
             s.bytes_total = 4000;
             s.bytes_uploaded = 2500;
         }),
         25.0, 2.5, 0.0, std::nullopt, std::nullopt, "paused"},
        {"live at 0.5 MiB/s with estimate",
         [] {
             // Progress is 10 of 20 bytes, 50 %. The ratio 0.5 uses this run's 5 uploaded bytes
             // over 10, not the 999 total. The speed is 0.5 × 1048576 = 524288 bytes per second,
             // and 3661 s formats as "1h 1m".
             auto s = live(0.5, 10);
             s.live_figures->remaining_time = 3661s;
             s.bytes_done = 10;
             s.bytes_total = 20;
             s.live_figures->bytes_uploaded_this_run = 5;
             s.bytes_uploaded = 999;
             return s;
         }(),
         50.0, 0.5, 524288.0, "1h 1m", std::nullopt, "downloading"},
        {"error state hides the engine's text", status([](auto& s) {
             // The engine's own error text never reaches the row; a fixed message replaces it.
             s.engine_state = bt::EngineState::Error;
             s.error_text = "disk full";
         }),
         0.0, 0.0, 0.0, std::nullopt, "Torrent encountered an error", "error"},
        {"initializing", status([](auto& s) { s.engine_state = bt::EngineState::Initializing; }),
         0.0, 0.0, 0.0, std::nullopt, std::nullopt, "initializing"},
        {"finished",
         [] {
             // A finished torrent reads "seeding" with 8 of 8 bytes, 100 %, even at zero speed.
             auto s = live(0.0, 0);
             s.is_finished = true;
             s.bytes_done = 8;
             s.bytes_total = 8;
             return s;
         }(),
         100.0, 0.0, 0.0, std::nullopt, std::nullopt, "seeding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraceMap grace;
        SummaryFacts facts;
        // Each case gets a fresh grace map and default facts, and default facts supply no name, so
        // every row reads "Unknown".
        auto row = summarize(7, c.status, facts, grace, Clock::now());
        EXPECT_EQ(row.id, 7u);
        EXPECT_DOUBLE_EQ(row.progress, c.progress);
        EXPECT_DOUBLE_EQ(row.ratio, c.ratio);
        EXPECT_DOUBLE_EQ(row.download_speed, c.download_speed);
        EXPECT_EQ(row.eta, c.eta);
        EXPECT_EQ(row.error, c.error);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.name, "Unknown");
    }
}

// A Paused status can still carry live figures, and summarize must ignore them. Speed, seeders and
// the estimate come out empty, uploaded bytes use the total 40 rather than the run's 1, and the
// grace entry for id 3 is removed.
TEST(Summarize, PausedRowHasNoLiveFigures) {
    GraceMap grace;
    auto now = Clock::now();
    grace.started_at[3] = now;
    auto s = live(2.0, 100);
    s.engine_state = bt::EngineState::Paused;
    s.bytes_uploaded = 40;
    s.live_figures->bytes_uploaded_this_run = 1;
    s.live_figures->peers_live = 4;
    s.live_figures->remaining_time = 5s;
    auto row = summarize(3, s, SummaryFacts{}, grace, now);
    EXPECT_EQ(row.state, "paused");
    EXPECT_EQ(row.download_speed, 0.0);
    EXPECT_EQ(row.seeders, 0u);
    EXPECT_EQ(row.uploaded_bytes, 40u);
    EXPECT_FALSE(row.eta);
    EXPECT_TRUE(grace.started_at.empty());
}

// Seeders and connected peers both equal the live peers (3). Leechers are queued plus connecting,
// 40 + 25 = 65.
TEST(Summarize, PeerCounts) {
    auto s = live(1.0, 1);
    s.live_figures->peers_live = 3;
    s.live_figures->peers_queued = 40;
    s.live_figures->peers_connecting = 25;
    GraceMap grace;
    auto row = summarize(0, s, SummaryFacts{}, grace, Clock::now());
    EXPECT_EQ(row.seeders, 3u);
    EXPECT_EQ(row.peers_connected, 3u);
    EXPECT_EQ(row.leechers, 65u);
}

// The grace timeline of one idle live torrent, then what activity, finishing and pausing do.
TEST(TransferState, GraceTimeline) {
    // An idle Live torrent reads "initializing" until 20 s have passed since its grace entry was
    // stamped: 19.9 s still initializing, exactly 20 s downloading with the entry kept. Fetching
    // bytes or any nonzero speed drops the entry, and going idle again stamps a new one at that
    // moment.
    GraceMap grace;
    auto t0 = Clock::now();
    auto idle = live(0.0, 0);
    struct Step {
        std::chrono::milliseconds at;
        bt::EngineTorrentStatus status;
        const char* state;
        bool entry_after;
    } steps[] = {
        {0ms, idle, "initializing", true},
        {19'900ms, idle, "initializing", true},
        {20'000ms, idle, "downloading", true},
        {21'000ms, live(0.0, 1), "downloading", false},  // fetched something: entry dropped
        {22'000ms, idle, "initializing", true},          // a new entry, stamped now
        {23'000ms, live(0.1, 0), "downloading", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        // transfer_state takes its speed in bytes per second, converted here from MiB/s; 0.1 MiB/s
        // becomes 104857.6.
        double speed = step.status.live_figures->down_mib_per_s * 1024 * 1024;
        EXPECT_EQ(transfer_state(1, step.status, speed, grace, t0 + step.at), step.state);
        EXPECT_EQ(grace.started_at.count(1) == 1, step.entry_after);
    }
    // Finishing reads "seeding" and clears the entry whatever its age. An error reads "error" and
    // leaves the entry as it was.
    grace.started_at[1] = t0;
    auto finished = live(0.0, 0);
    finished.is_finished = true;
    EXPECT_EQ(transfer_state(1, finished, 0.0, grace, t0), "seeding");
    EXPECT_EQ(grace.started_at.count(1), 0u);
    grace.started_at[1] = t0;
    bt::EngineTorrentStatus error;
    error.engine_state = bt::EngineState::Error;
    EXPECT_EQ(transfer_state(1, error, 0.0, grace, t0), "error");
    EXPECT_EQ(grace.started_at.count(1), 1u);  // untouched
}

// ".MKV" counts as a video despite its upper-case extension. A null selection selects every file,
// an empty one selects none, and selecting only the text file finds no video.
TEST(HasSelectedVideo, SelectionDecides) {
    std::vector<bt::FileEntry> files = {{"Extras/notes.txt", 1, 0, false},
                                        {"movie.MKV", 1, 1, false}};
    EXPECT_TRUE(has_selected_video(files, std::nullopt));
    EXPECT_FALSE(has_selected_video(files, std::vector<bt::FileId>{0}));
    EXPECT_FALSE(has_selected_video(files, std::vector<bt::FileId>{}));
    EXPECT_TRUE(has_selected_video(files, std::vector<bt::FileId>{1}));
}

// No rows give zero totals. Downloading and initializing both count as active downloads (2), and
// only seeding counts as an active seed (1). Speeds are summed over all five rows, paused and
// error included: 5 × 1.5 = 7.5 and 5 × 0.25 = 1.25.
TEST(GlobalStats, Totals) {
    auto stats = make_global_stats({});
    EXPECT_EQ(stats.total_torrents, 0u);
    EXPECT_EQ(stats.total_download_speed, 0.0);
    EXPECT_TRUE(stats.torrents.empty());
    std::vector<models::TorrentSummary> rows(5);
    const char* states[] = {"downloading", "initializing", "seeding", "paused", "error"};
    for (int i = 0; i < 5; ++i) {
        rows[i].state = states[i];
        rows[i].download_speed = 1.5;
        rows[i].upload_speed = 0.25;
    }
    stats = make_global_stats(rows);
    EXPECT_EQ(stats.active_downloads, 2u);
    EXPECT_EQ(stats.active_seeds, 1u);
    EXPECT_EQ(stats.total_torrents, 5u);
    EXPECT_DOUBLE_EQ(stats.total_download_speed, 7.5);
    EXPECT_DOUBLE_EQ(stats.total_upload_speed, 1.25);
}

// limit_bytes turns optional KiB/s into bytes, and engine_rate_limit narrows the result to the
// engine's int. No limit and 0 both give 0. 100 KiB/s is 102400. 2097151 × 1024 = 2147482624 still
// fits, and from 2^31 bytes upward the value saturates at INT_MAX instead of wrapping.
TEST(RateLimits, KilobytesToEngineRates) {
    struct Case {
        std::optional<std::uint64_t> kbps;
        int engine;
    } cases[] = {
        {std::nullopt, 0},
        {0, 0},
        {100, 102400},
        {2'097'151, 2'147'482'624},
        {2'097'152, INT_MAX},              // 2 GiB/s: one past the engine's int
        {4'194'304, INT_MAX},              // 2^32 bytes: would wrap to 0 (unlimited) in 32 bits
        {4'194'305, INT_MAX},              // would wrap to 1024 bytes per second
        {UINT64_MAX / 1024 + 1, INT_MAX},  // beyond 64 bits
        {UINT64_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bt::engine_rate_limit(limit_bytes(c.kbps)), c.engine)
            << (c.kbps ? std::to_string(*c.kbps) : "none");
    }
}

// The first piece takes the top bit: pieces 0 and 7 give 0x81, and pieces 8 and 9 fill the top two
// bits of 0xC0 with the rest padded by zeros. Unpacking needs the piece count to drop that
// padding.
TEST(StoreFormat, BitfieldIsMostSignificantBitFirst) {
    std::vector<bool> pieces = {true, false, false, false, false, false, false, true, true, true};
    auto bytes = bt::pack_bitfield(pieces);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x81, 0xC0}));
    EXPECT_EQ(bt::unpack_bitfield(bytes, pieces.size()), pieces);
    EXPECT_TRUE(bt::pack_bitfield({}).empty());
}

TEST(StoreFormat, RendersCompactRecordsInKeyOrder) {
    bt::StoreRecords records;
    // Key 1 is inserted before key 0, yet the output lists keys in ascending order with no
    // whitespace. A missing only_files renders as null and parses back as absent.
    records[1] =
        bt::StoreRecord{std::string(40, 'b'), {"udp://t:1/announce"}, "/d/A", std::nullopt, false};
    records[0] =
        bt::StoreRecord{std::string(40, 'a'), {}, "/d/B", std::vector<std::uint64_t>{0, 2}, true};
    auto text = bt::render_session_json(records);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"torrents\":{\"0\":{\"info_hash\":\"" + std::string(40, 'a') +
                         "\",\"trackers\":[],\"output_folder\":\"/d/B\",\"only_files\":[0,2],"
                         "\"is_paused\":true},\"1\":{\"info_hash\":\"" +
                         std::string(40, 'b') +
                         "\",\"trackers\":[\"udp://t:1/announce\"],\"output_folder\":\"/d/A\","
                         "\"only_files\":null,\"is_paused\":false}}}");
    auto back = bt::parse_session_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).only_files, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_FALSE(back->at(1).only_files);
    // A folder byte that is not UTF-8 makes rendering fail instead of writing text that could not
    // be read back.
    records[2] = bt::StoreRecord{std::string(40, 'c'), {}, "/d/\xff", std::nullopt, false};
    EXPECT_FALSE(bt::render_session_json(records));  // not UTF-8: the rewrite fails
}

TEST(StoreFormat, RejectsDamagedDatabases) {
    // This record omits only_files, so that field may be left out entirely.
    const std::string rec = "{\"info_hash\":\"" + std::string(40, 'a') +
                            "\",\"trackers\":[],\"output_folder\":\"/x\",\"is_paused\":false}";
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty", "", false},
        {"top level array", "[]", false},
        {"duplicate top key", "{\"torrents\":{},\"torrents\":{}}", false},
        {"duplicate record key",
         "{\"torrents\":{\"0\":{\"is_paused\":true,\"info_hash\":\"" + std::string(40, 'a') +
             "\",\"trackers\":[],\"output_folder\":\"/x\",\"is_paused\":false}}}",
         false},
        {"upper-case hash",
         "{\"torrents\":{\"0\":{\"info_hash\":\"" + std::string(40, 'A') +
             "\",\"trackers\":[],\"output_folder\":\"/x\",\"is_paused\":false}}}",
         false},
        {"negative id", "{\"torrents\":{\"-1\":" + rec + "}}", false},
        {"only_files of strings",
         "{\"torrents\":{\"0\":{\"info_hash\":\"" + std::string(40, 'a') +
             "\",\"trackers\":[],\"output_folder\":\"/x\",\"only_files\":[\"1\"],\"is_paused\":"
             "false}}}",
         false},
        {"trailing text", "{\"torrents\":{}} x", false},
        {"empty database", "{\"torrents\":{}}", true},
        {"deeply nested trackers",
         "{\"torrents\":{\"0\":{\"info_hash\":\"" + std::string(40, 'a') +
             "\",\"trackers\":" + std::string(100000, '[') + std::string(100000, ']') +
             ",\"output_folder\":\"/x\",\"is_paused\":false}}}",
         false},
        {"deeply nested extra key",
         "{\"torrents\":{\"0\":{\"info_hash\":\"" + std::string(40, 'a') +
             "\",\"trackers\":[],\"output_folder\":\"/x\",\"is_paused\":false,\"extra\":" +
             std::string(100000, '[') + std::string(100000, ']') + "}}}",
         true},
        {"null only_files and extra keys",
         "{\"torrents\":{\"9\":{\"info_hash\":\"" + std::string(40, 'a') +
             "\",\"trackers\":[],\"output_folder\":\"/x\",\"only_files\":null,\"is_paused\":false,"
             "\"extra\":1}}}",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bt::parse_session_json(c.text).ok(), c.ok) << c.label;
    }
}

}  // namespace
}  // namespace zarnowel::engine
