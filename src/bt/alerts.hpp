// The alert thread and the preview resolution that it completes.
#pragma once

#include <string>

#include "bt/session_state.hpp"

namespace zarnowel::bt {

// Runs until `stopping`: turns alerts into status snapshots, metadata, bitfield updates,
// completions of waiting operations and log events, and flushes changed bitfields.
void run_alert_loop(EngineSession::Impl& s);

// Wakes the alert thread: alerts are queued, or `stopping` was set.
void wake_alert_loop(EngineSession::Impl& s);

// Writes every changed bitfield back to its file.
void flush_bitfields(EngineSession::Impl& s);

// Waits until the metadata of the magnet link's torrent is known, joining the swarm without
// fetching piece data when no managed torrent has it.
Result<AddOutcome> resolve_preview(EngineSession::Impl& s, const std::string& hash,
                                   lt::add_torrent_params params);

// Drops a preview of this torrent from the engine before the torrent itself is added.
void supersede_preview(EngineSession::Impl& s, const std::string& hash);

}  // namespace zarnowel::bt
