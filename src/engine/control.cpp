// Pause, resume, delete and file selection of transfers.
#include <mutex>
#include <set>

#include "bt/engine_session.hpp"
#include "engine/folder_removal.hpp"
#include "engine/lookup.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"

namespace zarnowel::engine {
namespace {

// Builds the error answered when an id has no transfer in the session; pause, resume and file
// selection all use it before changing any state.
Error not_found(models::TorrentId id) {
    return Error{"Torrent ID " + std::to_string(id) + " not found"};
}

// Takes the grace map's write lock, so the map is never erased while another thread reads or
// stamps it.
void drop_grace(GraceMap& grace, models::TorrentId id) {
    std::unique_lock write(grace.lock);
    grace.started_at.erase(id);
}

// insert_or_assign overwrites any earlier stamp, so resuming again restarts the grace. `at` lets
// resume_all give every transfer one shared instant; without it the stamp is the current time.
void stamp_grace(GraceMap& grace, models::TorrentId id,
                 std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) {
    std::unique_lock write(grace.lock);
    grace.started_at.insert_or_assign(id, at.value_or(std::chrono::steady_clock::now()));
}

}  // namespace

std::optional<bt::TorrentHandle> find_session_torrent(const bt::EngineSession& session,
                                                      models::TorrentId id) {
    return session.find_torrent(id);
}

// Answers nothing for an id not in the session; otherwise the output folder the engine reports for
// that handle.
std::optional<std::filesystem::path> folder_of_torrent_id(const bt::EngineSession& session,
                                                          models::TorrentId id) {
    auto handle = session.find_torrent(id);
    if (!handle) {
        return std::nullopt;
    }
    return bt::torrent_output_folder(*handle);
}

Result<void> TorrentEngine::pause_torrent(models::TorrentId id) {
    // The lookup comes first, so an unknown id leaves the grace map untouched.
    auto handle = find_session_torrent(*session, id);
    if (!handle) {
        return not_found(id);
    }
    // The stamp is dropped before pausing, so a paused transfer is never left with a running
    // grace.
    drop_grace(*grace_started_at, id);
    return session->pause_in_session(*handle);
}

Result<void> TorrentEngine::resume_torrent(models::TorrentId id) {
    auto handle = find_session_torrent(*session, id);
    if (!handle) {
        return not_found(id);
    }
    // The stamp is taken before the session resumes the transfer.
    stamp_grace(*grace_started_at, id);
    return session->resume_in_session(*handle);
}

Result<void> TorrentEngine::pause_all() {
    {
        // One lock hold clears every stamp, rather than taking the lock once per transfer.
        std::unique_lock write(grace_started_at->lock);
        grace_started_at->started_at.clear();
    }
    // Each torrent is paused in turn; the store is written once when all of them are.
    for (const auto& [id, handle] : session->collect_session_torrents()) {
        (void)session->pause_in_session(handle, bt::EngineSession::StoreWrite::Later);
    }
    // Each pause's own result is discarded and the call always answers success; only this single
    // store write follows the loop.
    session->write_store();
    return {};
}

Result<void> TorrentEngine::resume_all() {
    auto pairs = session->collect_session_torrents();
    // One instant for all, so every resumed transfer's grace starts at the same moment.
    auto now = std::chrono::steady_clock::now();
    for (const auto& [id, handle] : pairs) {
        stamp_grace(*grace_started_at, id, now);
        (void)session->resume_in_session(handle, bt::EngineSession::StoreWrite::Later);
    }
    // As in pause_all, failures of single resumes are ignored.
    session->write_store();
    return {};
}

void TorrentEngine::delete_torrent(models::TorrentId id, bool delete_files, Answer<void> done) {
    // The stamp goes before the removal's outcome is known, so it is dropped even when the removal
    // fails.
    drop_grace(*grace_started_at, id);
    // With its files, the engine removes the transfer's own files and then hands its folder to
    // `dispose_of_folder`, after this has answered; the download folder as it is set now is
    // never removed with it.
    std::vector<std::filesystem::path> download_folders = {config->get().download_dir};
    session->remove_from_session(
        id, delete_files,
        [id, delete_files, done = std::move(done)](Result<void> removed) {
            // A failed removal is passed on unchanged and is not logged.
            if (!removed) {
                done(std::move(removed));
                return;
            }
            logging::log_info(logging::TARGET_ENGINE,
                              "Deleted torrent ID " + std::to_string(id) +
                                  " (delete_files=" + (delete_files ? "true" : "false") + ")");
            done({});
        },
        [download_folders = std::move(download_folders)](
            const std::filesystem::path& folder, const std::vector<bt::TorrentFolder>& others) {
            dispose_of_folder(folder, others, download_folders);
        });
}

Result<void> TorrentEngine::update_torrent_files(models::TorrentId id,
                                                 const std::vector<std::uint64_t>& selected_files) {
    auto handle = find_session_torrent(*session, id);
    if (!handle) {
        return not_found(id);
    }
    // The set drops duplicate ids and orders them before the session sees them.
    std::set<bt::FileId> selection(selected_files.begin(), selected_files.end());
    auto changed = session->change_selected_files(*handle, selection);
    if (!changed) {
        // A failed change returns before anything is persisted or logged.
        return changed;
    }
    // The entry is persisted only after the session accepted the new selection.
    session->persist_torrent_entry(*handle);
    logging::log_info(logging::TARGET_ENGINE,
                      "Updated file selection in-place for torrent ID " + std::to_string(id));
    return {};
}

}  // namespace zarnowel::engine
