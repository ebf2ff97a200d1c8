// The statistics task: once a second it pushes the transfer statistics to the page, writes a
// heartbeat line every 60th tick, pauses newly finished transfers when seeding after completion
// is off, and shows the "download finished" and "no peers" notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/engine_access.hpp"
#include "commands/host.hpp"
#include "models/app_config.hpp"
#include "models/records.hpp"

namespace zarnowel::engine {
class TorrentEngine;
}

namespace zarnowel::commands {

inline constexpr std::chrono::seconds STATS_PERIOD{1};
inline constexpr std::uint64_t HEARTBEAT_EVERY_TICKS = 60;
// Consecutive ticks without a connected peer before a stalled download is announced.
inline constexpr std::uint64_t NO_PEER_NOTIFY_TICKS = 15;

// A value behind its own lock.
template <class T>
struct Guarded {
    std::mutex lock;
    T value;
};

using IdSet = std::unordered_set<models::TorrentId>;
using TickCounts = std::unordered_map<models::TorrentId, std::uint64_t>;

// What the task remembers between ticks; nothing else touches it and nothing of it is kept across
// restarts. When several are locked at once the order is no_peer_ticks, no_peer_notified_ids,
// finish_notified_ids, auto_paused_ids, and they are released in reverse.
struct StatsCollections {
    // Transfers this task has paused because seeding after completion is off.
    std::shared_ptr<Guarded<IdSet>> auto_paused_ids;
    // Transfers already announced as finished. Only a download that completed while the program
    // runs is announced: one that was complete before the start never is.
    std::shared_ptr<Guarded<IdSet>> finish_notified_ids;
    // Per stalled download, the number of consecutive ticks without a connected peer.
    std::shared_ptr<Guarded<TickCounts>> no_peer_ticks;
    // Stalled downloads announced since their count last restarted.
    std::shared_ptr<Guarded<IdSet>> no_peer_notified_ids;

    static StatsCollections make_empty();
};

struct Notification {
    std::string title;
    std::string body;
};

// Everything one tick does, in the order it is done.
struct TickActions {
    struct AutoPause {
        models::TorrentId id = 0;
        std::string log_line;
    };

    // The "torrent://stats" payload.
    std::string stats_payload;
    // The heartbeat line, on every 60th tick.
    std::optional<std::string> heartbeat;
    // Transfers to pause, each logged before its pause.
    std::vector<AutoPause> auto_pauses;
    // Finished notifications first, then no-peers notifications.
    std::vector<Notification> notifications;
};

// The decisions of tick number `tick` (the first is 1) over that tick's statistics, the transfers
// whose download completed while the program runs, and the settings. Updates the collections as
// the decisions are taken.
TickActions plan_stats_tick(std::uint64_t tick, const models::GlobalStats& stats,
                            const IdSet& completed_downloads, const models::AppConfig& config,
                            StatsCollections& collections);

// The work of one tick; the task's timer calls it once a second.
class StatsTask {
  public:
    StatsTask(std::shared_ptr<Host> host, std::shared_ptr<EngineAccess> engine,
              StatsCollections collections);

    // Counts the tick, then emits, logs, pauses and notifies as the tick decides.
    void run_tick();

    std::uint64_t ticks() const { return tick_; }

  private:
    std::shared_ptr<Host> host_;
    std::shared_ptr<EngineAccess> engine_;
    StatsCollections collections_;
    std::uint64_t tick_ = 0;
};

// Starts the statistics task and returns: its first tick runs at once, then one a second for the
// life of the process, on a timer of the task pool; no thread is held between ticks.
void stats_monitor(std::shared_ptr<Host> host, std::shared_ptr<engine::TorrentEngine> engine,
                   StatsCollections collections);

}  // namespace zarnowel::commands
