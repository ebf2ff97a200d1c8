// The engine adapter: the BitTorrent engine session as the rest of the program sees it.
//
// EngineSession owns the libtorrent session, our own torrent ids, the store in "session_data"
// (session.json, <hash>.torrent, <hash>.bitv, <hash>.stamps) and the alert thread. Nothing
// outside src/bt/ sees libtorrent: these headers only use standard types.
//
// Every operation is safe to call from any thread. No operation waits for the network: those
// whose outcome depends on it (a magnet link's metadata, the deletion of files) answer through a
// completion; none of them holds a caller's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace zarnowel::bt {

using TorrentId = std::uint64_t;
using FileId = std::uint64_t;

// An engine failure: an outermost message with the chain of causes below it.
class EngineError {
  public:
    explicit EngineError(std::string message);
    EngineError(std::string message, EngineError cause);
    EngineError(std::string message, std::string cause);

    // The one-line display text: the outermost message only.
    const std::string& display() const { return chain_.front(); }
    // The debug description: every message of the chain, outermost first, joined by ": ".
    std::string debug() const;
    const std::vector<std::string>& chain() const { return chain_; }

    // The error as the program's Result error, carrying the display text.
    Error to_error() const { return Error{display()}; }

  private:
    std::vector<std::string> chain_;
};

// Listener settings of the session.
struct ListenSettings {
    std::string listen_address = "::";  // IP address text
    std::uint16_t listen_port = 0;
    bool tcp = true;
    bool utp = false;
    bool port_forwarding = false;  // UPnP
    std::optional<std::uint16_t> advertised_port;
    int incoming_check_limit = 256;
};

struct BootstrapNode {
    std::string host;
    std::uint16_t port = 0;
};

// Settings handed to start_engine_session.
struct EngineSessionSettings {
    ListenSettings listen;
    std::vector<BootstrapNode> bootstrap_nodes;  // empty: the engine's own list
    std::set<std::string> engine_trackers;       // added to every torrent
    std::optional<std::filesystem::path> persistence_folder;
    bool fast_resume = false;
    int parallel_init_limit = 3;  // torrents checking their data at once
    int live_peer_limit = 128;    // per torrent
    // Byte rates; absent or 0 means unlimited. Rates above the engine's largest finite rate are
    // held at that rate.
    std::optional<std::uint64_t> download_rate_limit;
    std::optional<std::uint64_t> upload_rate_limit;
};

EngineSessionSettings default_session_settings();

// The engine's rate for a byte rate: 0 (unlimited) for none or 0; rates above the engine's
// largest finite rate are held at that rate, never wrapped to a small one or made unlimited.
int engine_rate_limit(std::optional<std::uint64_t> bytes_per_second);
ListenSettings default_listen_settings();

// Test-only overrides: the program never passes them. They keep a session off the real network
// so that several sessions can run side by side on loopback.
struct TestHooks {
    std::string listen_address = "127.0.0.1";
    std::uint16_t listen_port = 0;  // 0: any free port
    bool enable_dht = false;
    bool enable_upnp = false;
    bool enable_natpmp = false;
    bool enable_lsd = false;
    // How often the alert thread writes changed bitfields back; the program uses 5 s.
    std::chrono::milliseconds flush_interval{1000};
    // How often the alert thread asks for the status of every changed torrent; the program uses
    // 500 ms.
    std::chrono::milliseconds status_interval{500};
    // How often each seeding torrent's files are looked at; the program uses 30 s.
    std::chrono::milliseconds seed_watch_interval{30000};
    // Called on the alert thread as each round of those looks begins, before it goes over the
    // torrents: a test holds a round there to choose what it finds.
    std::function<void()> seed_watch_round;
    // The DHT routing-table cache in the user's cache folder (used only with the DHT on); a test
    // that turns it on points XDG_CACHE_HOME at a scratch folder.
    bool dht_cache = false;
};

// Where a torrent comes from: a magnet link or the bytes of a torrent file.
struct TorrentSource {
    struct Magnet {
        std::string uri;
    };
    struct FileBytes {
        std::filesystem::path path;
        std::string bytes;
    };
    std::variant<Magnet, FileBytes> value;
};

// A magnet link, taken as it is.
TorrentSource magnet_source(std::string uri);
// Reads a torrent file whole; fails with "error reading local file {:?}". Parsed only later.
Result<TorrentSource> load_torrent_file(const std::filesystem::path& path);

// One file of a torrent's metadata.
struct FileEntry {
    std::string display_name;  // path components inside the torrent joined by "/"
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // of its first byte in the torrent's byte stream
    bool pad = false;          // an alignment file that holds no user data
};

// A torrent's metadata (a shared, immutable view).
class TorrentMetaView {
  public:
    struct Data;
    explicit TorrentMetaView(std::shared_ptr<const Data> data);

    // The "name" of the info dictionary, invalid UTF-8 replaced by U+FFFD; none when absent.
    const std::optional<std::string>& torrent_name() const;
    // Every file in metadata order, pad files left out; a file's id is its position here.
    const std::vector<FileEntry>& file_entries() const;
    std::vector<std::uint64_t> file_lengths() const;
    std::uint64_t total_size() const;  // sum of the file lengths
    std::uint32_t piece_length() const;
    std::uint32_t num_pieces() const;  // last piece index + 1
    const std::string& info_hash_hex() const;

  private:
    std::shared_ptr<const Data> data_;
};

// A shared reference to a managed torrent. Stays usable after the torrent left the session
// (its queries then answer the last known values).
class TorrentHandle {
  public:
    struct State;
    explicit TorrentHandle(std::shared_ptr<State> state);

    TorrentId id() const;
    // The info hash (v1) as 40 lower-case hexadecimal digits.
    const std::string& info_hash_hex() const;

    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

enum class EngineState { Initializing, Live, Paused, Error };

// Figures only known while the torrent runs.
struct LiveFigures {
    double down_mib_per_s = 0.0;
    double up_mib_per_s = 0.0;
    std::optional<std::chrono::seconds> remaining_time;  // none: no estimate
    std::uint64_t bytes_fetched_this_run = 0;
    std::uint64_t bytes_uploaded_this_run = 0;
    std::uint64_t pieces_checked_this_run = 0;
    std::uint32_t peers_queued = 0;
    std::uint32_t peers_connecting = 0;
    std::uint32_t peers_live = 0;
    std::uint32_t peers_seen = 0;
};

struct EngineTorrentStatus {
    EngineState engine_state = EngineState::Initializing;
    bool is_finished = false;
    std::uint64_t bytes_done = 0;   // of the selected files
    std::uint64_t bytes_total = 0;  // of the selected files
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::string> error_text;
    std::vector<std::uint64_t> per_file_bytes_done;  // filled only with StatusDetail::WithFiles
    std::optional<LiveFigures> live_figures;         // present only in the Live state
};

enum class StatusDetail { Summary, WithFiles };

// A peer the engine is connected to or connecting to.
struct EnginePeer {
    std::string address;  // "ip:port"
    std::string client;
    double down_bytes_per_s = 0.0;
    double up_bytes_per_s = 0.0;
    double progress = 0.0;  // 0 to 1
    bool connecting = false;
};

struct EngineTracker {
    std::string url;
    bool working = false;
    bool updating = false;
    std::optional<std::string> message;  // the last error, if any
};

// Options of add_to_session; the defaults are the engine's.
struct EngineAddOptions {
    bool start_paused = false;
    bool overwrite_existing = false;
    bool metadata_only = false;
    bool sequential = false;
    std::optional<std::vector<FileId>> file_selection;  // absent: every file
    std::optional<std::string> target_folder;           // absent: the session's download folder
    std::vector<std::string> extra_trackers;
    // No two managed torrents share a folder: when another one keeps its files in the target
    // folder, the torrent goes into the first of "<target> (2)", "<target> (3)", ... that none
    // uses, created by the add.
    bool separate_folder = false;
};

struct NewTorrent {
    TorrentId id;
    TorrentHandle handle;
};
struct ExistingTorrent {
    TorrentId id;
    TorrentHandle handle;
};
struct PreviewOnly {
    TorrentMetaView meta;
    std::string info_hash_hex;
};
using AddOutcome = std::variant<NewTorrent, ExistingTorrent, PreviewOnly>;

// Completions of the operations that may wait for the engine. Each is called exactly once: on the
// calling thread when the outcome is known at once, otherwise later on the task pool. The engine
// keeps a completion until then, so it must not own the engine.
using AddDone = std::function<void(Result<AddOutcome>)>;
using RemoveDone = std::function<void(Result<void>)>;

// A managed torrent's id and output folder.
struct TorrentFolder {
    TorrentId id = 0;
    std::filesystem::path folder;
};

// What becomes of the output folder of a torrent deleted with its files, once its own files are
// gone. Called on a thread of that folder's with the other managed torrents' folders as they are
// then; no add is given the folder until it has returned.
using FolderDisposal = std::function<void(const std::filesystem::path& folder,
                                          const std::vector<TorrentFolder>& others)>;

class EngineSession {
  public:
    struct Impl;
    explicit EngineSession(std::unique_ptr<Impl> impl);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Adds a torrent. With metadata_only nothing enters the session or the store: a torrent
    // file is parsed locally; a magnet link joins the swarm without fetching piece data, and
    // `done` is called once the metadata has arrived, however long that takes. Otherwise the
    // torrent is stored and started (unless start_paused) and `done` is called at once.
    void add_to_session(const TorrentSource& source, const EngineAddOptions& options, AddDone done);

    // Snapshot of (id, handle) pairs in the table's order.
    std::vector<std::pair<TorrentId, TorrentHandle>> collect_session_torrents() const;
    std::optional<TorrentHandle> find_torrent(TorrentId id) const;
    // The managed torrents that completed a download since the session started, in table order.
    // One that was complete when restored or added, and found so by its check, is not among them.
    std::vector<TorrentId> completed_downloads() const;

    // When a pause or resume reaches the store on disk: before the call answers, or with the
    // next `write_store`, so that a bulk operation writes the store once for all its torrents.
    enum class StoreWrite { Now, Later };

    // "torrent is already paused", "can't pause torrent in error state".
    Result<void> pause_in_session(const TorrentHandle& handle, StoreWrite write = StoreWrite::Now);
    // "torrent is already live". Never waits on a folder: a torrent in error starts again once
    // its placement folder has been looked at on a thread of that folder (one out of reach keeps
    // its error), and is listed as initializing meanwhile.
    Result<void> resume_in_session(const TorrentHandle& handle, StoreWrite write = StoreWrite::Now);
    // Waits until every change made to the store so far is on disk; failures are logged.
    void write_store();
    // "torrent with id {} did not exist", "torrent deleted, but could not delete files". With
    // delete_files, `done` is called when the engine has deleted the files (or given up), and
    // then, unless it could not reach them, `dispose` is called for the torrent's folder.
    void remove_from_session(TorrentId id, bool delete_files, RemoveDone done,
                             FolderDisposal dispose = nullptr);
    // "torrent is not resolved", "only_files contains invalid value {}",
    // "can't update initializing torrent".
    Result<void> change_selected_files(const TorrentHandle& handle, const std::set<FileId>& files);
    // Rewrites the torrent's record in the store; failures are logged, not answered.
    void persist_torrent_entry(const TorrentHandle& handle);

    // Rates in bytes per second; none or 0: unlimited.
    void set_download_limit_bps(std::optional<std::uint64_t> bytes_per_second);
    void set_upload_limit_bps(std::optional<std::uint64_t> bytes_per_second);

    // Per-torrent download details.
    // One flag per piece: present and verified. Empty without metadata.
    std::vector<bool> piece_bitfield(const TorrentHandle& handle) const;
    std::vector<EnginePeer> peer_list(const TorrentHandle& handle) const;
    std::vector<EngineTracker> tracker_list(const TorrentHandle& handle) const;

    // The TCP port the session listens on.
    std::uint16_t listen_port() const;

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Starts the session: binds the listeners (fails when the TCP port cannot be bound), opens the
// store (fails when session.json cannot be read or parsed) and restores every stored torrent.
// The error's display text is its outermost message; debug() carries the causes.
std::variant<std::shared_ptr<EngineSession>, EngineError> start_engine_session(
    const std::filesystem::path& download_folder, EngineSessionSettings settings,
    const TestHooks* hooks = nullptr);

// Per-torrent queries; they never block on the network.
EngineTorrentStatus torrent_status(const TorrentHandle& handle,
                                   StatusDetail detail = StatusDetail::Summary);
// The metadata; "torrent is not resolved" while a magnet link has none yet.
Result<TorrentMetaView> with_torrent_meta(const TorrentHandle& handle);
// Absent: every file selected.
std::optional<std::vector<FileId>> selected_file_ids(const TorrentHandle& handle);
std::filesystem::path torrent_output_folder(const TorrentHandle& handle);
// The tracker URLs the engine keeps for the torrent, without duplicates.
std::vector<std::string> torrent_tracker_set(const TorrentHandle& handle);

}  // namespace zarnowel::bt
