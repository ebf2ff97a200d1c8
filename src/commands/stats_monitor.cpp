/*
 * Runs the statistics task. Each tick, StatsTask::run_tick reads the statistics, the completed
 * downloads and the settings through EngineAccess, and plan_stats_tick turns them into a
 * TickActions record. run_tick then emits, logs, pauses and notifies from that record.
 * plan_stats_tick keeps the decisions apart from any host, and it reads and updates the four
 * StatsCollections objects that carry memory between ticks. stats_monitor builds the task and
 * hands it to a repeating timer.
 */
#include "commands/stats_monitor.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "logging/log.hpp"
#include "runtime/tasks.hpp"

namespace zarnowel::commands {
namespace {

using models::TorrentSummary;

// A finished torrent already in state "paused" does not qualify here, so it is neither paused
// again nor recorded in auto_paused_ids.
bool finished_for_pausing(const TorrentSummary& row) {
    return row.state == "seeding" || (row.progress >= 100.0 && row.state != "paused");
}

// Unlike finished_for_pausing, a paused torrent at 100 % still qualifies here.
bool finished_for_notifying(const TorrentSummary& row) {
    return row.state == "seeding" || row.progress >= 100.0;
}

// Only such a row builds up no-peer ticks; any other state clears its count.
bool stalled_download(const TorrentSummary& row) {
    return row.state == "downloading" && row.progress < 100.0;
}

// Fixed-point text with two decimals, independent of the process locale.
std::string two_decimals(double value) {
    std::array<char, 512> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, 2);
    return std::string(buffer.data(), end.ptr);
}

// Speeds are divided by 1024 before printing, so a total_download_speed of 1536 prints as "Down:
// 1.50 KB/s".
std::string heartbeat_line(const models::GlobalStats& stats) {
    return "Heartbeat: " + std::to_string(stats.total_torrents) + " torrents (" +
           std::to_string(stats.active_downloads) + " downloading, " +
           std::to_string(stats.active_seeds) +
           " seeding) | Down: " + two_decimals(stats.total_download_speed / 1024.0) +
           " KB/s, Up: " + two_decimals(stats.total_upload_speed / 1024.0) + " KB/s";
}

std::string auto_pause_line(const TorrentSummary& row) {
    return "Auto-seeding is disabled: auto-pausing newly finished torrent ID " +
           std::to_string(row.id) + " ('" + row.name + "')";
}

Notification finished_notification(const TorrentSummary& row, bool spanish) {
    if (spanish) {
        return {"Descarga Completada",
                "'" + row.name + "' se ha completado y ahora se está compartiendo."};
    }
    return {"Download Finished", "'" + row.name + "' has finished downloading and is now seeding."};
}

Notification no_peers_notification(const TorrentSummary& row, bool spanish) {
    if (spanish) {
        return {
            "Sin Pares Disponibles",
            "'" + row.name + "' no tiene pares conectados actualmente. Buscando en el enjambre..."};
    }
    return {"No Peers Available",
            "'" + row.name + "' has 0 connected peers. Searching for peers in swarm..."};
}

// The map's key is checked, detected by the entry having a `first` member; for the sets, the
// element itself is checked.
template <class Collection>
void forget_absent(Collection& collection, const IdSet& present) {
    std::erase_if(collection, [&present](const auto& entry) {
        if constexpr (requires { entry.first; }) {
            return !present.contains(entry.first);
        } else {
            return !present.contains(entry);
        }
    });
}

}  // namespace

// Copies of the returned value share the same four guarded objects.
StatsCollections StatsCollections::make_empty() {
    return {std::make_shared<Guarded<IdSet>>(), std::make_shared<Guarded<IdSet>>(),
            std::make_shared<Guarded<TickCounts>>(), std::make_shared<Guarded<IdSet>>()};
}

TickActions plan_stats_tick(std::uint64_t tick, const models::GlobalStats& stats,
                            const IdSet& completed_downloads, const models::AppConfig& config,
                            StatsCollections& collections) {
    TickActions actions;
    actions.stats_payload = models::to_json(stats);
    // Ticks 60, 120 and so on log a heartbeat.
    if (tick % HEARTBEAT_EVERY_TICKS == 0) {
        actions.heartbeat = heartbeat_line(stats);
    }
    const bool spanish = config.language == "es";

    // insert's second is false for an id already recorded, so each finished torrent is queued for
    // pausing once. A torrent the user resumes afterwards is not paused again while it stays
    // listed.
    if (!config.auto_start_seeding) {
        std::lock_guard paused_lock(collections.auto_paused_ids->lock);
        auto& paused = collections.auto_paused_ids->value;
        for (const auto& row : stats.torrents) {
            if (finished_for_pausing(row) && paused.insert(row.id).second) {
                actions.auto_pauses.push_back({row.id, auto_pause_line(row)});
            }
        }
    }

    if (config.notify_on_finished) {
        std::lock_guard finished_lock(collections.finish_notified_ids->lock);
        auto& notified = collections.finish_notified_ids->value;
        for (const auto& row : stats.torrents) {
            if (finished_for_notifying(row) && completed_downloads.contains(row.id) &&
                notified.insert(row.id).second) {
                actions.notifications.push_back(finished_notification(row, spanish));
            }
        }
    }

    // Declared in the lock order; destroyed, and so released, in reverse.
    std::unique_lock ticks_lock(collections.no_peer_ticks->lock);
    std::unique_lock no_peer_lock(collections.no_peer_notified_ids->lock);
    std::unique_lock finished_lock(collections.finish_notified_ids->lock);
    std::unique_lock paused_lock(collections.auto_paused_ids->lock);
    auto& ticks = collections.no_peer_ticks->value;
    auto& no_peer_notified = collections.no_peer_notified_ids->value;

    // Any remembered id that is not listed this tick is forgotten, so an id that reappears starts
    // with no count and can be paused or announced again.
    IdSet present;
    for (const auto& row : stats.torrents) {
        present.insert(row.id);
    }
    forget_absent(ticks, present);
    forget_absent(no_peer_notified, present);
    forget_absent(collections.finish_notified_ids->value, present);
    forget_absent(collections.auto_paused_ids->value, present);

    // Example: a download at 40 % with 0 peers counts 1, 2 and so on, and on its 15th consecutive
    // tick it is announced once. A connected peer resets the count to 0 and allows a later
    // announcement.
    for (const auto& row : stats.torrents) {
        if (!stalled_download(row)) {
            ticks.erase(row.id);
            no_peer_notified.erase(row.id);
        } else if (row.peers_connected > 0) {
            ticks[row.id] = 0;
            no_peer_notified.erase(row.id);
        } else if (++ticks[row.id] >= NO_PEER_NOTIFY_TICKS &&
                   no_peer_notified.insert(row.id).second) {
            actions.notifications.push_back(no_peers_notification(row, spanish));
        }
    }
    return actions;
}

StatsTask::StatsTask(std::shared_ptr<Host> host, std::shared_ptr<EngineAccess> engine,
                     StatsCollections collections)
    : host_(std::move(host)), engine_(std::move(engine)), collections_(std::move(collections)) {}

void StatsTask::run_tick() {
    ++tick_;
    const auto stats = engine_->get_global_stats();
    // Taken after the listing: a row listed finished by a completed download is among them.
    const auto completed = engine_->completed_downloads();
    const auto config = engine_->get_config();
    const auto actions = plan_stats_tick(tick_, stats, IdSet(completed.begin(), completed.end()),
                                         config, collections_);

    (void)host_->emit_to_front_end(STATS_EVENT, actions.stats_payload);
    if (actions.heartbeat) {
        logging::log_info(logging::TARGET_ROOT, *actions.heartbeat);
    }
    // A failed pause is ignored, and its id stays in auto_paused_ids, so it is not retried.
    for (const auto& pause : actions.auto_pauses) {
        logging::log_info(logging::TARGET_ROOT, pause.log_line);
        (void)engine_->pause_torrent(pause.id);
    }
    for (const auto& notification : actions.notifications) {
        host_->show_notification(notification.title, notification.body);
    }
}

void stats_monitor(std::shared_ptr<Host> host, std::shared_ptr<engine::TorrentEngine> engine,
                   StatsCollections collections) {
    auto task = std::make_shared<StatsTask>(std::move(host), engine_access(std::move(engine)),
                                            std::move(collections));
    // The lambda's copy of the shared pointer keeps the task, its tick count and its collections
    // alive between runs.
    runtime::run_every(STATS_PERIOD, [task] {
        task->run_tick();
        return true;
    });
}

}  // namespace zarnowel::commands
