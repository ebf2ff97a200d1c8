// The rules that turn the engine's view of one torrent into its list row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "models/records.hpp"

namespace zarnowel::engine {

// "{}h {}m", "{}m {}s" or "{}s" of the whole seconds.
std::string format_remaining_time(std::chrono::seconds remaining);

// What the row takes from the torrent's metadata, selection and folder.
struct SummaryFacts {
    std::string info_hash;
    std::optional<std::string> name;  // none: no metadata or no name
    std::string save_path;
    std::uint64_t file_count = 1;
    bool has_video = false;
};

// True when a selected file (every file without a selection) has a video name.
bool has_selected_video(const std::vector<bt::FileEntry>& files,
                        const std::optional<std::vector<bt::FileId>>& selection);

// The state text; stamps or drops the torrent's grace entry as the state rules say.
std::string transfer_state(models::TorrentId id, const bt::EngineTorrentStatus& status,
                           double download_speed, GraceMap& grace,
                           std::chrono::steady_clock::time_point now);

// One row by the summary rules.
models::TorrentSummary summarize(models::TorrentId id, const bt::EngineTorrentStatus& status,
                                 const SummaryFacts& facts, GraceMap& grace,
                                 std::chrono::steady_clock::time_point now);

// Totals over the rows.
models::GlobalStats make_global_stats(std::vector<models::TorrentSummary> rows);

}  // namespace zarnowel::engine
