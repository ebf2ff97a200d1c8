// The parts of a transfer's detail, as pure functions of the engine's figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bt/engine_session.hpp"
#include "models/records.hpp"

namespace zarnowel::engine {

// The detail's file rows: progress from the per-file figures (or the whole file when the
// transfer is complete), selection from the list of selected ids (none: every file).
std::vector<models::FileInfoItem> detail_files(
    const std::vector<bt::FileEntry>& files, const std::vector<std::uint64_t>& per_file_done,
    double progress, const std::optional<std::vector<bt::FileId>>& selected);

// The completed-piece figure: every piece when complete, the pieces verified this run while
// live, else the share of bytes done, rounded half away from zero.
std::uint64_t pieces_completed(bool complete, const std::optional<bt::LiveFigures>& live,
                               std::uint64_t bytes_done, std::uint64_t bytes_total,
                               std::uint32_t pieces_total);

// The piece map: all set when complete; else each file's verified bytes as one run from its
// first byte.
std::vector<bool> piece_states(bool complete, std::uint32_t pieces_total,
                               std::uint32_t piece_length, const std::vector<bt::FileEntry>& files,
                               const std::vector<std::uint64_t>& per_file_done);

// The summary rows of the swarm: live peers sharing the speeds, up to ten connecting peers and
// the candidate pool; none while the transfer is not live.
std::vector<models::PeerInfoItem> peer_rows(const std::optional<bt::LiveFigures>& live);

// The DHT, PEX and LSD rows, then one row per tracker URL.
std::vector<models::TrackerInfoItem> tracker_rows(bool live, const std::vector<std::string>& urls);

}  // namespace zarnowel::engine
