// The life of a stored torrent restored at start-up, "held" back from the engine until where it
// was placed and its files have been looked at:
//
//   listed        `prepare_restore` (engine_session.cpp) lists it from its record with its stored
//                 progress. It is held when it has verified pieces to look at, or a known drive to
//                 find it on; otherwise it goes to the engine at once.
//   looking       `survey_restore`: on a folder thread, its placement folder is looked at (gone,
//                 or an empty mount point in place of its drive: out of reach), then the files
//                 holding verified pieces (`survey_files`).
//   out of reach  The placement folder or a file holding verified pieces could not be reached:
//                 held in error with its stored progress kept, nothing created anywhere. Pause is
//                 refused; Resume looks again (back to looking, pieces of files the user removed
//                 then fetched again); a restart starts over.
//   adding        `finish_restore` took up what the look found and the engine was asked to add
//                 it (`HeldRestore::adding`). Pause and Resume meanwhile change only our state.
//   live          The engine answered (`on_added`): `take_up_restore` applies the pause or
//                 resume asked for meanwhile and it is held no more. A refused add leaves it out
//                 of the session, its record kept for the next start.
//
// A held torrent deleted at any point is dropped from the table; its files, when asked for, are
// deleted on a folder thread once the look has ended (src/bt/removal.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "bt/session_state.hpp"
#include "bt/stamps.hpp"

namespace zarnowel::bt {

// A restored torrent not yet handed to the engine: its files are being looked at before its
// stored progress is trusted, or were found out of reach. What it is then added with.
struct HeldRestore {
    lt::add_torrent_params params;
    std::vector<bool> stored_have;
    // When the stored progress was written; none when unknown.
    std::optional<std::chrono::nanoseconds> stored_at;
    // The files' stamps as the program last left them; none when unknown.
    std::optional<TorrentStamps> stamps;
    // Whether there are files to look at (verified pieces): else only its placement folder is
    // looked at, and it is added as prepared.
    bool files_to_look_at = true;
    // Handed to the engine, which has not answered yet; paused as `added_paused` says. The add
    // is asked for under the torrent's lock, in the same hold that sets `adding`.
    bool adding = false;
    bool added_paused = false;
};

// Adds a torrent paused. The engine checks no data of a paused torrent, so one whose data must be
// checked first starts unpaused in a checking-only mode: the engine pauses it itself as the check
// ends, before it announces or asks a peer for anything. Our own paused state holds throughout.
void hold_paused(lt::add_torrent_params& params, bool check_first);

// Looks at a held torrent's placement folder and files on a folder thread, then hands it to the
// engine, or holds it in error when they are out of reach. `folder` is its output folder.
// `drop_gone`: the user resumed it, so pieces of files the user removed are fetched again.
void survey_restore(EngineSession::Impl& s, const std::shared_ptr<TorrentHandle::State>& state,
                    const std::filesystem::path& folder, bool drop_gone);

// Once the engine has added it: the pause or resume asked for while it was being added is
// applied. Its lock is held.
void take_up_restore(const TorrentHandle::State& st, const HeldRestore& held,
                     const lt::torrent_handle& h);

// A held torrent as stored: its state, and its progress from its stored bitfield. Its lock is
// held.
EngineTorrentStatus held_status(const TorrentHandle::State& st, StatusDetail detail);

}  // namespace zarnowel::bt
