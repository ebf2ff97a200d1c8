// Lookups of a managed torrent by id over the engine's torrent table.
#pragma once

#include <filesystem>
#include <optional>

#include "bt/engine_session.hpp"
#include "models/records.hpp"

namespace zarnowel::engine {

// A shared handle to the torrent with the id; none when no torrent has it.
std::optional<bt::TorrentHandle> find_session_torrent(const bt::EngineSession& session,
                                                      models::TorrentId id);

// A copy of the output folder of the torrent with the id; none when no torrent has it.
std::optional<std::filesystem::path> folder_of_torrent_id(const bt::EngineSession& session,
                                                          models::TorrentId id);

}  // namespace zarnowel::engine
