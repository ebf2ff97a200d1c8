// Shared helpers for tests with real peers on loopback: temporary folders, child processes,
// a local tracker (opentracker), seeders (aria2c, transmission-cli), torrent creation with
// libtorrent, and an engine started with test hooks. Everything listens on 127.0.0.1 only; run the
// tests inside scripts/in-netns.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"

namespace zarnowel::peers_support {

// A new empty folder under the temporary folder, removed with its content at the end.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A TCP and UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A child process with its output in `log`; terminated (then killed) when destroyed.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                 const std::filesystem::path& working_dir = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
    pid_t pid() const { return pid_; }
    bool running();
    // Waits until the process has a TCP socket listening on `port`, as long as it runs; false when
    // it ended first.
    bool wait_listening(std::uint16_t port);
    // Sends SIGKILL and reaps the process at once.
    void kill_now();

  private:
    pid_t pid_ = -1;
};

// opentracker on 127.0.0.1 with a free port. Debian's build only tracks whitelisted torrents:
// take the announce URL first, make the torrents, then `serve` their info hashes.
class Tracker {
  public:
    explicit Tracker(const std::filesystem::path& workdir);
    std::string announce_url() const;
    std::uint16_t port() const { return port_; }
    void serve(const std::vector<std::string>& info_hashes);

  private:
    std::filesystem::path workdir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

struct FileSpec {
    std::string path;  // inside the torrent, "/"-separated
    std::uint64_t size = 0;
};

struct MadeTorrent {
    std::string name;
    std::filesystem::path torrent_file;  // the .torrent on disk
    std::string bytes;                   // its bencoded content
    std::string info_hash;               // 40 hex digits: the v1 hash, else the truncated v2 hash
    std::filesystem::path data_parent;   // seeders' download folder: content at data_parent/name
    std::vector<FileSpec> files;
    int num_pieces = 0;

    // The folder where a file lies below data_parent (multi-file: under name/).
    std::filesystem::path seeded_file(const FileSpec& file) const;
    // A magnet link with the info hash, a display name and optional peers and trackers.
    std::string magnet(const std::vector<std::uint16_t>& peer_ports = {},
                       const std::vector<std::string>& trackers = {}) const;
};

// V1: piece hashes only. Hybrid: v1 and v2 hashes in one torrent, files aligned to pieces. V2:
// merkle trees only; its store name is the truncated v2 hash.
enum class TorrentFormat { V1, Hybrid, V2 };

// Writes random files under data_parent/name (one file without folder when `files` holds a single
// entry whose path equals `name`), and a torrent of them at torrent_dir/name.torrent, the files in
// the order of `files` (v2 and hybrid torrents sort them by path).
MadeTorrent make_torrent(const std::filesystem::path& data_parent,
                         const std::filesystem::path& torrent_dir, const std::string& name,
                         const std::vector<FileSpec>& files, int piece_size,
                         const std::vector<std::string>& trackers = {},
                         TorrentFormat format = TorrentFormat::V1);

// Seeds a made torrent from its data_parent with aria2c on a free port, optionally uploading at
// most `upload_limit` bytes per second. The constructor waits until aria2c listens: a peer that
// dials it before would be turned down, and the engine dials a peer that refused it again only
// minutes later.
class Aria2Seeder {
  public:
    Aria2Seeder(const MadeTorrent& torrent, const std::filesystem::path& workdir,
                std::optional<std::uint64_t> upload_limit = std::nullopt);
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// Seeds a made torrent from its data_parent with transmission-cli on a free port. It verifies its
// data first and announces only then; the constructor waits until it seeds and listens.
class TransmissionSeeder {
  public:
    TransmissionSeeder(const MadeTorrent& torrent, const std::filesystem::path& workdir);
    std::uint16_t port() const { return port_; }

  private:
    std::filesystem::path log_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// The hooks every test session uses: loopback, a free port, no DHT/UPnP/NAT-PMP/LSD, fast flushes.
const bt::TestHooks& loopback_hooks();

// Writes "config.json" (download_dir = download_dir) and "trackers.txt" (the given lines) into
// data_folder, then creates the engine with `hooks`.
Result<std::shared_ptr<engine::TorrentEngine>> start_engine(
    const std::filesystem::path& data_folder, const std::filesystem::path& download_dir,
    const std::vector<std::string>& trackers = {"http://127.0.0.1:1/announce"},
    const bt::TestHooks& hooks = loopback_hooks());

// Adds through the adapter (no folder naming): the torrent file or magnet into `target`.
Result<bt::TorrentId> add_torrent(engine::TorrentEngine& engine, const std::string& source,
                                  const std::filesystem::path& target,
                                  std::optional<std::vector<bt::FileId>> selection = std::nullopt,
                                  bool paused = false);

// Starts an operation that answers through a completion and waits for the answer; "no answer"
// when none came in time.
template <class T, class Start>
Result<T> wait_answer(Start&& start, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto got = answer->get_future();
    start([answer](Result<T> result) { answer->set_value(std::move(result)); });
    if (got.wait_for(timeout) != std::future_status::ready) {
        return Error{"no answer"};
    }
    return got.get();
}

// The engine's operations that answer through a completion, waited for.
Result<models::TorrentMetadataPreview> preview_now(engine::TorrentEngine& engine,
                                                   const std::string& source);
Result<models::TorrentId> add_now(engine::TorrentEngine& engine, const std::string& source,
                                  const std::optional<std::string>& output_folder,
                                  const std::optional<std::vector<std::uint64_t>>& selected_files,
                                  std::optional<bool> start_paused, std::optional<bool> sequential);
Result<void> delete_now(engine::TorrentEngine& engine, models::TorrentId id, bool delete_files);
Result<bt::AddOutcome> add_to_session_now(bt::EngineSession& session,
                                          const bt::TorrentSource& source,
                                          const bt::EngineAddOptions& options);
Result<void> remove_now(bt::EngineSession& session, bt::TorrentId id, bool delete_files);

// Polls `done` every 100 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The listing row of an id, if listed.
std::optional<models::TorrentSummary> row_of(engine::TorrentEngine& engine, bt::TorrentId id);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// True when a log line captured so far contains `text` (the log is captured for the whole run).
bool log_contains(const std::string& text);

// Sets or unsets an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zarnowel::peers_support
