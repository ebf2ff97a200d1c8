/*
 * Builds list rows and totals from the engine session. list_torrents takes one timestamp, gathers
 * each torrent's status, metadata and folder, and passes them to summarize. summarize calls
 * transfer_state, which picks the state text and keeps the shared grace map: a live, unfinished
 * torrent with no speed and nothing fetched shows "initializing" for its first 20 seconds of such
 * idleness. Once all rows are built, grace entries of torrents that are no longer in the session
 * are removed.
 */
#include "engine/listing.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "logging/utf8.hpp"

namespace zarnowel::engine {
namespace {

constexpr auto kGrace = std::chrono::seconds(20);

// The shared lock comes first, so the usual case of no entry never takes the exclusive lock;
// erasing a key that another thread removed in between does nothing.
void drop_entry(GraceMap& grace, models::TorrentId id) {
    {
        std::shared_lock read(grace.lock);
        if (grace.started_at.find(id) == grace.started_at.end()) {
            return;
        }
    }
    std::unique_lock write(grace.lock);
    grace.started_at.erase(id);
}

}  // namespace

std::string format_remaining_time(std::chrono::seconds remaining) {
    // Negative values count as 0; e.g. 3725 gives "1h 2m" with the seconds dropped, 125 gives "2m
    // 5s" and 42 gives "42s".
    auto t = std::max<std::int64_t>(0, remaining.count());
    if (t >= 3600) {
        return std::to_string(t / 3600) + "h " + std::to_string((t % 3600) / 60) + "m";
    }
    if (t >= 60) {
        return std::to_string(t / 60) + "m " + std::to_string(t % 60) + "s";
    }
    return std::to_string(t) + "s";
}

bool has_selected_video(const std::vector<bt::FileEntry>& files,
                        const std::optional<std::vector<bt::FileId>>& selection) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        // File ids are compared with the index; with a selection, unlisted files are skipped, so
        // an empty selection never finds a video.
        if (selection && std::find(selection->begin(), selection->end(), i) == selection->end()) {
            continue;
        }
        if (models::is_video_extension(files[i].display_name)) {
            return true;
        }
    }
    return false;
}

std::string transfer_state(models::TorrentId id, const bt::EngineTorrentStatus& status,
                           double download_speed, GraceMap& grace,
                           std::chrono::steady_clock::time_point now) {
    // Initializing and Error leave the grace entry as it is; Paused drops it, so a resumed torrent
    // starts a new grace.
    switch (status.engine_state) {
        case bt::EngineState::Initializing:
            return "initializing";
        case bt::EngineState::Paused:
            drop_entry(grace, id);
            return "paused";
        case bt::EngineState::Error:
            return "error";
        case bt::EngineState::Live:
            break;
    }
    if (status.is_finished) {
        drop_entry(grace, id);
        return "seeding";
    }
    std::uint64_t fetched = status.live_figures ? status.live_figures->bytes_fetched_this_run : 0;
    // try_emplace keeps the first stamp; e.g. an idle torrent stamped at t reads "initializing" at
    // t+19s and "downloading" from t+20s. Any traffic drops the entry, so a later stall starts a
    // fresh 20 seconds.
    if (download_speed <= 0 && fetched == 0) {
        std::unique_lock write(grace.lock);
        auto [it, inserted] = grace.started_at.try_emplace(id, now);
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
        return age < kGrace ? "initializing" : "downloading";
    }
    drop_entry(grace, id);
    return "downloading";
}

models::TorrentSummary summarize(models::TorrentId id, const bt::EngineTorrentStatus& status,
                                 const SummaryFacts& facts, GraceMap& grace,
                                 std::chrono::steady_clock::time_point now) {
    models::TorrentSummary row;
    const auto& live = status.live_figures;
    // A live state without live figures counts as not live, so its speeds and peers become 0.
    bool is_live = status.engine_state == bt::EngineState::Live && live.has_value();
    row.id = id;
    row.info_hash = facts.info_hash;
    row.name = facts.name.value_or("Unknown");
    // MiB/s to bytes per second; e.g. 1.5 gives 1,572,864.
    row.download_speed = is_live ? live->down_mib_per_s * 1024.0 * 1024.0 : 0.0;
    row.upload_speed = is_live ? live->up_mib_per_s * 1024.0 * 1024.0 : 0.0;
    row.state = transfer_state(id, status, row.download_speed, grace, now);
    // A percentage that is 0 when the total is 0; e.g. 512 of 2,048 bytes gives 25.0.
    row.progress = status.bytes_total == 0 ? 0.0
                                           : static_cast<double>(status.bytes_done) /
                                                 static_cast<double>(status.bytes_total) * 100.0;
    row.progress_bytes = status.bytes_done;
    row.total_bytes = status.bytes_total;
    row.uploaded_bytes = is_live ? live->bytes_uploaded_this_run : status.bytes_uploaded;
    if (is_live && live->remaining_time) {
        row.eta = format_remaining_time(*live->remaining_time);
    }
    row.seeders = is_live ? live->peers_live : 0;
    // The sum is taken in 64 bits.
    row.leechers = is_live ? std::uint64_t{live->peers_queued} + live->peers_connecting : 0;
    row.peers_connected = is_live ? live->peers_live : 0;
    if (row.progress_bytes != 0) {
        row.ratio =
            static_cast<double>(row.uploaded_bytes) / static_cast<double>(row.progress_bytes);
    } else {
        // Uploads with nothing downloaded show the fixed 999.99 instead of a division by zero;
        // e.g. 3 GiB uploaded against 2 GiB done gives 1.5.
        row.ratio = row.uploaded_bytes != 0 ? 999.99 : 0.0;
    }
    row.save_path = facts.save_path;
    // In the Error state the row always shows this fixed text in place of the engine's error text.
    if (status.engine_state == bt::EngineState::Error) {
        row.error = "Torrent encountered an error";
    } else {
        row.error = status.error_text;
    }
    row.file_count = facts.file_count;
    row.has_video = facts.has_video;
    return row;
}

models::GlobalStats make_global_stats(std::vector<models::TorrentSummary> rows) {
    models::GlobalStats stats;
    for (const auto& row : rows) {
        stats.total_download_speed += row.download_speed;
        stats.total_upload_speed += row.upload_speed;
        // Initializing counts as an active download; paused and error rows count in neither total.
        if (row.state == "downloading" || row.state == "initializing") {
            ++stats.active_downloads;
        } else if (row.state == "seeding") {
            ++stats.active_seeds;
        }
    }
    stats.total_torrents = rows.size();
    stats.torrents = std::move(rows);
    return stats;
}

std::vector<models::TorrentSummary> TorrentEngine::list_torrents() {
    auto pairs = session->collect_session_torrents();
    // One instant for every row, so all grace ages in a pass are measured alike.
    auto now = std::chrono::steady_clock::now();
    std::vector<models::TorrentSummary> rows;
    rows.reserve(pairs.size());
    std::unordered_set<models::TorrentId> ids;
    ids.reserve(pairs.size());
    for (const auto& [id, handle] : pairs) {
        auto status = bt::torrent_status(handle);
        SummaryFacts facts;
        facts.info_hash = handle.info_hash_hex();
        facts.save_path = logging::to_valid_utf8(bt::torrent_output_folder(handle).string());
        // Without metadata the name stays empty and shows as "Unknown", with one file and no
        // video.
        if (auto meta = bt::with_torrent_meta(handle)) {
            facts.name = meta->torrent_name();
            facts.file_count = meta->file_entries().size();
            facts.has_video =
                has_selected_video(meta->file_entries(), bt::selected_file_ids(handle));
        }
        rows.push_back(summarize(id, status, facts, *grace_started_at, now));
        ids.insert(id);
    }
    // The exclusive lock is taken only after the loop, whose summarize calls lock the same map
    // themselves.
    std::unique_lock write(grace_started_at->lock);
    for (auto it = grace_started_at->started_at.begin();
         it != grace_started_at->started_at.end();) {
        if (ids.count(it->first) == 0) {
            it = grace_started_at->started_at.erase(it);
        } else {
            ++it;
        }
    }
    return rows;
}

models::GlobalStats TorrentEngine::get_global_stats() {
    return make_global_stats(list_torrents());
}

std::vector<models::TorrentId> TorrentEngine::completed_downloads() {
    return session->completed_downloads();
}

}  // namespace zarnowel::engine
