#include "bt/alerts.hpp"

#include <algorithm>
#include <condition_variable>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/settings_pack.hpp>
#include <mutex>
#include <set>

#include "bt/disk/beneath.hpp"
#include "bt/disk/storage.hpp"
#include "bt/held_torrent.hpp"
#include "bt/seed_watch.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/folder_jobs.hpp"
#include "runtime/tasks.hpp"

namespace zarnowel::bt {
namespace {

using State = TorrentHandle::State;

constexpr std::string_view kTarget = logging::TARGET_LIBTORRENT;
constexpr std::string_view kDhtTarget = "libtorrent::dht";
// How long a removal waits for the engine's answer.
constexpr auto kRemovalPatience = std::chrono::seconds(60);

void log_alert(logging::Level level, std::string_view target, const lt::alert* a) {
    if (logging::log_enabled(level, target)) {
        logging::write_log_event(level, target, a->message());
    }
}

std::shared_ptr<State> managed(EngineSession::Impl& s, const lt::torrent_handle& h) {
    std::lock_guard guard(s.handles_lock);
    auto it = s.by_handle.find(h);
    return it == s.by_handle.end() ? nullptr : it->second;
}

std::shared_ptr<PreviewEntry> preview(EngineSession::Impl& s, const lt::torrent_handle& h) {
    std::lock_guard guard(s.handles_lock);
    auto it = s.preview_by_handle.find(h);
    return it == s.preview_by_handle.end() ? nullptr : it->second;
}

void forget_preview(EngineSession::Impl& s, const lt::torrent_handle& h) {
    std::lock_guard guard(s.handles_lock);
    s.preview_by_handle.erase(h);
}

// Completions that are due, run once no lock is held any more.
using PreviewAnswers = std::vector<std::pair<AddDone, Result<AddOutcome>>>;

void post_answers(PreviewAnswers answers) {
    for (auto& [done, outcome] : answers) {
        runtime::spawn_task([done = std::move(done), outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
        });
    }
}

// Every waiter for `hash` gets `outcome`. previews_lock is held.
void answer_waiters(EngineSession::Impl& s, const std::string& hash,
                    const Result<AddOutcome>& outcome, PreviewAnswers& answers) {
    auto waiting = s.meta_waiters.find(hash);
    if (waiting == s.meta_waiters.end()) {
        return;
    }
    for (auto& waiter : waiting->second) {
        answers.emplace_back(std::move(waiter.done), outcome);
    }
    s.meta_waiters.erase(waiting);
}

// The metadata of the managed torrent with this hash: none when no managed torrent has the hash,
// a null pointer when it has no metadata yet.
std::optional<std::shared_ptr<const TorrentMetaView::Data>> managed_meta(EngineSession::Impl& s,
                                                                         const std::string& hash) {
    std::shared_lock table(s.table_lock);
    for (const auto& [id, st] : s.table) {
        if (st->hash_hex == hash) {
            std::lock_guard st_lock(st->lock);
            return st->meta;
        }
    }
    return std::nullopt;
}

// Decides what the waiters for `hash` wait on: the managed torrent's metadata, a preview in the
// swarm, or a new preview that joins the swarm now. previews_lock is held.
void settle_locked(EngineSession::Impl& s, const std::string& hash, PreviewAnswers& answers) {
    auto waiting = s.meta_waiters.find(hash);
    if (waiting == s.meta_waiters.end() || waiting->second.empty()) {
        return;
    }
    if (auto meta = managed_meta(s, hash)) {
        if (*meta) {
            answer_waiters(s, hash, AddOutcome{PreviewOnly{TorrentMetaView(*meta), hash}}, answers);
        }
        return;
    }
    if (s.previews.count(hash) != 0) {
        return;
    }
    auto entry = std::make_shared<PreviewEntry>();
    lt::add_torrent_params p = waiting->second.front().params;
    p.save_path = (std::filesystem::temp_directory_path() / ("zarnowel-preview-" + hash)).string();
    p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    p.flags |= lt::torrent_flags::upload_mode | lt::torrent_flags::default_dont_download;
    lt::error_code ec;
    {
        std::lock_guard guard(s.handles_lock);
        entry->handle = s.session->add_torrent(std::move(p), ec);
        if (!ec) {
            s.preview_by_handle[entry->handle] = entry;
        }
    }
    if (ec) {
        answer_waiters(s, hash, EngineError("error starting torrent", ec.message()).to_error(),
                       answers);
        return;
    }
    s.previews[hash] = entry;
}

void on_metadata(EngineSession::Impl& s, const lt::torrent_handle& h) {
    std::shared_ptr<const lt::torrent_info> info;
    try {
        info = h.torrent_file();
    } catch (const std::exception&) {
        return;
    }
    if (!info) {
        return;
    }
    if (auto entry = preview(s, h)) {
        auto meta = make_meta(info);
        forget_preview(s, h);
        s.session->remove_torrent(h);
        PreviewAnswers answers;
        {
            std::lock_guard guard(s.previews_lock);
            auto it = s.previews.find(meta->hash_hex);
            if (it != s.previews.end() && it->second == entry) {
                s.previews.erase(it);
            }
            answer_waiters(s, meta->hash_hex,
                           AddOutcome{PreviewOnly{TorrentMetaView(meta), meta->hash_hex}}, answers);
        }
        post_answers(std::move(answers));
        return;
    }
    auto st = managed(s, h);
    if (!st) {
        return;
    }
    auto meta = make_meta(info);
    {
        std::lock_guard lock(st->lock);
        st->meta = meta;
        st->have.assign(static_cast<std::size_t>(info->num_pieces()), false);
        const auto& fs = info->files();
        try {
            for (lt::file_index_t i : fs.file_range()) {
                const auto& rel =
                    meta->relative_paths[static_cast<std::size_t>(static_cast<int>(i))];
                if (rel != fs.file_path(i)) {
                    h.rename_file(i, rel);
                }
            }
            const auto& only = st->only_files;
            std::vector<lt::download_priority_t> prios(
                static_cast<std::size_t>(fs.num_files()),
                only ? lt::dont_download : lt::default_priority);
            if (only) {
                for (FileId id : *only) {
                    if (id < meta->engine_index.size()) {
                        prios[static_cast<std::size_t>(static_cast<int>(meta->engine_index[id]))] =
                            lt::default_priority;
                    }
                }
            }
            h.prioritize_files(prios);
        } catch (const std::exception& e) {
            logging::log_warn(kTarget, std::string("error applying metadata: ") + e.what());
        }
    }
    auto section = info->info_section();
    std::string bytes = "d4:info";
    bytes.append(section.data(), static_cast<std::size_t>(section.size()));
    bytes += "e";
    s.store.write_metainfo(st->hash_hex, bytes);
    settle_previews(s, st->hash_hex);
}

// A failed write leaves the engine in upload mode without an error of its own; keep the error
// so the torrent is listed in error instead of downloading forever without progress.
// A read that finds the files gone is no error to the engine: it goes on listing the torrent as
// seeding while it turns every peer away, and a seed writes nothing that would tell of the loss.
// The torrent goes in error at once, its progress kept; a resume checks its files again.
void on_file_error(EngineSession::Impl& s, const lt::file_error_alert& e) {
    auto st = managed(s, e.handle);
    if (!st) {
        return;
    }
    if (files_gone(e.error)) {
        {
            std::lock_guard lock(st->lock);
            if (st->removed || st->missing_file) {
                return;
            }
            st->missing_file = e.error.message();
        }
        try {
            e.handle.pause();
        } catch (const std::exception&) {
        }
        return;
    }
    bool refused_write = false;
    try {
        refused_write = static_cast<bool>(e.handle.flags() & lt::torrent_flags::upload_mode);
    } catch (const std::exception&) {
        return;
    }
    if (refused_write) {
        std::lock_guard lock(st->lock);
        st->write_error = e.error.message();
    }
}

// Stamps the files written since they were last stamped, on a folder thread (their folder may
// hang), and stores the stamps: they are then what the program last left on disk.
void stamp_written_files(EngineSession::Impl& s, const std::shared_ptr<State>& st) {
    std::vector<std::pair<int, std::filesystem::path>> files;
    std::filesystem::path folder;
    {
        std::lock_guard lock(st->lock);
        if (st->unstamped.empty() || !st->meta || st->removed) {
            return;
        }
        folder = st->output_folder;
        for (int index : st->unstamped) {
            files.emplace_back(index,
                               folder / st->meta->relative_paths[static_cast<std::size_t>(index)]);
        }
        st->unstamped.clear();
    }
    s.surveys.add(folder.string(), [link = s.restore_link, st, files = std::move(files)] {
        std::vector<std::pair<int, std::optional<FileStamp>>> found;
        for (const auto& [index, path] : files) {
            found.emplace_back(index, stamp_file(path));
        }
        std::lock_guard guard(link->lock);
        if (!link->impl) {
            return;
        }
        std::lock_guard lock(st->lock);
        if (st->removed) {
            return;
        }
        for (const auto& [index, stamp] : found) {
            if (stamp) {
                st->file_stamps[index] = *stamp;
            } else {
                st->file_stamps.erase(index);
            }
        }
        link->impl->store.write_stamps(st->hash_hex, TorrentStamps{st->placed_on, st->file_stamps});
    });
}

void on_checked(EngineSession::Impl& s, const lt::torrent_handle& h) {
    auto st = managed(s, h);
    if (!st) {
        return;
    }
    {
        std::lock_guard lock(st->lock);
        if (!st->full_check || !st->meta) {
            return;
        }
    }
    lt::torrent_status status;
    try {
        status = h.status(lt::torrent_handle::query_pieces);
    } catch (const std::exception&) {
        return;
    }
    std::vector<bool> have(static_cast<std::size_t>(status.pieces.size()), false);
    for (std::size_t i = 0; i < have.size(); ++i) {
        have[i] = status.pieces.get_bit(lt::piece_index_t(static_cast<int>(i)));
    }
    {
        std::lock_guard lock(st->lock);
        if (st->removed) {
            return;
        }
        if (have.size() == st->have.size()) {
            for (std::size_t i = 0; i < have.size(); ++i) {
                st->have[i] = st->have[i] || have[i];
            }
        }
        if (!s.store.write_bitfield_fresh(st->hash_hex, pack_bitfield(st->have))) {
            return;
        }
        st->has_bitfield_file = true;
        st->full_check = false;
        st->dirty = false;
        // Every file was read by the check just now.
        const auto& fs = st->meta->info->files();
        for (lt::file_index_t file : fs.file_range()) {
            if (!fs.pad_file_at(file)) {
                st->unstamped.insert(static_cast<int>(file));
            }
        }
    }
    stamp_written_files(s, st);
}

// A download that finished while its files were deleted or replaced holds nothing on disk: the
// torrent goes in error instead of seeding what is not there. True when it did.
bool finished_without_files(State& st, const lt::torrent_handle& h) {
    std::shared_ptr<const TorrentMetaView::Data> meta;
    std::filesystem::path folder;
    std::optional<std::vector<FileId>> only_files;
    {
        std::lock_guard lock(st.lock);
        if (st.removed || !st.meta) {
            return false;
        }
        meta = st.meta;
        folder = st.output_folder;
        only_files = st.only_files;
    }
    auto missing = first_missing_file(*meta, folder, only_files);
    if (!missing) {
        return false;
    }
    if (!missing->gone) {
        // Looked at again by the seed watch.
        logging::log_warn(kTarget,
                          "torrent " + std::to_string(st.id) + " finished; could not look at " +
                              logging::quoted(missing->path) + " (" + missing->reason + ")");
        return false;
    }
    logging::log_error(kTarget, "torrent " + std::to_string(st.id) + " finished without " +
                                    logging::quoted(missing->path) +
                                    " on disk: " + missing->reason);
    {
        std::lock_guard lock(st.lock);
        st.missing_file = missing->reason;
        // Nothing was downloaded that is still there: no finished notification for it.
        st.completed_download = false;
    }
    try {
        h.pause();
    } catch (const std::exception&) {
    }
    return true;
}

void on_piece(EngineSession::Impl& s, const lt::piece_finished_alert* a) {
    auto st = managed(s, a->handle);
    if (!st) {
        return;
    }
    std::lock_guard lock(st->lock);
    auto i = static_cast<std::size_t>(static_cast<int>(a->piece_index));
    if (i < st->have.size() && !st->have[i]) {
        st->have[i] = true;
        st->dirty = true;
    }
    if (st->meta) {
        const auto& fs = st->meta->info->files();
        for (const auto& slice : fs.map_block(a->piece_index, 0, fs.piece_size(a->piece_index))) {
            if (!fs.pad_file_at(slice.file_index)) {
                st->unstamped.insert(static_cast<int>(slice.file_index));
            }
        }
    }
    ++st->pieces_checked_this_run;
}

// Writes the torrent's bitfield when pieces were added since the last write. Never while a full
// check runs: its outcome is stored when it ends.
void flush_bitfield(EngineSession::Impl& s, const std::shared_ptr<State>& st) {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(st->lock);
        if (!st->dirty || !st->has_bitfield_file || st->full_check || st->removed) {
            return;
        }
        bytes = pack_bitfield(st->have);
        st->dirty = false;
    }
    if (s.store.flush_bitfield(st->hash_hex, bytes)) {
        stamp_written_files(s, st);
    }
}

// A finished download is stored as finished when it is reported, not at the next periodic
// write, once its files are known to be on disk. Every piece it counts was written to its files
// before it was hashed.
void on_finished(EngineSession::Impl& s, const lt::torrent_handle& h) {
    auto st = managed(s, h);
    if (st && !finished_without_files(*st, h)) {
        flush_bitfield(s, st);
    }
}

void on_added(EngineSession::Impl& s, const lt::add_torrent_alert* a) {
    const State* key = a->params.userdata.get<State>();
    std::shared_ptr<State> st;
    {
        std::lock_guard guard(s.handles_lock);
        auto it = s.pending_adds.find(key);
        if (it == s.pending_adds.end()) {
            return;
        }
        st = it->second;
        if (!a->error) {
            s.by_handle[a->handle] = st;
        }
    }
    // The handle is set before the add counts as answered: the start-up lists the torrents whose
    // handle is set once every add was answered.
    bool taken = false;
    bool refused_restore = false;
    {
        std::lock_guard lock(st->lock);
        if (a->error) {
            logging::log_error(kTarget, "error adding torrent to session: " + a->error.message());
            if (st->held) {
                st->held->adding = false;
                refused_restore = !st->removed;
            }
        } else if (!st->removed) {
            // A torrent deleted while the engine was adding it was removed from the engine by
            // the delete itself, which was asked of the engine after this add.
            taken = true;
            st->handle = a->handle;
            if (auto held = std::move(st->held)) {
                take_up_restore(*st, *held, a->handle);
            }
        }
    }
    // A stored torrent the engine refuses is left out of the session, as at start-up; its stored
    // record stays for the next start.
    if (refused_restore) {
        std::unique_lock table(s.table_lock);
        auto listed = s.table.find(st->id);
        if (listed != s.table.end() && listed->second == st) {
            s.table.erase(listed);
        }
    }
    std::lock_guard guard(s.handles_lock);
    if (!a->error && !taken) {
        s.by_handle.erase(a->handle);
    }
    auto it = s.pending_adds.find(key);
    if (it != s.pending_adds.end() && it->second == st) {
        s.pending_adds.erase(it);
    }
    if (s.pending_adds.empty()) {
        s.adds_done.notify_all();
    }
}

// The engine counts the seeds it knows as not worth dialling while a torrent is finished, and
// it counts them again only as it looks for a peer to dial, which it does only while it counts
// one: once it has looked while finished, a torrent that needs data again (a file ticked later)
// would never dial the seeds it knows. A change of the failure limit makes it count every
// torrent's peers anew; the limit is set back at once.
void recount_dial_candidates(EngineSession::Impl& s) {
    const int limit = s.session->get_settings().get_int(lt::settings_pack::max_failcount);
    lt::settings_pack changed;
    changed.set_int(lt::settings_pack::max_failcount, limit + 1);
    s.session->apply_settings(std::move(changed));
    lt::settings_pack restored;
    restored.set_int(lt::settings_pack::max_failcount, limit);
    s.session->apply_settings(std::move(restored));
}

// A torrent that finished dropped its seeds, and the engine dials a peer it dropped again only
// a minute or more later: after the torrent needs data again (a file ticked later) it would wait
// that long for the seeds it knows. It announces at once, its known peers are counted for
// dialling as those of a torrent that needs data, leaving upload mode (entered for a moment)
// makes the engine dial them at once, and setting its connection limit again makes the engine
// take it up among the torrents that dial. Peers it is connected to (leechers served) and peers
// banned for bad data stay as they are.
void rejoin_swarm(EngineSession::Impl& s, lt::torrent_handle handle) {
    try {
        handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        if (s.dht_enabled) {
            handle.force_dht_announce();
        }
        handle.force_lsd_announce();
        recount_dial_candidates(s);
        // A torrent kept in upload mode by a refused write stays so.
        if (!(handle.flags() & lt::torrent_flags::upload_mode)) {
            handle.set_flags(lt::torrent_flags::upload_mode);
            handle.unset_flags(lt::torrent_flags::upload_mode);
        }
        handle.set_max_connections(handle.max_connections());
    } catch (const std::exception& e) {
        logging::log_warn(kTarget, std::string("error reconnecting torrent: ") + e.what());
    }
}

// A download that completes, and a finished torrent that needs data again.
void on_state_changed(EngineSession::Impl& s, const lt::state_changed_alert& a) {
    using lt::torrent_status;
    auto done = [](torrent_status::state_t state) {
        return state == torrent_status::finished || state == torrent_status::seeding;
    };
    const bool completes = a.prev_state == torrent_status::downloading && done(a.state);
    const bool reopens = done(a.prev_state) && a.state == torrent_status::downloading;
    if (!completes && !reopens) {
        return;
    }
    auto st = managed(s, a.handle);
    if (!st) {
        return;
    }
    if (completes) {
        std::lock_guard lock(st->lock);
        st->completed_download = !st->missing_file;
    } else {
        rejoin_swarm(s, a.handle);
    }
}

Result<void> removal_outcome(bool ok) {
    if (!ok) {
        return Error{"torrent deleted, but could not delete files"};
    }
    return {};
}

void answer_removals(std::vector<std::pair<RemoveDone, bool>> due) {
    for (auto& [done, ok] : due) {
        runtime::spawn_task([done = std::move(done), ok = ok] { done(removal_outcome(ok)); });
    }
}

void on_removal(EngineSession::Impl& s, const lt::info_hash_t& hashes, bool ok) {
    std::vector<std::pair<RemoveDone, bool>> due;
    {
        std::lock_guard lock(s.removals_lock);
        auto [first, last] = s.removals.equal_range(hashes);
        for (auto it = first; it != last; ++it) {
            due.emplace_back(std::move(it->second.done), ok);
        }
        s.removals.erase(first, last);
    }
    answer_removals(std::move(due));
}

// Removals the engine has not answered in time count as done.
void expire_removals(EngineSession::Impl& s, std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<RemoveDone, bool>> due;
    {
        std::lock_guard lock(s.removals_lock);
        for (auto it = s.removals.begin(); it != s.removals.end();) {
            if (it->second.deadline <= now) {
                due.emplace_back(std::move(it->second.done), true);
                it = s.removals.erase(it);
            } else {
                ++it;
            }
        }
    }
    answer_removals(std::move(due));
}

// Whether the alert tells of a torrent's new state (finished, seeding, checking...).
bool changes_state(const lt::alert* a) {
    return lt::alert_cast<lt::state_changed_alert>(a) ||
           lt::alert_cast<lt::torrent_finished_alert>(a);
}

void handle_alert(EngineSession::Impl& s, lt::alert* a) {
    using logging::Level;
    if (auto* u = lt::alert_cast<lt::state_update_alert>(a)) {
        for (auto& status : u->status) {
            if (auto st = managed(s, status.handle)) {
                std::lock_guard lock(st->lock);
                st->fetched = st->fetched || status.total_payload_download > 0;
                st->last = std::move(status);
            }
        }
    } else if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_added(s, added);
    } else if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
        log_alert(Level::Info, kTarget, a);
        if (ok->socket_type == lt::socket_type_t::tcp) {
            std::lock_guard lock(s.listen_lock);
            s.listen_ok = true;
            s.listen_done.notify_all();
        }
    } else if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
        log_alert(Level::Error, kTarget, a);
        if (failed->socket_type == lt::socket_type_t::tcp) {
            std::lock_guard lock(s.listen_lock);
            if (!s.listen_ok) {
                s.listen_error = failed->error.message();
            }
            s.listen_done.notify_all();
        }
    } else if (auto* changed = lt::alert_cast<lt::state_changed_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_state_changed(s, *changed);
    } else if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_metadata(s, m->handle);
    } else if (auto* c = lt::alert_cast<lt::torrent_checked_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_checked(s, c->handle);
    } else if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
        on_piece(s, p);
    } else if (auto* f = lt::alert_cast<lt::torrent_finished_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_finished(s, f->handle);
    } else if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) {
        log_alert(Level::Debug, kTarget, a);
        on_removal(s, d->info_hashes, true);
    } else if (auto* df = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
        log_alert(Level::Warn, kTarget, a);
        // No error: the engine had no storage for the torrent, so no file of it to delete.
        on_removal(s, df->info_hashes, !df->error);
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        log_alert(Level::Error, kTarget, a);
        on_file_error(s, *fe);
    } else if (lt::alert_cast<lt::torrent_error_alert>(a) ||
               lt::alert_cast<lt::metadata_failed_alert>(a)) {
        log_alert(Level::Error, kTarget, a);
    } else if (lt::alert_cast<lt::portmap_alert>(a)) {
        log_alert(Level::Info, kTarget, a);
    } else if (lt::alert_cast<lt::portmap_error_alert>(a) ||
               lt::alert_cast<lt::performance_alert>(a)) {
        log_alert(Level::Warn, kTarget, a);
    } else if (lt::alert_cast<lt::dht_error_alert>(a)) {
        log_alert(Level::Warn, kDhtTarget, a);
    } else if (a->category() & lt::alert_category::dht) {
        log_alert(Level::Debug, kDhtTarget, a);
    } else {
        log_alert(Level::Debug, kTarget, a);
    }
}

void wait_for_alerts(EngineSession::Impl& s, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(s.alert_wake_lock);
    s.alert_wake.wait_until(lock, until, [&s] { return s.alerts_queued || s.stopping; });
    s.alerts_queued = false;
}

}  // namespace

bool files_gone(const lt::error_code& ec) {
    auto cond = ec.default_error_condition();
    if (cond.category() != boost::system::generic_category()) {
        return false;
    }
    return disk::file_gone(cond.value());
}

void wake_alert_loop(EngineSession::Impl& s) {
    {
        std::lock_guard lock(s.alert_wake_lock);
        s.alerts_queued = true;
    }
    s.alert_wake.notify_one();
}

void run_alert_loop(EngineSession::Impl& s) {
    using clock = std::chrono::steady_clock;
    auto last_update = clock::now();
    auto last_flush = clock::now();
    auto last_dht_save = clock::now();
    std::vector<lt::alert*> alerts;
    while (!s.stopping) {
        wait_for_alerts(s,
                        std::min(last_update + s.status_interval, last_flush + s.flush_interval));
        s.session->pop_alerts(&alerts);
        // A finished download or a new state is asked for at once rather than at the next
        // periodic update; the engine answers only for the torrents that changed.
        bool state_changed = false;
        for (auto* a : alerts) {
            handle_alert(s, a);
            state_changed = state_changed || changes_state(a);
        }
        auto now = clock::now();
        if (state_changed || now - last_update >= s.status_interval) {
            s.session->post_torrent_updates({});
            last_update = now;
        }
        expire_removals(s, now);
        watch_seeds(s, now);
        if (now - last_flush >= s.flush_interval) {
            flush_bitfields(s);
            last_flush = now;
        }
        if (s.dht_cache && now - last_dht_save >= s.dht_cache_interval) {
            s.dht_cache->save_from(*s.session);
            last_dht_save = now;
        }
    }
}

void flush_bitfields(EngineSession::Impl& s) {
    std::vector<std::shared_ptr<State>> states;
    {
        std::shared_lock table(s.table_lock);
        for (const auto& [id, st] : s.table) {
            states.push_back(st);
        }
    }
    for (const auto& st : states) {
        flush_bitfield(s, st);
    }
}

namespace {

// The files the engine may have written since they were last stamped: those of pieces verified
// since, and with data received in this session, those of the pieces it does not hold yet.
// Its lock is held.
std::set<int> written_files(const State& st) {
    std::set<int> out = st.unstamped;
    if (!st.meta || !st.fetched) {
        return out;
    }
    const auto& fs = st.meta->info->files();
    for (std::size_t p = 0; p < st.have.size(); ++p) {
        if (st.have[p]) {
            continue;
        }
        lt::piece_index_t piece(static_cast<int>(p));
        for (const auto& slice : fs.map_block(piece, 0, fs.piece_size(piece))) {
            if (!fs.pad_file_at(slice.file_index)) {
                out.insert(static_cast<int>(slice.file_index));
            }
        }
    }
    return out;
}

}  // namespace

void store_last_progress(EngineSession::Impl& s, std::chrono::milliseconds patience) {
    struct Stamped {
        std::shared_ptr<State> st;
        std::vector<std::pair<int, std::optional<FileStamp>>> found;
    };
    struct Pending {
        std::mutex lock;
        std::condition_variable done;
        std::size_t left = 0;
        std::vector<Stamped> stamped;
    };
    auto pending = std::make_shared<Pending>();
    // Of its own: the folder threads of the session may all be taken by looks at restored
    // torrents' files.
    runtime::FolderJobs stamping{8, patience};
    std::vector<std::shared_ptr<State>> states;
    {
        std::shared_lock table(s.table_lock);
        for (const auto& [id, st] : s.table) {
            states.push_back(st);
        }
    }
    for (const auto& st : states) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<int, std::filesystem::path>> files;
        std::filesystem::path folder;
        {
            std::lock_guard lock(st->lock);
            if (!st->has_bitfield_file || st->full_check || st->removed) {
                continue;
            }
            bool wrote = st->fetched || !st->unstamped.empty();
            if (!st->dirty && !wrote) {
                continue;
            }
            bytes = pack_bitfield(st->have);
            st->dirty = false;
            folder = st->output_folder;
            if (st->meta) {
                for (int index : written_files(*st)) {
                    files.emplace_back(
                        index, folder / st->meta->relative_paths[static_cast<std::size_t>(index)]);
                }
            }
            st->unstamped.clear();
        }
        s.store.flush_bitfield(st->hash_hex, bytes);
        if (files.empty()) {
            continue;
        }
        {
            std::lock_guard guard(pending->lock);
            ++pending->left;
        }
        stamping.add(folder.string(), [pending, st, files = std::move(files)] {
            Stamped out{st, {}};
            for (const auto& [index, path] : files) {
                out.found.emplace_back(index, stamp_file(path));
            }
            std::lock_guard guard(pending->lock);
            pending->stamped.push_back(std::move(out));
            --pending->left;
            pending->done.notify_all();
        });
    }
    std::vector<Stamped> stamped;
    {
        std::unique_lock guard(pending->lock);
        pending->done.wait_for(guard, patience, [&] { return pending->left == 0; });
        stamped.swap(pending->stamped);
    }
    for (const auto& [st, found] : stamped) {
        std::lock_guard lock(st->lock);
        if (st->removed) {
            continue;
        }
        for (const auto& [index, stamp] : found) {
            if (stamp) {
                st->file_stamps[index] = *stamp;
            } else {
                st->file_stamps.erase(index);
            }
        }
        s.store.write_stamps(st->hash_hex, TorrentStamps{st->placed_on, st->file_stamps});
    }
}

void resolve_preview(EngineSession::Impl& s, const std::string& hash, lt::add_torrent_params params,
                     AddDone done) {
    PreviewAnswers answers;
    {
        std::lock_guard lock(s.previews_lock);
        s.meta_waiters[hash].push_back({std::move(params), std::move(done)});
        settle_locked(s, hash, answers);
    }
    for (auto& [waiter_done, outcome] : answers) {
        waiter_done(std::move(outcome));
    }
}

void supersede_preview(EngineSession::Impl& s, const std::string& hash) {
    std::lock_guard lock(s.previews_lock);
    auto it = s.previews.find(hash);
    if (it == s.previews.end()) {
        return;
    }
    auto entry = it->second;
    s.previews.erase(it);
    forget_preview(s, entry->handle);
    s.session->remove_torrent(entry->handle);
}

void settle_previews(EngineSession::Impl& s, const std::string& hash) {
    PreviewAnswers answers;
    {
        std::lock_guard lock(s.previews_lock);
        settle_locked(s, hash, answers);
    }
    post_answers(std::move(answers));
}

void expect_removal(EngineSession::Impl& s, const lt::info_hash_t& hashes, RemoveDone done) {
    PendingRemoval removal;
    removal.deadline = std::chrono::steady_clock::now() + kRemovalPatience;
    removal.done = std::move(done);
    std::lock_guard lock(s.removals_lock);
    s.removals.emplace(hashes, std::move(removal));
}

}  // namespace zarnowel::bt
