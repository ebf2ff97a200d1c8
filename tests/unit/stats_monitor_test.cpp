/*
 * Tests plan_stats_tick, which takes a tick number, the stats listing, the ids whose downloads
 * completed in this run, the settings and a StatsCollections, and returns one tick's actions: the
 * stats payload, a heartbeat line every sixtieth tick, auto-pauses and notifications. The
 * collections hold what carries over between ticks (auto-paused ids, finish-notified ids, per-id
 * no-peer counts and no-peer-notified ids), so the Ticks helper keeps one set and numbers the
 * calls. The last test drives StatsTask through fake Host and EngineAccess objects and checks the
 * order of emit, pause and notify.
 */
#include "commands/stats_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "support/test_logging.hpp"

namespace zarnowel::commands {
namespace {

using models::AppConfig;
using models::GlobalStats;
using models::TorrentId;
using models::TorrentSummary;
using namespace std::chrono_literals;

// Fills only the fields the planner reads. An empty name becomes "T" plus the id, so row(3, ...)
// is named "T3".
TorrentSummary row(TorrentId id, std::string state, double progress, std::uint64_t peers = 0,
                   std::string name = "") {
    TorrentSummary summary;
    summary.id = id;
    summary.name = name.empty() ? "T" + std::to_string(id) : std::move(name);
    summary.state = std::move(state);
    summary.progress = progress;
    summary.peers_connected = peers;
    return summary;
}

// total_torrents follows the row count, while speeds and the active counts stay zero unless a test
// sets them.
GlobalStats stats_of(std::vector<TorrentSummary> rows) {
    GlobalStats stats;
    stats.total_torrents = rows.size();
    stats.torrents = std::move(rows);
    return stats;
}

// By default, seeding after completion is on, notifications are on and the language is English.
AppConfig config(bool auto_start_seeding = true, bool notify_on_finished = true,
                 std::string language = "en") {
    AppConfig value;
    value.auto_start_seeding = auto_start_seeding;
    value.notify_on_finished = notify_on_finished;
    value.language = std::move(language);
    return value;
}

// Keeps notification order, so tests compare the exact sequence.
std::vector<std::string> titles(const TickActions& actions) {
    std::vector<std::string> out;
    for (const auto& notification : actions.notifications) {
        out.push_back(notification.title);
    }
    return out;
}

std::vector<TorrentId> paused_ids(const TickActions& actions) {
    std::vector<TorrentId> out;
    for (const auto& pause : actions.auto_pauses) {
        out.push_back(pause.id);
    }
    return out;
}

// Every listed transfer, as if each had completed its download while the program runs.
IdSet all_ids(const GlobalStats& stats) {
    IdSet ids;
    for (const auto& r : stats.torrents) {
        ids.insert(r.id);
    }
    return ids;
}

// Runs ticks over one collection set, numbering them from 1.
class Ticks {
  public:
    // Passing every listed id as completed makes each finished row eligible for the finished
    // notification.
    TickActions next(const GlobalStats& stats, const AppConfig& settings = config()) {
        return next(stats, all_ids(stats), settings);
    }
    TickActions next(const GlobalStats& stats, const IdSet& completed,
                     const AppConfig& settings = config()) {
        // The pre-increment makes the first call tick 1, so the sixtieth call is the first
        // heartbeat.
        return plan_stats_tick(++tick_, stats, completed, settings, collections_);
    }
    StatsCollections& collections() { return collections_; }

  private:
    // Starts empty; collections() hands out a reference so tests can inspect the maps and sets
    // between ticks.
    StatsCollections collections_ = StatsCollections::make_empty();
    std::uint64_t tick_ = 0;
};

TEST(StatsTickPlan, EveryTickCarriesTheStatisticsPayload) {
    Ticks ticks;
    const auto empty = stats_of({});
    EXPECT_EQ(ticks.next(empty).stats_payload, models::to_json(empty));
    const auto one = stats_of({row(3, "downloading", 10.0, 2)});
    EXPECT_EQ(ticks.next(one).stats_payload, models::to_json(one));
}

// No heartbeat appears on ticks 1 to 59; one appears on tick 60 and again on tick 120. The speeds
// are divided by 1024 and rounded to two decimals. The counts come from active_downloads,
// active_seeds and total_torrents, not from the row states.
TEST(StatsTickPlan, HeartbeatOnEverySixtiethTickWithTwoDecimals) {
    Ticks ticks;
    auto stats = stats_of({});
    for (int i = 1; i < 60; ++i) {
        EXPECT_FALSE(ticks.next(stats).heartbeat) << "tick " << i;
    }
    const auto first = ticks.next(stats).heartbeat;
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "Heartbeat: 0 torrents (0 downloading, 0 seeding) | Down: 0.00 KB/s, Up: "
              "0.00 KB/s");

    stats = stats_of({row(1, "downloading", 5.0), row(2, "seeding", 100.0)});
    stats.active_downloads = 1;
    stats.active_seeds = 1;
    stats.total_download_speed = 1536.0;  // 1.5 KB/s
    stats.total_upload_speed = 1000.0;    // 0.9765625 KB/s
    for (int i = 61; i < 120; ++i) {
        EXPECT_FALSE(ticks.next(stats).heartbeat) << "tick " << i;
    }
    const auto second = ticks.next(stats).heartbeat;
    ASSERT_TRUE(second);
    EXPECT_EQ(*second,
              "Heartbeat: 2 torrents (1 downloading, 1 seeding) | Down: 1.50 KB/s, Up: 0.98 KB/s");
}

// A row counts as finished when it is seeding, even at 40%, or when it is at 100% in any state but
// "paused". A paused row is never auto-paused, and 99.99 is not finished.
TEST(StatsTickPlan, AutoPauseTakesOnlyFinishedTransfersThatAreNotPaused) {
    struct Case {
        const char* state;
        double progress;
        bool paused;
    };
    const Case cases[] = {
        {"seeding", 100.0, true},      {"seeding", 40.0, true},      {"downloading", 100.0, true},
        {"initializing", 100.0, true}, {"paused", 100.0, false},     {"paused", 30.0, false},
        {"downloading", 99.99, false}, {"initializing", 0.0, false},
    };
    // A fresh Ticks for each case keeps ids recorded by one case from hiding the next.
    for (const auto& c : cases) {
        Ticks ticks;
        const auto actions =
            ticks.next(stats_of({row(7, c.state, c.progress, 0, "Film")}), config(false));
        if (c.paused) {
            ASSERT_EQ(paused_ids(actions), std::vector<TorrentId>{7}) << c.state << c.progress;
            // The log line names the id and the single-quoted name.
            EXPECT_EQ(actions.auto_pauses[0].log_line,
                      "Auto-seeding is disabled: auto-pausing newly finished torrent ID 7 "
                      "('Film')");
        } else {
            EXPECT_TRUE(actions.auto_pauses.empty()) << c.state << c.progress;
        }
    }
}

// An id stays in the auto-paused set while it is listed, so later ticks never pause it again
// whatever its state. Row 3, at 20%, is never paused.
TEST(StatsTickPlan, AutoPauseOncePerIdEvenAfterTheUserResumes) {
    Ticks ticks;
    const auto off = config(false);
    EXPECT_EQ(paused_ids(ticks.next(stats_of({row(1, "seeding", 100.0), row(2, "seeding", 100.0),
                                              row(3, "downloading", 20.0)}),
                                    off)),
              (std::vector<TorrentId>{1, 2}));
    // Paused by the task, then resumed by the user: seeding again, never paused again.
    EXPECT_TRUE(ticks.next(stats_of({row(1, "paused", 100.0), row(2, "seeding", 100.0)}), off)
                    .auto_pauses.empty());
    EXPECT_TRUE(ticks.next(stats_of({row(1, "seeding", 100.0), row(2, "seeding", 100.0)}), off)
                    .auto_pauses.empty());
}

// With auto-seeding on, nothing is added to the auto-paused set.
TEST(StatsTickPlan, NothingIsPausedWhileSeedingAfterCompletionIsOn) {
    Ticks ticks;
    EXPECT_TRUE(ticks.next(stats_of({row(1, "seeding", 100.0)}), config(true)).auto_pauses.empty());
    // The id was never recorded, so turning the setting off still pauses it.
    EXPECT_EQ(paused_ids(ticks.next(stats_of({row(1, "seeding", 100.0)}), config(false))),
              std::vector<TorrentId>{1});
}

// A paused row at 100% is announced too. Row 1 gets nothing while downloading; once seeding, it is
// announced under the name it has on that tick. By the third tick every id has been announced.
TEST(StatsTickPlan, FinishedNotificationOncePerIdIncludingPausedComplete) {
    Ticks ticks;
    const auto first =
        ticks.next(stats_of({row(1, "downloading", 50.0, 3), row(2, "paused", 100.0, 0, "Album"),
                             row(3, "seeding", 100.0, 0, "Show")}));
    ASSERT_EQ(first.notifications.size(), 2u);
    EXPECT_EQ(first.notifications[0].title, "Download Finished");
    EXPECT_EQ(first.notifications[0].body, "'Album' has finished downloading and is now seeding.");
    EXPECT_EQ(first.notifications[1].body, "'Show' has finished downloading and is now seeding.");

    const auto again = ticks.next(stats_of(
        {row(1, "seeding", 100.0, 3, "Book"), row(2, "seeding", 100.0), row(3, "seeding", 100.0)}));
    ASSERT_EQ(again.notifications.size(), 1u);
    EXPECT_EQ(again.notifications[0].body, "'Book' has finished downloading and is now seeding.");
    EXPECT_TRUE(ticks.next(stats_of({row(1, "seeding", 100.0)})).notifications.empty());
}

// Only a download that completed while the program runs is announced: a transfer that was
// complete before the start (checking at first, then seeding) is not, whenever it shows finished.
TEST(StatsTickPlan, FinishedNotificationOnlyForDownloadsCompletedInThisRun) {
    // Each step pairs a row with the completed set passed on that tick, and shown lists the
    // 1-based ticks that announced. A finished row is announced only when its id is in the
    // completed set. In the last case, tick 1 shows seeding with an empty set and is not announced
    // or recorded, so tick 3 with {1} still announces.
    struct Case {
        const char* what;
        std::vector<std::pair<TorrentSummary, IdSet>> script;  // rows and completed downloads
        std::vector<int> shown;                                // ticks with a notification
    };
    const auto checking = row(1, "initializing", 0.0);
    const auto seeding = row(1, "seeding", 100.0);
    const auto paused_complete = row(1, "paused", 100.0);
    const auto downloading = row(1, "downloading", 60.0, 2);
    const Case cases[] = {
        {"complete before the start, checked first",
         {{checking, {}}, {checking, {}}, {seeding, {}}, {seeding, {}}},
         {}},
        {"complete and paused before the start",
         {{paused_complete, {}}, {paused_complete, {}}},
         {}},
        {"completed in this run",
         {{checking, {}}, {downloading, {}}, {seeding, {1}}, {seeding, {1}}},
         {3}},
        {"completed in this run, then paused", {{downloading, {}}, {paused_complete, {1}}}, {2}},
        {"complete before, a file ticked later completes",
         {{seeding, {}}, {downloading, {}}, {seeding, {1}}},
         {3}},
    };
    for (const auto& c : cases) {
        Ticks ticks;
        std::vector<int> shown;
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            const auto actions = ticks.next(stats_of({c.script[i].first}), c.script[i].second);
            if (!actions.notifications.empty()) {
                EXPECT_EQ(titles(actions), std::vector<std::string>{"Download Finished"}) << c.what;
                shown.push_back(static_cast<int>(i + 1));
            }
        }
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

// Fifteen stalled ticks make the fifteenth show only "No Peers Available". The sixteenth, with
// notifications on, announces row 1 and does not repeat the no-peers notification for the same
// streak.
TEST(StatsTickPlan, NotificationsOffSilencesOnlyTheFinishedOne) {
    Ticks ticks;
    const auto off = config(true, false);
    const auto stalled = row(2, "downloading", 10.0, 0);
    TickActions last;
    for (int i = 0; i < 15; ++i) {
        last = ticks.next(stats_of({row(1, "seeding", 100.0), stalled}), off);
    }
    EXPECT_EQ(titles(last), std::vector<std::string>{"No Peers Available"});
    // Never announced while off, so it is announced once the setting is back on.
    EXPECT_EQ(titles(ticks.next(stats_of({row(1, "seeding", 100.0), stalled}), config())),
              std::vector<std::string>{"Download Finished"});
}

// Only the exact text "es" switches to Spanish; other case, a region suffix, an empty value or a
// leading space all give English. Row 1 is announced on tick 1, so tick 15 carries only the
// no-peers notification for row 2. The Spanish body leaves out the peer count.
TEST(StatsTickPlan, LanguageIsSpanishOnlyForExactlyEs) {
    struct Case {
        const char* language;
        bool spanish;
    };
    const Case cases[] = {{"es", true},     {"en", false}, {"ES", false},
                          {"es-ES", false}, {"", false},   {" es", false}};
    for (const auto& c : cases) {
        Ticks ticks;
        TickActions actions;
        for (int i = 0; i < 15; ++i) {
            actions = ticks.next(stats_of({row(1, "seeding", 100.0, 0, "Uno"),
                                           row(2, "downloading", 1.0, 0, "Dos")}),
                                 config(true, true, c.language));
        }
        ASSERT_EQ(actions.notifications.size(), 1u) << c.language;
        const auto& no_peers = actions.notifications[0];
        if (c.spanish) {
            EXPECT_EQ(no_peers.title, "Sin Pares Disponibles");
            EXPECT_EQ(no_peers.body,
                      "'Dos' no tiene pares conectados actualmente. Buscando en el enjambre...");
        } else {
            EXPECT_EQ(no_peers.title, "No Peers Available") << c.language;
            EXPECT_EQ(no_peers.body,
                      "'Dos' has 0 connected peers. Searching for peers in swarm...");
        }
    }
    Ticks spanish;
    const auto finished =
        spanish.next(stats_of({row(1, "seeding", 100.0, 0, "Uno")}), config(true, true, "es"));
    ASSERT_EQ(finished.notifications.size(), 1u);
    EXPECT_EQ(finished.notifications[0].title, "Descarga Completada");
    EXPECT_EQ(finished.notifications[0].body,
              "'Uno' se ha completado y ahora se está compartiendo.");
}

// The tick numbers (1-based) on which a no-peers notification was shown, over a script of rows.
std::vector<int> no_peer_ticks_of(const std::vector<TorrentSummary>& script) {
    Ticks ticks;
    std::vector<int> shown;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto actions = ticks.next(stats_of({script[i]}), config(true, false));
        if (!actions.notifications.empty()) {
            EXPECT_EQ(titles(actions), std::vector<std::string>{"No Peers Available"});
            shown.push_back(static_cast<int>(i + 1));
        }
    }
    return shown;
}

// Makes count copies of one row for a run of identical ticks.
std::vector<TorrentSummary> repeat(const TorrentSummary& value, int count) {
    return std::vector<TorrentSummary>(static_cast<std::size_t>(count), value);
}

// Joins script parts in the order given.
std::vector<TorrentSummary> concat(std::initializer_list<std::vector<TorrentSummary>> parts) {
    std::vector<TorrentSummary> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A row counts a stalled tick while it is downloading below 100% with no peers, and notifies when
// the count reaches 15, once per streak. A tick with a peer, or a pause, resets the count and
// re-arms the notification, so 15 stalled ticks, one with a peer and 15 more notify on ticks 15
// and 31. Initializing ticks also restart the count: 10 + 14 stalled ticks never notify.
TEST(StatsTickPlan, NoPeersNotifiesOnTheFifteenthTickOncePerStreak) {
    const auto stalled = row(1, "downloading", 10.0, 0);
    const auto with_peer = row(1, "downloading", 10.0, 2);
    const auto paused = row(1, "paused", 10.0, 0);
    const auto initializing = row(1, "initializing", 0.0, 0);
    const auto complete = row(1, "downloading", 100.0, 0);

    struct Case {
        const char* what;
        std::vector<TorrentSummary> script;
        std::vector<int> shown;
    };
    const Case cases[] = {
        {"fifteenth tick, not the sixteenth", repeat(stalled, 40), {15}},
        {"fourteen ticks are not enough", repeat(stalled, 14), {}},
        {"a tick with a peer re-arms and restarts the count",
         concat({repeat(stalled, 15), {with_peer}, repeat(stalled, 15)}),
         {15, 31}},
        {"a peer before the fifteenth tick restarts the count",
         concat({repeat(stalled, 14), {with_peer}, repeat(stalled, 14)}),
         {}},
        {"pause and resume re-arms",
         concat({repeat(stalled, 15), {paused}, repeat(stalled, 15)}),
         {15, 31}},
        {"initializing never counts",
         concat({repeat(stalled, 10), repeat(initializing, 10), repeat(stalled, 14)}),
         {}},
        {"a complete download is not stalled", repeat(complete, 20), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_peer_ticks_of(c.script), c.shown) << c.what;
    }
}

// The count goes on past 15, to 20 here. A tick with a peer sets it back to 0 but keeps the entry,
// while a seeding row drops the entry.
TEST(StatsTickPlan, CountKeepsGrowingPastFifteen) {
    Ticks ticks;
    for (int i = 0; i < 20; ++i) {
        (void)ticks.next(stats_of({row(4, "downloading", 1.0, 0)}));
    }
    EXPECT_EQ(ticks.collections().no_peer_ticks->value.at(4), 20u);
    (void)ticks.next(stats_of({row(4, "downloading", 1.0, 1)}));
    EXPECT_EQ(ticks.collections().no_peer_ticks->value.at(4), 0u);
    (void)ticks.next(stats_of({row(4, "seeding", 100.0, 1)}));
    EXPECT_FALSE(ticks.collections().no_peer_ticks->value.contains(4));
}

// After 15 ticks with auto-seeding off, ids 1 and 3 are paused and announced, and id 2 has its
// no-peers notification. Once a listing no longer carries an id, all four collections drop it, and
// an empty listing clears them.
TEST(StatsTickPlan, TransfersThatLeaveTheListAreForgottenByAllFourCollections) {
    Ticks ticks;
    const auto off = config(false);
    for (int i = 0; i < 15; ++i) {
        (void)ticks.next(stats_of({row(1, "seeding", 100.0), row(2, "downloading", 5.0, 0),
                                   row(3, "seeding", 100.0)}),
                         off);
    }
    auto& c = ticks.collections();
    EXPECT_EQ(c.auto_paused_ids->value, (IdSet{1, 3}));
    EXPECT_EQ(c.finish_notified_ids->value, (IdSet{1, 3}));
    EXPECT_EQ(c.no_peer_notified_ids->value, (IdSet{2}));

    (void)ticks.next(stats_of({row(3, "seeding", 100.0)}), off);
    EXPECT_EQ(c.auto_paused_ids->value, (IdSet{3}));
    EXPECT_EQ(c.finish_notified_ids->value, (IdSet{3}));
    EXPECT_TRUE(c.no_peer_ticks->value.empty());
    EXPECT_TRUE(c.no_peer_notified_ids->value.empty());

    (void)ticks.next(stats_of({}), off);
    EXPECT_TRUE(c.auto_paused_ids->value.empty());
    EXPECT_TRUE(c.finish_notified_ids->value.empty());

    // Back in the list (re-added): paused and announced again.
    const auto back = ticks.next(stats_of({row(1, "seeding", 100.0)}), off);
    EXPECT_EQ(paused_ids(back), std::vector<TorrentId>{1});
    EXPECT_EQ(titles(back), std::vector<std::string>{"Download Finished"});
}

// Finished notifications come first, then no-peers ones in list order, so id 5 comes before id 9.
// The first 14 ticks run with notifications off so that both kinds land on tick 15.
TEST(StatsTickPlan, FinishedNotificationsComeBeforeNoPeersOnesInListOrder) {
    Ticks ticks;
    const auto rows = std::vector<TorrentSummary>{row(5, "downloading", 1.0, 0, "B"),
                                                  row(9, "downloading", 1.0, 0, "A"),
                                                  row(2, "seeding", 100.0, 0, "Z")};
    TickActions actions;
    for (int i = 0; i < 14; ++i) {
        (void)ticks.next(stats_of(rows), config(true, false));
    }
    actions = ticks.next(stats_of(rows), config());
    ASSERT_EQ(actions.notifications.size(), 3u);
    EXPECT_EQ(actions.notifications[0].body, "'Z' has finished downloading and is now seeding.");
    EXPECT_EQ(actions.notifications[1].body,
              "'B' has 0 connected peers. Searching for peers in swarm...");
    EXPECT_EQ(actions.notifications[2].body,
              "'A' has 0 connected peers. Searching for peers in swarm...");
}

// Writes emits and notifications into a journal it shares with the engine, so the test sees one
// order across both. emit returns false to show the task does not react to a failed emit.
class RecordingHost final : public Host {
  public:
    bool emit_to_front_end(std::string_view event, const std::string& payload) override {
        journal->push_back("emit " + std::string(event) + " " + payload);
        return false;  // a failed emit changes nothing
    }
    std::shared_ptr<engine::TorrentEngine> shared_engine() const override { return nullptr; }
    Result<void> open_with_default_app(const std::filesystem::path&) override { return {}; }
    void show_notification(const std::string& title, const std::string& body) override {
        journal->push_back("notify " + title + " | " + body);
    }

    std::shared_ptr<std::vector<std::string>> journal;
};

// Hands out listings in order and repeats the last one once it is the only one left. Each call
// recomputes the completed list as the seeding ids. pause_torrent records the call and always
// returns an error.
class ScriptedEngine final : public EngineAccess {
  public:
    GlobalStats get_global_stats() override {
        auto next = script.front();
        if (script.size() > 1) {
            script.pop_front();
        }
        completed.clear();
        for (const auto& r : next.torrents) {
            if (r.state == "seeding") {
                completed.push_back(r.id);
            }
        }
        return next;
    }
    std::vector<TorrentId> completed_downloads() override { return completed; }
    AppConfig get_config() override { return settings; }
    Result<void> pause_torrent(TorrentId id) override {
        journal->push_back("pause " + std::to_string(id));
        return Error{"Torrent not found"};
    }
    Result<void> pause_all() override { return {}; }
    Result<void> resume_all() override { return {}; }

    std::deque<GlobalStats> script;
    std::vector<TorrentId> completed;  // the seeding rows of the last listing
    AppConfig settings = config();
    std::shared_ptr<std::vector<std::string>> journal;
};

TEST(StatsTask, TicksEmitPauseAndNotifyThroughTheHostAndEngine) {
    testing::ensure_test_logging();
    auto journal = std::make_shared<std::vector<std::string>>();
    auto host = std::make_shared<RecordingHost>();
    host->journal = journal;
    auto engine = std::make_shared<ScriptedEngine>();
    engine->journal = journal;
    engine->settings = config(false, true);
    const auto downloading = stats_of({row(8, "downloading", 60.0, 1, "Clip")});
    const auto finished = stats_of({row(8, "seeding", 100.0, 1, "Clip")});
    engine->script = {downloading, finished};

    StatsTask task(host, engine, StatsCollections::make_empty());
    task.run_tick();
    EXPECT_EQ(*journal, std::vector<std::string>{"emit torrent://stats " + to_json(downloading)});

    journal->clear();
    task.run_tick();
    // Tick 2 emits first, then pauses id 8 because auto-seeding is off, then notifies.
    EXPECT_EQ(
        *journal,
        (std::vector<std::string>{
            "emit torrent://stats " + to_json(finished), "pause 8",
            "notify Download Finished | 'Clip' has finished downloading and is now seeding."}));
    // The auto-pause line is logged even though the engine's pause failed.
    const auto logs = logging::get_recent_logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.ends_with(
            " INFO zarnowel: Auto-seeding is disabled: auto-pausing newly finished torrent ID 8 "
            "('Clip')");
    }));

    // The failed pause is not retried; later ticks only emit.
    journal->clear();
    // Ticks 3 to 60 are 58 ticks, each adding only its emit, so the failed pause is not retried
    // and nothing is announced again. The heartbeat says 0 downloading and 0 seeding because
    // stats_of leaves the active counts at zero.
    for (int i = 3; i <= 60; ++i) {
        task.run_tick();
    }
    // ticks() counts every run_tick call, and tick 60 is the one that logs the heartbeat.
    EXPECT_EQ(task.ticks(), 60u);
    EXPECT_EQ(journal->size(), 58u);
    const auto heartbeat = logging::get_recent_logs().back();
    EXPECT_TRUE(
        heartbeat.ends_with(" INFO zarnowel: Heartbeat: 1 torrents (0 downloading, 0 "
                            "seeding) | Down: 0.00 KB/s, Up: 0.00 KB/s"))
        << heartbeat;
}

}  // namespace
}  // namespace zarnowel::commands
