// The alert thread and the preview resolution that it completes.
#pragma once

#include <chrono>
#include <string>

#include "bt/session_state.hpp"

namespace zarnowel::bt {

// Whether an engine error tells of files gone from where the torrent keeps them (deleted, moved
// away or replaced): the data it holds as downloaded is then to be checked again.
bool files_gone(const lt::error_code& ec);

// Runs until `stopping`: turns alerts into status snapshots, metadata, bitfield updates,
// completions of waiting operations and log events, and flushes changed bitfields.
void run_alert_loop(EngineSession::Impl& s);

// Wakes the alert thread: alerts are queued, or `stopping` was set.
void wake_alert_loop(EngineSession::Impl& s);

// Writes every changed bitfield back to its file.
void flush_bitfields(EngineSession::Impl& s);

// Once the engine has stopped, and the stamps taken while it still wrote were let go: writes the
// bitfield of every torrent that changed or received data in this session, newer than the last
// write to its files (blocks of pieces not yet complete are written after the last flush), and
// stamps the files the engine may have written since they were last stamped. The stamps are
// waited for `patience` at most: the files of a folder that hangs keep their older stamps, and
// the next start hashes their verified pieces again. The next start then takes only files
// written after this, or after a crash, for changed.
void store_last_progress(EngineSession::Impl& s, std::chrono::milliseconds patience);

// Answers the metadata of the magnet link's torrent through `done` once it is known, joining the
// swarm without fetching piece data when no managed torrent has it. Never waits.
void resolve_preview(EngineSession::Impl& s, const std::string& hash, lt::add_torrent_params params,
                     AddDone done);

// Drops a preview of this torrent from the engine before the torrent itself is added. Its
// waiters stay; `settle_previews` moves them on once the add is over.
void supersede_preview(EngineSession::Impl& s, const std::string& hash);

// After this torrent entered or left the session: its waiters get the managed torrent's metadata,
// keep waiting for it, or join the swarm with a preview of their own.
void settle_previews(EngineSession::Impl& s, const std::string& hash);

// Registers a removal with files before the engine is asked for it: `done` is called once the
// engine has deleted them or given up.
void expect_removal(EngineSession::Impl& s, const lt::info_hash_t& hashes, RemoveDone done);

}  // namespace zarnowel::bt
