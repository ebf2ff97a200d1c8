// The adapter's inner types over libtorrent; included only by src/bt/*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bt/dht_cache.hpp"
#include "bt/engine_session.hpp"
#include "bt/removal.hpp"
#include "bt/seed_watch.hpp"
#include "bt/stamps.hpp"
#include "bt/store.hpp"
#include "runtime/folder_jobs.hpp"

namespace zarnowel::bt {

struct TorrentMetaView::Data {
    std::shared_ptr<const lt::torrent_info> info;
    std::optional<std::string> name;
    std::vector<FileEntry> files;                // pad files left out
    std::vector<lt::file_index_t> engine_index;  // our file id -> the engine's file index
    std::vector<std::string> relative_paths;     // per engine file index, below the output folder
    std::uint64_t total = 0;
    std::string hash_hex;
};

std::shared_ptr<const TorrentMetaView::Data> make_meta(
    std::shared_ptr<const lt::torrent_info> info);

struct HeldRestore;

struct TorrentHandle::State {
    TorrentId id = 0;
    std::string hash_hex;
    lt::info_hash_t info_hashes;
    // Set once, before the torrent is in the table, or under `lock` when a held torrent enters
    // the engine (`engine_handle` reads it for callers without the lock).
    lt::torrent_handle handle;

    mutable std::mutex lock;  // guards everything below
    std::shared_ptr<const TorrentMetaView::Data> meta;
    std::filesystem::path output_folder;
    std::vector<std::string> trackers;
    std::optional<std::vector<FileId>> only_files;
    bool paused = false;
    bool removed = false;
    bool full_check = false;         // the bitfield file is (re)written when the check ends
    bool has_bitfield_file = false;  // the flushing task may write it
    bool dirty = false;
    std::vector<bool> have;
    std::uint64_t pieces_checked_this_run = 0;
    std::optional<lt::torrent_status> last;
    // A write the disk refused (no space, read-only, no permission). The engine then only
    // seeds what it has; the torrent is shown in error until the user resumes it.
    std::optional<std::string> write_error;
    // A download of it completed in this session: the engine took it from downloading to
    // finished. A torrent found complete by a check never sets it.
    bool completed_download = false;
    // A selected file found gone from disk when the download finished, or by a read (its folder
    // deleted or moved away, the file replaced). The torrent is shown in error until the user
    // resumes it, which checks its data again.
    std::optional<std::string> missing_file;
    // Resumed by the user while in error: its placement folder is being looked at on a folder
    // thread before its error is cleared. Listed as starting meanwhile.
    bool resuming = false;
    // Held back from the engine until its files have been looked at (or, after they were found
    // out of reach, until the user resumes it); `have` is its stored progress meanwhile.
    std::shared_ptr<HeldRestore> held;
    // Data of it was received in this session, so its files may have been written after its
    // bitfield was last stored.
    bool fetched = false;
    // The file system of the folder it was placed in, when added or last seen there; none when
    // unknown.
    std::optional<PlacedOn> placed_on;
    // Its files' stamps as the program last left them (by engine file index), and the files
    // written since (pieces of them verified), to be stamped again with the next bitfield write.
    std::map<int, FileStamp> file_stamps;
    std::set<int> unstamped;
};

// The torrent's engine handle, for callers that do not hold its lock: a restored torrent gets
// its handle only once its files have been looked at.
inline lt::torrent_handle engine_handle(const TorrentHandle::State& st) {
    std::lock_guard lock(st.lock);
    return st.handle;
}

// A magnet link being resolved for a preview: in the engine but not in our table or store.
struct PreviewEntry {
    lt::torrent_handle handle;
};

// A caller waiting for a magnet link's metadata: how to join the swarm for it, and its completion.
struct MetaWaiter {
    lt::add_torrent_params params;
    AddDone done;
};

// A removal with files waiting for the engine to delete them. Answered as done when the engine
// has not answered by the deadline.
struct PendingRemoval {
    std::chrono::steady_clock::time_point deadline;
    RemoveDone done;
};

// What the threads that look at restored torrents' files reach the session through; `impl` is
// cleared, under `lock`, as the session ends, since such a look may outlast it.
struct RestoreLink {
    std::mutex lock;
    EngineSession::Impl* impl = nullptr;
};

struct EngineSession::Impl {
    std::unique_ptr<lt::session> session;
    std::filesystem::path download_folder;
    EngineSessionSettings settings;
    std::chrono::milliseconds flush_interval{5000};
    std::chrono::milliseconds status_interval{500};
    bool dht_enabled = true;
    Store store;
    // Saved every `dht_cache_interval` when it changed, and when the session ends.
    std::optional<DhtCache> dht_cache;
    std::chrono::minutes dht_cache_interval{5};

    mutable std::shared_mutex table_lock;
    std::map<TorrentId, std::shared_ptr<TorrentHandle::State>> table;

    // Engine handle -> our torrent or preview, for the alert thread.
    std::mutex handles_lock;
    std::unordered_map<lt::torrent_handle, std::shared_ptr<TorrentHandle::State>> by_handle;
    std::unordered_map<lt::torrent_handle, std::shared_ptr<PreviewEntry>> preview_by_handle;

    // Restored torrents handed to the engine and not yet answered (under handles_lock). Each add
    // carries its torrent as the engine's user data, and its answer is found by it: a store may
    // name one torrent twice, and the engine's answers to two adds of it are not the same.
    std::map<const TorrentHandle::State*, std::shared_ptr<TorrentHandle::State>> pending_adds;
    std::condition_variable adds_done;

    // Previews in progress and the callers waiting for metadata, both by info hash. Nobody
    // sleeps on them: the alert thread completes the waiters as the metadata arrives.
    std::mutex previews_lock;
    std::map<std::string, std::shared_ptr<PreviewEntry>> previews;
    std::map<std::string, std::vector<MetaWaiter>> meta_waiters;

    // Removals waiting for the engine.
    std::mutex removals_lock;
    std::multimap<lt::info_hash_t, PendingRemoval> removals;

    // Where restored torrents' files are looked at, and deleted torrents' files and folders
    // removed, one thread per job, so that a folder that hangs holds back only its own torrents.
    std::shared_ptr<RestoreLink> restore_link = std::make_shared<RestoreLink>();
    runtime::FolderJobs surveys{8, std::chrono::milliseconds(1000)};
    // Folders of torrents deleted with their files, given to no add until their removal ended.
    std::shared_ptr<FoldersBeingRemoved> folders_being_removed =
        std::make_shared<FoldersBeingRemoved>();
    // Seeding torrents' files looked at now and then by the alert thread.
    SeedWatch seed_watch;

    // Listener outcome at start.
    std::mutex listen_lock;
    std::condition_variable listen_done;
    std::optional<std::string> listen_error;
    bool listen_ok = false;

    std::atomic<bool> stopping{false};
    // The alert thread sleeps on this until libtorrent queues alerts, its next periodic task
    // is due, or the session ends.
    std::mutex alert_wake_lock;
    std::condition_variable alert_wake;
    bool alerts_queued = false;
    std::thread alert_thread;

    explicit Impl(std::optional<std::filesystem::path> store_folder)
        : store(std::move(store_folder)) {}
};

}  // namespace zarnowel::bt
