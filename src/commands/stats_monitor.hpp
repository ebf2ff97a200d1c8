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
    // Transfers already announced as finished.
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

// The decisions of tick number `tick` (the first is 1) over that tick's statistics and settings.
// Updates the collections as the decisions are taken.
TickActions plan_stats_tick(std::uint64_t tick, const models::GlobalStats& stats,
                            const models::AppConfig& config, StatsCollections& collections);

// The clock the task's timer reads and sleeps on.
class TickClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~TickClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point deadline) = 0;
};

// The monotonic clock of the system.
TickClock& steady_tick_clock();

// A periodic timer whose first tick completes at once. Ticks are never skipped: when the caller
// was busy past one or more deadlines, the ticks that fell due complete one after another without
// waiting until the timer has caught up.
class IntervalTimer {
  public:
    IntervalTimer(TickClock& clock, std::chrono::steady_clock::duration period);

    // Waits until the next tick is due.
    void next_tick();

  private:
    TickClock& clock_;
    std::chrono::steady_clock::duration period_;
    TickClock::time_point deadline_;
};

// The task's loop body, one tick per call.
class StatsTask {
  public:
    StatsTask(std::shared_ptr<Host> host, std::shared_ptr<EngineAccess> engine,
              StatsCollections collections, TickClock& clock);

    // Waits for the next tick, then emits, logs, pauses and notifies as the tick decides.
    void run_tick();

    std::uint64_t ticks() const { return tick_; }

  private:
    std::shared_ptr<Host> host_;
    std::shared_ptr<EngineAccess> engine_;
    StatsCollections collections_;
    IntervalTimer timer_;
    std::uint64_t tick_ = 0;
};

// The statistics task: ticks once a second for the life of the process and never returns.
[[noreturn]] void stats_monitor(std::shared_ptr<Host> host,
                                std::shared_ptr<engine::TorrentEngine> engine,
                                StatsCollections collections);

}  // namespace zarnowel::commands
