// The engine session: start-up, restore from the store, adds and the per-torrent operations.
#include "bt/engine_session.hpp"

#include <algorithm>
#include <climits>
#include <future>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "bt/alerts.hpp"
#include "bt/disk/disk_io.hpp"
#include "bt/held_torrent.hpp"
#include "bt/output_folder.hpp"
#include "bt/session_state.hpp"
#include "bt/stamps.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/file_io.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::bt {
namespace {

using State = TorrentHandle::State;

constexpr std::string_view kTarget = logging::TARGET_LIBTORRENT;
// How long the end of the session waits for the last stamps of the files it wrote.
constexpr auto kLastStampPatience = std::chrono::seconds(5);

std::string endpoint_text(const std::string& address, std::uint16_t port) {
    if (address.find(':') != std::string::npos) {
        return "[" + address + "]:" + std::to_string(port);
    }
    return address + ":" + std::to_string(port);
}

std::vector<lt::download_priority_t> file_priorities(
    const TorrentMetaView::Data& meta, const std::optional<std::vector<FileId>>& only) {
    const auto& fs = meta.info->files();
    std::vector<lt::download_priority_t> prios(static_cast<std::size_t>(fs.num_files()),
                                               only ? lt::dont_download : lt::default_priority);
    if (only) {
        for (FileId id : *only) {
            if (id < meta.engine_index.size()) {
                prios[static_cast<std::size_t>(static_cast<int>(meta.engine_index[id]))] =
                    lt::default_priority;
            }
        }
    }
    return prios;
}

void apply_meta_params(lt::add_torrent_params& params, const TorrentMetaView::Data& meta,
                       const std::optional<std::vector<FileId>>& only) {
    const auto& fs = meta.info->files();
    for (lt::file_index_t i : fs.file_range()) {
        const auto& rel = meta.relative_paths[static_cast<std::size_t>(static_cast<int>(i))];
        if (rel != fs.file_path(i)) {
            params.renamed_files[i] = rel;
        }
    }
    params.file_priorities = file_priorities(meta, only);
}

// A magnet link's selection, applied by the engine as soon as the metadata arrives; the alert
// thread then maps it exactly (pad files have no id of ours).
void select_before_metadata(lt::add_torrent_params& params,
                            const std::optional<std::vector<FileId>>& only) {
    if (!only) {
        return;
    }
    params.flags |= lt::torrent_flags::default_dont_download;
    for (FileId id : *only) {
        if (id >= params.file_priorities.size()) {
            params.file_priorities.resize(id + 1, lt::dont_download);
        }
        params.file_priorities[id] = lt::default_priority;
    }
}

std::vector<std::string> merge_trackers(const std::vector<std::string>& own,
                                        const std::vector<std::string>& extra,
                                        const std::set<std::string>& engine) {
    std::vector<std::string> merged;
    std::set<std::string> seen;
    auto add = [&](const std::string& url) {
        // Only texts that carry a scheme can be announced to.
        if (url.find("://") == std::string::npos) {
            return;
        }
        if (seen.insert(url).second) {
            merged.push_back(url);
        }
    };
    for (const auto& url : own) {
        add(url);
    }
    for (const auto& url : extra) {
        add(url);
    }
    for (const auto& url : engine) {
        add(url);
    }
    return merged;
}

StoreRecord record_of(const State& st) {
    StoreRecord record;
    record.info_hash = st.hash_hex;
    record.trackers = st.trackers;
    record.output_folder = st.output_folder.string();
    record.only_files = st.only_files;
    record.is_paused = st.paused;
    return record;
}

lt::settings_pack make_pack(const EngineSessionSettings& s, const TestHooks* hooks) {
    lt::settings_pack pack;
    std::string address = hooks ? hooks->listen_address : s.listen.listen_address;
    std::uint16_t port = hooks ? hooks->listen_port : s.listen.listen_port;
    pack.set_str(lt::settings_pack::listen_interfaces, endpoint_text(address, port));
    pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, s.listen.tcp);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, s.listen.tcp);
    // uTP is accepted from peers that dial us, but with TCP on we dial over TCP only: a uTP
    // attempt to a TCP-only peer stalls for the seconds of its connect timeout, and uTP moves
    // data far slower than TCP on fast links.
    pack.set_bool(lt::settings_pack::enable_incoming_utp, s.listen.utp);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, s.listen.utp && !s.listen.tcp);
    pack.set_int(lt::settings_pack::listen_queue_size, s.listen.incoming_check_limit);
    pack.set_bool(lt::settings_pack::enable_upnp,
                  hooks ? hooks->enable_upnp : s.listen.port_forwarding);
    pack.set_bool(lt::settings_pack::enable_natpmp, hooks ? hooks->enable_natpmp : false);
    pack.set_bool(lt::settings_pack::enable_lsd, hooks ? hooks->enable_lsd : true);
    pack.set_bool(lt::settings_pack::enable_dht, hooks ? hooks->enable_dht : true);
    if (hooks) {
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    }
    if (s.listen.advertised_port && !hooks) {
        pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
    }
    if (!s.bootstrap_nodes.empty()) {
        std::string nodes;
        for (const auto& node : s.bootstrap_nodes) {
            if (!nodes.empty()) {
                nodes += ",";
            }
            nodes += node.host + ":" + std::to_string(node.port);
        }
        pack.set_str(lt::settings_pack::dht_bootstrap_nodes, nodes);
    }
    pack.set_int(lt::settings_pack::active_checking, s.parallel_init_limit);
    pack.set_int(lt::settings_pack::connections_limit, std::max(200, s.live_peer_limit));
    pack.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(s.download_rate_limit));
    pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(s.upload_rate_limit));
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(
                     lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::storage | lt::alert_category::piece_progress |
                     lt::alert_category::port_mapping | lt::alert_category::performance_warning)));
    pack.set_int(lt::settings_pack::alert_queue_size, 100000);
    // Every torrent carries the whole master list of trackers. With this on, the engine moves
    // each udp:// tracker ahead of a tracker of the same host standing before it as it creates
    // a torrent, parsing the URL of every tracker before it for each one: with the built-in list
    // about ten thousand URL parses per torrent, two thirds of the engine's work when a thousand
    // stored torrents are restored. The trackers of one tier are in the engine's own order
    // anyway: it sorts them by tier, which need not keep the order they were given in.
    pack.set_bool(lt::settings_pack::prefer_udp_trackers, false);
    // Throughput: the disk layer gets room to queue writes, peers get deep request queues.
    pack.set_int(lt::settings_pack::aio_threads, 4);
    pack.set_int(lt::settings_pack::hashing_threads, 4);
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 64 * 1024 * 1024);
    pack.set_int(lt::settings_pack::max_out_request_queue, 5000);
    pack.set_int(lt::settings_pack::recv_socket_buffer_size, 4 * 1024 * 1024);
    pack.set_int(lt::settings_pack::max_peer_recv_buffer_size, 8 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark, 8 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_low_watermark, 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
    return pack;
}

std::optional<std::string> hash_key_hex(const lt::info_hash_t& ih) {
    if (ih.has_v1()) {
        return lt::aux::to_hex(ih.v1);
    }
    if (ih.has_v2()) {
        return lt::aux::to_hex(ih.get_best());
    }
    return std::nullopt;
}

// Whether a managed torrent keeps its files in `folder`: the same path as text, or a folder of the
// same name that is the same folder on disk (a base folder reached through a link); or a torrent
// deleted with its files is still being removed from it. The table lock is held.
bool folder_in_use(const EngineSession::Impl& s, const std::filesystem::path& folder) {
    auto wanted = normal_folder(folder);
    if (folder_being_removed(s, wanted)) {
        return true;
    }
    for (const auto& [id, st] : s.table) {
        std::filesystem::path used;
        {
            std::lock_guard lock(st->lock);
            used = normal_folder(st->output_folder);
        }
        std::error_code ec;
        if (used == wanted || (used.filename() == wanted.filename() &&
                               std::filesystem::equivalent(used, wanted, ec))) {
            return true;
        }
    }
    return false;
}

// The first of `folder`, "`folder` (2)", "`folder` (3)", ... that no managed torrent uses. The
// table lock is held, so that two adds cannot both take the same one.
std::filesystem::path free_folder(const EngineSession::Impl& s,
                                  const std::filesystem::path& folder) {
    auto base = normal_folder(folder);
    auto candidate = base;
    for (std::uint64_t n = 2; folder_in_use(s, candidate); ++n) {
        candidate =
            base.parent_path() / (base.filename().string() + " (" + std::to_string(n) + ")");
    }
    return candidate == base ? folder : candidate;
}

// What a restore or an add hands to the engine.
struct Prepared {
    lt::add_torrent_params params;
    std::shared_ptr<State> state;
    std::optional<std::string> metainfo;  // bytes to store
};

}  // namespace

int engine_rate_limit(std::optional<std::uint64_t> bytes_per_second) {
    if (!bytes_per_second || *bytes_per_second == 0) {
        return 0;
    }
    return static_cast<int>(
        std::min<std::uint64_t>(*bytes_per_second, static_cast<std::uint64_t>(INT_MAX)));
}

EngineSessionSettings default_session_settings() {
    return EngineSessionSettings{};
}
ListenSettings default_listen_settings() {
    return ListenSettings{};
}

EngineSession::EngineSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineSession::~EngineSession() {
    // Looks at files still running end without reaching the session: stamps they took while the
    // engine still wrote would stand for files it wrote after them.
    {
        std::lock_guard link(impl_->restore_link->lock);
        impl_->restore_link->impl = nullptr;
    }
    impl_->stopping = true;
    wake_alert_loop(*impl_);
    if (impl_->alert_thread.joinable()) {
        impl_->alert_thread.join();
    }
    if (impl_->session) {
        if (impl_->dht_cache) {
            impl_->dht_cache->save_from(*impl_->session);
        }
        lt::session_proxy proxy = impl_->session->abort();
        impl_->session.reset();
    }
    store_last_progress(*impl_, kLastStampPatience);
}

namespace {

// Turns a stored record into the engine's add parameters, with the fast-resume decision.
Result<Prepared> prepare_restore(EngineSession::Impl& impl, TorrentId id, const StoreRecord& rec) {
    if (auto refusal = output_folder_refusal(rec.output_folder)) {
        return Error{"output folder " + logging::quoted(std::string_view(rec.output_folder)) +
                     ": " + *refusal};
    }
    Prepared out;
    auto st = std::make_shared<State>();
    st->id = id;
    st->hash_hex = rec.info_hash;
    st->output_folder = rec.output_folder;
    st->trackers = rec.trackers;
    st->only_files = rec.only_files;
    st->paused = rec.is_paused;
    auto stamps = impl.store.read_stamps(rec.info_hash);
    if (stamps) {
        st->placed_on = stamps->placed_on;
        st->file_stamps = stamps->files;
    }
    auto& params = out.params;
    params.save_path = rec.output_folder;
    params.trackers = merge_trackers(rec.trackers, {}, impl.settings.engine_trackers);
    params.max_connections = impl.settings.live_peer_limit;
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    // A store naming one torrent twice restores it once: the engine refuses the second record.
    params.flags |= lt::torrent_flags::duplicate_is_error;
    auto bytes = impl.store.read_metainfo(rec.info_hash);
    if (bytes) {
        lt::error_code ec;
        auto info =
            std::make_shared<lt::torrent_info>(lt::span<const char>(*bytes), ec, lt::from_span);
        if (ec) {
            return Error{"error decoding torrent"};
        }
        st->meta = make_meta(info);
        st->info_hashes = info->info_hashes();
        params.ti = std::const_pointer_cast<lt::torrent_info>(st->meta->info);
        apply_meta_params(params, *st->meta, st->only_files);
        std::size_t pieces = static_cast<std::size_t>(info->num_pieces());
        auto bitfield = impl.store.read_bitfield(rec.info_hash);
        bool resumed = false;
        if (bitfield && impl.settings.fast_resume) {
            if (bitfield->size() != (pieces + 7) / 8) {
                logging::log_warn(kTarget,
                                  "the bitfield loaded isn't of correct length, ignoring it, will "
                                  "do full check");
            } else {
                resumed = true;
                auto have = unpack_bitfield(*bitfield, pieces);
                st->have = have;
                if (std::find(have.begin(), have.end(), true) != have.end()) {
                    // Trusted only once its files have been looked at; meanwhile it is listed
                    // with this progress and held back from the engine.
                    auto held = std::make_shared<HeldRestore>();
                    held->stored_have = std::move(have);
                    held->stored_at = impl.store.bitfield_time(rec.info_hash);
                    held->stamps = std::move(stamps);
                    st->held = std::move(held);
                } else {
                    // Nothing verified: nothing to look at or to trust.
                    st->has_bitfield_file = true;
                    params.have_pieces.resize(static_cast<int>(pieces), false);
                    params.flags |= lt::torrent_flags::no_verify_files;
                }
            }
        }
        if (!resumed) {
            logging::log_info(kTarget,
                              "Doing initial checksum validation, this might take a while...");
            st->full_check = true;
            st->have.assign(pieces, false);
        }
    } else {
        lt::sha1_hash v1;
        if (!lt::aux::from_hex(rec.info_hash, v1.data())) {
            return Error{"invalid info hash"};
        }
        params.info_hashes = lt::info_hash_t(v1);
        st->info_hashes = params.info_hashes;
        select_before_metadata(params, st->only_files);
        st->full_check = true;
    }
    if (!st->held && st->placed_on) {
        // Nothing verified to look at, but a drive to find it on: held until its placement
        // folder is found where it was placed, so that nothing is fetched beneath an empty
        // mount point.
        auto held = std::make_shared<HeldRestore>();
        held->files_to_look_at = false;
        held->stored_have = st->have;
        st->held = std::move(held);
    }
    if (st->held) {
        st->held->params = std::move(params);
    } else if (rec.is_paused) {
        hold_paused(params, st->meta != nullptr && st->full_check);
    }
    out.state = std::move(st);
    return out;
}

// Adds prepared parameters to the engine and registers the handle for the alert thread.
Result<void> add_to_engine(EngineSession::Impl& impl, Prepared& prepared) {
    std::lock_guard guard(impl.handles_lock);
    lt::error_code ec;
    lt::torrent_handle h = impl.session->add_torrent(std::move(prepared.params), ec);
    if (ec) {
        return Error{ec.message()};
    }
    prepared.state->handle = h;
    impl.by_handle[h] = prepared.state;
    return {};
}

}  // namespace

std::variant<std::shared_ptr<EngineSession>, EngineError> start_engine_session(
    const std::filesystem::path& download_folder, EngineSessionSettings settings,
    const TestHooks* hooks) {
    auto impl = std::make_unique<EngineSession::Impl>(settings.persistence_folder);
    impl->download_folder = download_folder;
    impl->dht_enabled = hooks ? hooks->enable_dht : true;
    if (hooks) {
        impl->flush_interval = hooks->flush_interval;
        impl->status_interval = hooks->status_interval;
        impl->seed_watch.period = hooks->seed_watch_interval;
        impl->seed_watch.before_round = hooks->seed_watch_round;
    }
    auto records = impl->store.open();
    if (!records) {
        return EngineError("error opening session store", records.error());
    }
    lt::session_params params(make_pack(settings, hooks));
    params.disk_io_constructor = disk::make_disk_io;
    if (impl->dht_enabled && (!hooks || hooks->dht_cache)) {
        if (auto file = dht_cache_file()) {
            impl->dht_cache.emplace(*file);
            impl->dht_cache->load_into(params);
        }
    }
    impl->settings = std::move(settings);
    try {
        impl->session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception& e) {
        return EngineError("error starting session", e.what());
    }
    auto& raw = *impl;
    raw.session->set_alert_notify([&raw] { wake_alert_loop(raw); });
    impl->alert_thread = std::thread([&raw] { run_alert_loop(raw); });
    auto session = std::make_shared<EngineSession>(std::move(impl));
    auto& s = session->impl();
    {
        std::unique_lock lock(s.listen_lock);
        s.listen_done.wait_for(lock, std::chrono::seconds(10),
                               [&] { return s.listen_ok || s.listen_error.has_value(); });
        if (!s.listen_ok) {
            std::string address = hooks ? hooks->listen_address : s.settings.listen.listen_address;
            std::uint16_t port = hooks ? hooks->listen_port : s.settings.listen.listen_port;
            return EngineError("error listening on TCP " + endpoint_text(address, port),
                               s.listen_error.value_or("no listener came up"));
        }
    }
    // Reading and decoding the store's files of many torrents: side by side, then add in id
    // order.
    std::vector<std::pair<TorrentId, std::future<Result<Prepared>>>> jobs;
    for (const auto& [id, record] : *records) {
        jobs.emplace_back(id, std::async(std::launch::deferred, [&s, id = id, record = record] {
                              return prepare_restore(s, id, record);
                          }));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    std::vector<std::optional<Result<Prepared>>> results(jobs.size());
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                results[i] = jobs[i].second.get();
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // The engine answers each add with an alert; the alert thread registers the handles.
    // Torrents whose stored progress waits for a look at their files are listed at once and
    // added as each look ends.
    std::vector<std::shared_ptr<State>> restored;
    std::vector<std::shared_ptr<State>> held;
    {
        std::unique_lock guard(s.handles_lock);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            auto& result = *results[i];
            if (!result) {
                logging::log_error(kTarget, "error adding torrent to session: " + result.error());
                continue;
            }
            if (result->state->held) {
                held.push_back(result->state);
                continue;
            }
            result->params.userdata = lt::client_data_t(result->state.get());
            s.pending_adds[result->state.get()] = result->state;
            restored.push_back(result->state);
            s.session->async_add_torrent(std::move(result->params));
        }
        s.adds_done.wait_for(guard, std::chrono::seconds(120),
                             [&] { return s.pending_adds.empty(); });
        s.pending_adds.clear();
    }
    {
        std::lock_guard link(s.restore_link->lock);
        s.restore_link->impl = &s;
    }
    std::unique_lock table(s.table_lock);
    for (const auto& st : restored) {
        if (engine_handle(*st).is_valid()) {
            s.table[st->id] = st;
        }
    }
    for (const auto& st : held) {
        s.table[st->id] = st;
        survey_restore(s, st, st->output_folder, false);
    }
    return session;
}

namespace {

// A new torrent enters the engine, the table and the store, unless the table has it already.
Result<AddOutcome> enter_session(EngineSession::Impl& s, const std::string& hash,
                                 const lt::info_hash_t& hashes, lt::add_torrent_params params,
                                 std::shared_ptr<const TorrentMetaView::Data> meta,
                                 std::optional<std::string> metainfo,
                                 const EngineAddOptions& options);

// The add itself, answered here; a metadata-only add of a magnet link is handed on with `done`
// to wait for the metadata, and answers nothing here.
std::optional<Result<AddOutcome>> add_or_preview(EngineSession::Impl& s,
                                                 const TorrentSource& source,
                                                 const EngineAddOptions& options, AddDone& done) {
    lt::add_torrent_params params;
    std::shared_ptr<const TorrentMetaView::Data> meta;
    std::optional<std::string> metainfo;
    if (auto* file = std::get_if<TorrentSource::FileBytes>(&source.value)) {
        lt::error_code ec;
        auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(file->bytes), ec,
                                                       lt::from_span);
        if (ec) {
            return EngineError("error decoding torrent", ec.message()).to_error();
        }
        meta = make_meta(info);
        params.ti = std::const_pointer_cast<lt::torrent_info>(meta->info);
        metainfo = file->bytes;
    } else {
        const auto& uri = std::get<TorrentSource::Magnet>(source.value).uri;
        lt::error_code ec;
        params = lt::parse_magnet_uri(uri, ec);
        // A readable link without any info hash is answered like one without a v1 hash.
        if (ec && ec != lt::errors::missing_info_hash_in_uri) {
            return EngineError("provided path is not a valid magnet URL", ec.message()).to_error();
        }
        if (ec || !params.info_hashes.has_v1()) {
            return EngineError("magnet link didn't contain a BTv1 infohash").to_error();
        }
    }
    lt::info_hash_t hashes = meta ? meta->info->info_hashes() : params.info_hashes;
    std::string hash = *hash_key_hex(hashes);

    if (options.metadata_only) {
        if (meta) {
            return AddOutcome{PreviewOnly{TorrentMetaView(meta), hash}};
        }
        auto trackers =
            merge_trackers(params.trackers, options.extra_trackers, s.settings.engine_trackers);
        if (!s.dht_enabled && trackers.empty() && params.peers.empty()) {
            return EngineError(
                       "no known way to resolve peers (no DHT, no trackers, no initial_peers)")
                .to_error();
        }
        params.trackers = trackers;
        params.tracker_tiers.clear();
        resolve_preview(s, hash, std::move(params), std::move(done));
        return std::nullopt;
    }

    {
        std::shared_lock table(s.table_lock);
        for (const auto& [id, st] : s.table) {
            if (st->hash_hex == hash) {
                return AddOutcome{ExistingTorrent{id, TorrentHandle(st)}};
            }
        }
    }
    if (meta && options.file_selection) {
        for (FileId id : *options.file_selection) {
            if (id >= meta->files.size()) {
                return Error{"only_files contains invalid value " + std::to_string(id)};
            }
        }
    }
    supersede_preview(s, hash);
    auto outcome = enter_session(s, hash, hashes, std::move(params), std::move(meta),
                                 std::move(metainfo), options);
    settle_previews(s, hash);
    return outcome;
}

Result<AddOutcome> enter_session(EngineSession::Impl& s, const std::string& hash,
                                 const lt::info_hash_t& hashes, lt::add_torrent_params params,
                                 std::shared_ptr<const TorrentMetaView::Data> meta,
                                 std::optional<std::string> metainfo,
                                 const EngineAddOptions& options) {
    auto st = std::make_shared<State>();
    st->hash_hex = hash;
    st->info_hashes = hashes;
    st->meta = meta;
    st->output_folder =
        options.target_folder ? std::filesystem::path(*options.target_folder) : s.download_folder;
    std::vector<std::string> own = params.trackers;
    if (meta) {
        for (const auto& entry : meta->info->trackers()) {
            own.push_back(entry.url);
        }
    }
    st->trackers = merge_trackers(own, options.extra_trackers, s.settings.engine_trackers);
    if (options.file_selection) {
        std::vector<FileId> only(options.file_selection->begin(), options.file_selection->end());
        std::sort(only.begin(), only.end());
        only.erase(std::unique(only.begin(), only.end()), only.end());
        st->only_files = std::move(only);
    }
    st->paused = options.start_paused;
    st->full_check = true;
    if (meta) {
        st->have.assign(static_cast<std::size_t>(meta->info->num_pieces()), false);
    }

    params.save_path = st->output_folder.string();
    params.trackers = st->trackers;
    params.tracker_tiers.clear();
    params.max_connections = s.settings.live_peer_limit;
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    if (options.start_paused) {
        hold_paused(params, meta != nullptr);
    }
    if (options.sequential) {
        params.flags |= lt::torrent_flags::sequential_download;
    }
    if (meta) {
        apply_meta_params(params, *meta, st->only_files);
    } else {
        select_before_metadata(params, st->only_files);
    }
    logging::log_info(kTarget, "Doing initial checksum validation, this might take a while...");

    // Told apart later from an empty mount point in its place.
    st->placed_on = placement_of(st->output_folder);
    Prepared prepared{std::move(params), st, metainfo};
    // The id is taken and the engine add happens under the table lock, so that two adds of the
    // same torrent cannot both pass the duplicate test above and ids stay dense.
    std::unique_lock table(s.table_lock);
    for (const auto& [id, existing] : s.table) {
        if (existing->hash_hex == hash) {
            return AddOutcome{ExistingTorrent{id, TorrentHandle(existing)}};
        }
    }
    if (options.separate_folder) {
        auto folder = free_folder(s, st->output_folder);
        if (folder != st->output_folder) {
            if (const int error = runtime::create_folders(folder)) {
                std::string text = "Failed to create download target directory " +
                                   logging::quoted(folder) + ": " + runtime::os_error_text(error);
                logging::log_error(logging::TARGET_ENGINE, text);
                return Error{text};
            }
            st->output_folder = folder;
            prepared.params.save_path = folder.string();
        }
    }
    if (metainfo) {
        s.store.write_metainfo(hash, *metainfo);
    }
    auto id = s.store.insert_new(record_of(*st));
    if (!id) {
        return EngineError("error starting torrent", id.error()).to_error();
    }
    st->id = *id;
    s.store.write_stamps(hash, TorrentStamps{st->placed_on, {}});
    auto added = add_to_engine(s, prepared);
    if (!added) {
        (void)s.store.erase(*id);
        return EngineError("error starting torrent", added.error()).to_error();
    }
    s.table[*id] = st;
    return AddOutcome{NewTorrent{*id, TorrentHandle(st)}};
}

}  // namespace

void EngineSession::add_to_session(const TorrentSource& source, const EngineAddOptions& options,
                                   AddDone done) {
    if (auto outcome = add_or_preview(*impl_, source, options, done)) {
        done(std::move(*outcome));
    }
}

std::vector<std::pair<TorrentId, TorrentHandle>> EngineSession::collect_session_torrents() const {
    std::shared_lock table(impl_->table_lock);
    std::vector<std::pair<TorrentId, TorrentHandle>> out;
    out.reserve(impl_->table.size());
    for (const auto& [id, st] : impl_->table) {
        out.emplace_back(id, TorrentHandle(st));
    }
    return out;
}

std::optional<TorrentHandle> EngineSession::find_torrent(TorrentId id) const {
    std::shared_lock table(impl_->table_lock);
    auto it = impl_->table.find(id);
    if (it == impl_->table.end()) {
        return std::nullopt;
    }
    return TorrentHandle(it->second);
}

std::vector<TorrentId> EngineSession::completed_downloads() const {
    std::shared_lock table(impl_->table_lock);
    std::vector<TorrentId> out;
    for (const auto& [id, st] : impl_->table) {
        std::lock_guard lock(st->lock);
        if (st->completed_download) {
            out.push_back(id);
        }
    }
    return out;
}

namespace {

bool has_error(const State& st) {
    return (st.last && st.last->errc) || st.write_error || st.missing_file;
}

// A piece whose blocks were all written but whose hash then failed to read them back (its folder
// out of reach for a moment) is left unverified by the engine for good: no peer is asked for it
// again and the download never ends. Only a check of the files takes such a piece up again.
bool holds_unverified_pieces(const lt::torrent_handle& handle) {
    auto queue = handle.get_download_queue();
    return std::any_of(queue.begin(), queue.end(), [](const lt::partial_piece_info& p) {
        return p.blocks_in_piece > 0 && p.finished == p.blocks_in_piece;
    });
}

// Writes the torrent's record. Its lock is held. A torrent deleted meanwhile (a command that found
// it just before the delete) writes nothing: its record would come back at the next start.
void persist(EngineSession::Impl& s, const State& st,
             EngineSession::StoreWrite write = EngineSession::StoreWrite::Now) {
    if (st.removed) {
        return;
    }
    auto written = write == EngineSession::StoreWrite::Now ? s.store.put(st.id, record_of(st))
                                                           : s.store.stage(st.id, record_of(st));
    if (!written) {
        logging::log_error(
            kTarget, "error persisting torrent " + std::to_string(st.id) + ": " + written.error());
    }
}

// Clears the error of a torrent whose placement folder was found in reach and starts it again,
// unless the user paused it meanwhile. Its lock is held.
void restart_in_error(EngineSession::Impl& s, State& st) {
    try {
        bool recheck = st.missing_file || (st.last && files_gone(st.last->errc)) ||
                       holds_unverified_pieces(st.handle);
        if (recheck) {
            // Asked while the torrent still holds its error: a torrent taken out of its check
            // by the error would else be taken for one still checking, and the check that then
            // goes on would not look at the files again. Nothing held as downloaded is trusted
            // until the check has seen it on disk. The stored bitfield stays as it is until the
            // check has ended and its outcome is stored: a quit meanwhile must not forget what
            // was verified.
            st.handle.force_recheck();
            std::fill(st.have.begin(), st.have.end(), false);
            st.full_check = true;
        }
        st.handle.clear_error();
        if (st.write_error) {
            st.handle.unset_flags(lt::torrent_flags::upload_mode);
            st.write_error.reset();
        }
        st.missing_file.reset();
        st.last.reset();
        if (!st.paused) {
            // A check that is still running must no longer end in a pause.
            st.handle.unset_flags(lt::torrent_flags::auto_managed |
                                  lt::torrent_flags::stop_when_ready);
            st.handle.resume();
        }
    } catch (const std::exception& e) {
        logging::log_warn(kTarget, std::string("error starting torrent: ") + e.what());
        return;
    }
    st.pieces_checked_this_run = 0;
    persist(s, st);
}

// Looks at the placement folder of a torrent in error that the user resumed, on a thread of that
// folder (it may hang), then starts it again; one that is gone, or an empty mount point in place
// of its drive, keeps the error, and nothing is checked or fetched beneath it. Its lock is held.
void look_then_restart(EngineSession::Impl& s, const std::shared_ptr<State>& state) {
    s.surveys.add(
        state->output_folder.string(), [link = s.restore_link, state, folder = state->output_folder,
                                        placed_on = state->placed_on] {
            auto out_of_reach = placement_out_of_reach(folder, placed_on);
            std::lock_guard guard(link->lock);
            if (!link->impl) {
                return;
            }
            std::lock_guard lock(state->lock);
            if (state->removed || !state->resuming) {
                return;
            }
            state->resuming = false;
            if (out_of_reach) {
                logging::log_error(kTarget, "torrent " + std::to_string(state->id) + ": " +
                                                logging::quoted(placement_folder(folder)) +
                                                " is out of reach (" + *out_of_reach +
                                                "), its stored progress is kept");
                return;
            }
            restart_in_error(*link->impl, *state);
        });
}

}  // namespace

Result<void> EngineSession::pause_in_session(const TorrentHandle& handle, StoreWrite write) {
    auto& st = *handle.state();
    std::unique_lock lock(st.lock);
    if (has_error(st) && !st.resuming) {
        return Error{"can't pause torrent in error state"};
    }
    if (st.paused) {
        return Error{"torrent is already paused"};
    }
    st.paused = true;
    if (st.held) {
        // Added paused once its files have been looked at.
        persist(*impl_, st, write);
        return {};
    }
    try {
        st.handle.unset_flags(lt::torrent_flags::auto_managed);
        st.handle.pause();
    } catch (const std::exception& e) {
        st.paused = false;
        return EngineError("error pausing torrent", e.what()).to_error();
    }
    persist(*impl_, st, write);
    return {};
}

Result<void> EngineSession::resume_in_session(const TorrentHandle& handle, StoreWrite write) {
    auto& st = *handle.state();
    std::unique_lock lock(st.lock);
    if (st.resuming) {
        // Its look is on the way; a pause meanwhile is taken back.
        if (st.paused) {
            st.paused = false;
            persist(*impl_, st, write);
        }
        return {};
    }
    bool errored = has_error(st);
    if (!st.paused && !errored) {
        return Error{"torrent is already live"};
    }
    if (st.held) {
        // Files found out of reach are looked at again; those found gone now are fetched again
        // as long as some of its files are there.
        if (st.missing_file) {
            st.missing_file.reset();
            survey_restore(*impl_, handle.state(), st.output_folder, true);
        }
        st.paused = false;
        st.pieces_checked_this_run = 0;
        persist(*impl_, st, write);
        return {};
    }
    if (errored) {
        // Answered at once: it starts again once its placement folder has been looked at.
        st.resuming = true;
        st.paused = false;
        look_then_restart(*impl_, handle.state());
        return {};
    }
    try {
        // A check that is still running must no longer end in a pause.
        st.handle.unset_flags(lt::torrent_flags::auto_managed | lt::torrent_flags::stop_when_ready);
        st.handle.resume();
    } catch (const std::exception& e) {
        return EngineError("error starting torrent", e.what()).to_error();
    }
    st.paused = false;
    st.pieces_checked_this_run = 0;
    persist(*impl_, st, write);
    return {};
}

void EngineSession::remove_from_session(TorrentId id, bool delete_files, RemoveDone done,
                                        FolderDisposal dispose) {
    auto& s = *impl_;
    std::shared_ptr<State> st;
    std::optional<FolderRemoval> removal;
    {
        std::unique_lock table(s.table_lock);
        auto it = s.table.find(id);
        if (it == s.table.end()) {
            done(Error{"torrent with id " + std::to_string(id) + " did not exist"});
            return;
        }
        st = it->second;
        if (delete_files) {
            auto folder = torrent_output_folder(TorrentHandle(st));
            if (auto refusal = output_folder_refusal(folder)) {
                done(Error{"not deleting the files of torrent with id " + std::to_string(id) +
                           ": output folder " + logging::quoted(folder) + ": " + *refusal});
                return;
            }
        }
        s.table.erase(it);
        if (delete_files) {
            // In the same hold: no add finds the folder free before its removal has ended.
            removal = begin_folder_removal(s, torrent_output_folder(TorrentHandle(st)),
                                           std::move(dispose));
        }
    }
    lt::torrent_handle engine;
    bool held = false;
    bool adding = false;
    {
        std::lock_guard lock(st->lock);
        st->removed = true;
        engine = st->handle;
        held = st->held != nullptr;
        adding = held && st->held->adding;
    }
    (void)s.store.erase(id);
    if (adding) {
        // Its add was asked of the engine before this: the engine has the torrent unless it
        // refused the add, and its answer, still to come, leaves it to this removal. Removed as
        // any other, ahead of whatever is asked of the engine after (an add of it again).
        try {
            engine = s.session->find_torrent(st->info_hashes.get_best());
        } catch (const std::exception&) {
        }
        held = !engine.is_valid();
    }
    if (held) {
        // Never handed to the engine: its files, when asked for, are deleted on its folder's
        // thread once the look at them has ended, since their folder may be the one that hangs
        // or is out of reach.
        if (removal) {
            finish_folder_removal(std::move(*removal), st->meta);
        }
        settle_previews(s, st->hash_hex);
        done({});
        return;
    }
    // With its files, the removal is done once the engine has deleted them; blocks of the
    // torrent still on their way are let go unwritten. Without, it is done at once: those blocks
    // are written in the background, and a torrent added into the same files meanwhile waits
    // for them in the disk layer.
    if (removal) {
        // The engine's own hashes: a magnet link may have named only some of them.
        lt::info_hash_t hashes = st->info_hashes;
        try {
            hashes = engine.info_hashes();
        } catch (const std::exception&) {
        }
        expect_removal(s, hashes,
                       [removal = std::move(*removal), done = std::move(done)](Result<void> out) {
                           if (out) {
                               finish_folder_removal(removal);
                           } else {
                               end_folder_removal(removal);
                           }
                           done(std::move(out));
                       });
    }
    try {
        s.session->remove_torrent(engine,
                                  delete_files ? lt::session::delete_files : lt::remove_flags_t{});
    } catch (const std::exception& e) {
        logging::log_warn(kTarget, std::string("error removing torrent: ") + e.what());
    }
    {
        std::lock_guard guard(s.handles_lock);
        s.by_handle.erase(engine);
    }
    // Previews that waited for this torrent's metadata now join the swarm themselves.
    settle_previews(s, st->hash_hex);
    if (!delete_files) {
        done({});
    }
}

Result<void> EngineSession::change_selected_files(const TorrentHandle& handle,
                                                  const std::set<FileId>& files) {
    auto& st = *handle.state();
    std::unique_lock lock(st.lock);
    if (!st.meta) {
        return Error{"torrent is not resolved"};
    }
    if (st.held || (st.last && (st.last->state == lt::torrent_status::checking_files ||
                                st.last->state == lt::torrent_status::checking_resume_data))) {
        return Error{"can't update initializing torrent"};
    }
    for (FileId id : files) {
        if (id >= st.meta->files.size()) {
            return Error{"only_files contains invalid value " + std::to_string(id)};
        }
    }
    std::vector<FileId> only(files.begin(), files.end());
    try {
        st.handle.prioritize_files(file_priorities(*st.meta, only));
    } catch (const std::exception& e) {
        return EngineError("error updating file selection", e.what()).to_error();
    }
    st.only_files = std::move(only);
    return {};
}

void EngineSession::persist_torrent_entry(const TorrentHandle& handle) {
    auto& st = *handle.state();
    std::unique_lock lock(st.lock);
    persist(*impl_, st);
}

void EngineSession::write_store() {
    auto written = impl_->store.write();
    if (!written) {
        logging::log_error(kTarget, "error persisting torrents: " + written.error());
    }
}

void EngineSession::set_download_limit_bps(std::optional<std::uint64_t> bytes_per_second) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(bytes_per_second));
    impl_->session->apply_settings(std::move(pack));
}

void EngineSession::set_upload_limit_bps(std::optional<std::uint64_t> bytes_per_second) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(bytes_per_second));
    impl_->session->apply_settings(std::move(pack));
}

std::vector<bool> EngineSession::piece_bitfield(const TorrentHandle& handle) const {
    auto& st = *handle.state();
    std::unique_lock lock(st.lock);
    return st.have;
}

std::vector<EnginePeer> EngineSession::peer_list(const TorrentHandle& handle) const {
    std::vector<EnginePeer> out;
    std::vector<lt::peer_info> peers;
    try {
        engine_handle(*handle.state()).get_peer_info(peers);
    } catch (const std::exception&) {
        return out;
    }
    for (const auto& p : peers) {
        EnginePeer peer;
        std::ostringstream address;
        address << p.ip;
        peer.address = address.str();
        peer.client = p.client;
        peer.down_bytes_per_s = p.payload_down_speed;
        peer.up_bytes_per_s = p.payload_up_speed;
        peer.progress = p.progress;
        peer.connecting =
            static_cast<bool>(p.flags & (lt::peer_info::connecting | lt::peer_info::handshake));
        out.push_back(std::move(peer));
    }
    return out;
}

std::vector<EngineTracker> EngineSession::tracker_list(const TorrentHandle& handle) const {
    std::vector<EngineTracker> out;
    std::vector<lt::announce_entry> trackers;
    try {
        trackers = engine_handle(*handle.state()).trackers();
    } catch (const std::exception&) {
        return out;
    }
    for (const auto& t : trackers) {
        EngineTracker tracker;
        tracker.url = t.url;
        for (const auto& ep : t.endpoints) {
            for (const auto& ih : ep.info_hashes) {
                tracker.working =
                    tracker.working || (ih.start_sent && ih.fails == 0 && !ih.last_error);
                tracker.updating = tracker.updating || ih.updating;
                if (ih.last_error && !tracker.message) {
                    tracker.message = ih.last_error.message();
                }
            }
        }
        out.push_back(std::move(tracker));
    }
    return out;
}

std::uint16_t EngineSession::listen_port() const {
    return impl_->session->listen_port();
}

EngineTorrentStatus torrent_status(const TorrentHandle& handle, StatusDetail detail) {
    auto& st = *handle.state();
    EngineTorrentStatus out;
    std::unique_lock lock(st.lock);
    if (st.held) {
        return held_status(st, detail);
    }
    if (!st.last && !st.removed) {
        auto engine = st.handle;
        lock.unlock();
        std::optional<lt::torrent_status> fresh;
        try {
            fresh = engine.status({});
        } catch (const std::exception&) {
        }
        lock.lock();
        if (fresh && !st.last) {
            st.last = std::move(fresh);
        }
    }
    if (!st.last) {
        out.engine_state = st.paused ? EngineState::Paused : EngineState::Initializing;
        return out;
    }
    const auto& ls = *st.last;
    if (st.resuming) {
        out.engine_state = st.paused ? EngineState::Paused : EngineState::Initializing;
    } else if (ls.errc) {
        out.engine_state = EngineState::Error;
        out.error_text = ls.errc.message();
    } else if (st.write_error) {
        out.engine_state = EngineState::Error;
        out.error_text = *st.write_error;
    } else if (st.missing_file) {
        out.engine_state = EngineState::Error;
        out.error_text = *st.missing_file;
    } else if (st.paused) {
        out.engine_state = EngineState::Paused;
    } else if (ls.state == lt::torrent_status::checking_files ||
               ls.state == lt::torrent_status::checking_resume_data ||
               ls.state == lt::torrent_status::downloading_metadata) {
        out.engine_state = EngineState::Initializing;
    } else {
        out.engine_state = EngineState::Live;
    }
    out.is_finished = ls.is_finished && st.meta != nullptr;
    out.bytes_done = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ls.total_wanted_done));
    out.bytes_total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ls.total_wanted));
    out.bytes_uploaded = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ls.all_time_upload));
    if (out.engine_state == EngineState::Live) {
        LiveFigures live;
        // The engine stops updating the rates of a torrent without connections, so their last
        // figure would stay for good: without a connected peer nothing moves.
        const bool connected = ls.num_peers > 0;
        const int down_rate = connected ? ls.download_payload_rate : 0;
        const int up_rate = connected ? ls.upload_payload_rate : 0;
        live.down_mib_per_s = down_rate / (1024.0 * 1024.0);
        live.up_mib_per_s = up_rate / (1024.0 * 1024.0);
        if (down_rate > 0 && out.bytes_total > out.bytes_done) {
            live.remaining_time = std::chrono::seconds((out.bytes_total - out.bytes_done) /
                                                       static_cast<std::uint64_t>(down_rate));
        }
        live.bytes_fetched_this_run =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, ls.total_payload_download));
        live.bytes_uploaded_this_run =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, ls.total_payload_upload));
        live.pieces_checked_this_run = st.pieces_checked_this_run;
        live.peers_live = static_cast<std::uint32_t>(std::max(0, ls.num_peers));
        live.peers_connecting =
            static_cast<std::uint32_t>(std::max(0, ls.num_connections - ls.num_peers));
        live.peers_queued = static_cast<std::uint32_t>(std::max(0, ls.connect_candidates));
        live.peers_seen = static_cast<std::uint32_t>(std::max(0, ls.list_peers));
        out.live_figures = live;
    }
    if (detail == StatusDetail::WithFiles && st.meta) {
        auto meta = st.meta;
        auto engine = st.handle;
        lock.unlock();
        std::vector<std::int64_t> progress;
        try {
            engine.file_progress(progress, lt::torrent_handle::piece_granularity);
        } catch (const std::exception&) {
        }
        for (auto index : meta->engine_index) {
            auto i = static_cast<std::size_t>(static_cast<int>(index));
            if (i >= progress.size()) {
                break;
            }
            out.per_file_bytes_done.push_back(
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, progress[i])));
        }
    }
    return out;
}

Result<TorrentMetaView> with_torrent_meta(const TorrentHandle& handle) {
    auto& st = *handle.state();
    std::lock_guard lock(st.lock);
    if (!st.meta) {
        return Error{"torrent is not resolved"};
    }
    return TorrentMetaView(st.meta);
}

std::optional<std::vector<FileId>> selected_file_ids(const TorrentHandle& handle) {
    auto& st = *handle.state();
    std::lock_guard lock(st.lock);
    return st.only_files;
}

std::filesystem::path torrent_output_folder(const TorrentHandle& handle) {
    auto& st = *handle.state();
    std::lock_guard lock(st.lock);
    return st.output_folder;
}

std::vector<std::string> torrent_tracker_set(const TorrentHandle& handle) {
    auto& st = *handle.state();
    std::lock_guard lock(st.lock);
    return st.trackers;
}

}  // namespace zarnowel::bt
