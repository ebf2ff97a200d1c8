// TorrentEngine: the one service object over the engine session, the settings and the master
// tracker list. Every operation on transfers goes through it. No operation blocks its caller
// while it waits for the network: those that may wait (preview, add, delete) answer through a
// completion, and no lock is held while they wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/settings_store.hpp"
#include "engine/tracker_store.hpp"
#include "models/app_config.hpp"
#include "models/records.hpp"
#include "runtime/result.hpp"

namespace zarnowel::bt {
class EngineSession;
struct TestHooks;
}  // namespace zarnowel::bt

namespace zarnowel::engine {

// Per-torrent start instants of the start-up grace, behind a short-section lock.
struct GraceMap {
    mutable std::shared_mutex lock;
    std::unordered_map<models::TorrentId, std::chrono::steady_clock::time_point> started_at;
};

// The completion of an operation that may wait for the engine: called exactly once, on the
// calling thread when the answer is known at once, otherwise later on the task pool.
template <class T>
using Answer = std::function<void(Result<T>)>;

class TorrentEngine : public std::enable_shared_from_this<TorrentEngine> {
  public:
    // Prepares the data folder, loads "config.json" and "trackers.txt" and starts the engine
    // session with its store. `hooks` is for tests only (listen port, DHT/UPnP/LSD off); the
    // program passes nothing and so always runs with the fixed session settings.
    static Result<std::shared_ptr<TorrentEngine>> create(const std::filesystem::path& data_folder,
                                                         const bt::TestHooks* hooks = nullptr);

    // Settings.
    models::AppConfig get_config() const;
    Result<void> update_config(const models::AppConfig& config);

    // Master tracker list.
    std::vector<std::string> get_trackers() const;
    Result<void> save_trackers(const std::vector<std::string>& trackers);
    Result<std::vector<std::string>> reset_trackers();

    // Listing and totals.
    std::vector<models::TorrentSummary> list_torrents();
    models::GlobalStats get_global_stats();
    // The transfers whose download completed while the program runs (not those found complete
    // by their check at the start or at an add).
    std::vector<models::TorrentId> completed_downloads();

    // Preview and add. A magnet link's preview, and the add of one without a display name, wait
    // for the metadata without a time limit.
    void preview_torrent(const std::string& source, Answer<models::TorrentMetadataPreview> done);
    void add_torrent(const std::string& source, const std::optional<std::string>& output_folder,
                     const std::optional<std::vector<std::uint64_t>>& selected_files,
                     std::optional<bool> start_paused, std::optional<bool> sequential,
                     Answer<models::TorrentId> done);

    // Detail.
    Result<models::TorrentDetail> get_torrent_detail(models::TorrentId id);

    // Control.
    Result<void> pause_torrent(models::TorrentId id);
    Result<void> resume_torrent(models::TorrentId id);
    void delete_torrent(models::TorrentId id, bool delete_files, Answer<void> done);
    Result<void> update_torrent_files(models::TorrentId id,
                                      const std::vector<std::uint64_t>& selected_files);
    Result<void> pause_all();
    Result<void> resume_all();

    // Playback.
    Result<void> play_video(models::TorrentId id, std::uint64_t file_id);

    // The fields, in the order the rest of the engine module reads them.
    std::shared_ptr<bt::EngineSession> session;
    std::shared_ptr<SettingsStore> config;
    std::filesystem::path config_path;
    std::shared_ptr<TrackerStore> trackers;
    std::filesystem::path trackers_path;
    std::shared_ptr<GraceMap> grace_started_at;
};

}  // namespace zarnowel::engine
