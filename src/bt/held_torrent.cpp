#include "bt/held_torrent.hpp"

#include <unistd.h>

#include <libtorrent/hex.hpp>
#include <set>

#include "bt/file_survey.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::bt {
namespace {

using State = TorrentHandle::State;

constexpr std::string_view kTarget = logging::TARGET_LIBTORRENT;
constexpr int kSpotCheckPieces = 64;

// Takes up what the look at a held torrent's files found: what to add it to the engine with, or
// nothing when its files were out of reach (it is then held in error). Its lock is held.
std::optional<lt::add_torrent_params> finish_restore(EngineSession::Impl& s, State& st,
                                                     const FileSurvey& survey) {
    auto held = st.held;
    if (survey.verdict == FileSurvey::Verdict::OutOfReach) {
        logging::log_error(kTarget, "torrent " + std::to_string(st.id) + ": " +
                                        logging::quoted(survey.path) + " is out of reach (" +
                                        survey.reason + "), its stored progress is kept");
        st.missing_file = survey.reason;
        return std::nullopt;
    }
    lt::add_torrent_params params = held->params;
    if (!held->files_to_look_at) {
        // Added as prepared.
    } else if (survey.verdict == FileSurvey::Verdict::Corrupt) {
        logging::log_warn(kTarget, "data corrupted, ignoring fastresume data");
        s.store.remove_bitfield(st.hash_hex);
        logging::log_info(kTarget, "Doing initial checksum validation, this might take a while...");
        st.full_check = true;
        st.have.assign(held->stored_have.size(), false);
    } else {
        st.have = survey.have;
        st.has_bitfield_file = true;
        params.have_pieces.resize(static_cast<int>(st.have.size()), false);
        for (std::size_t i = 0; i < st.have.size(); ++i) {
            if (st.have[i]) {
                params.have_pieces.set_bit(lt::piece_index_t(static_cast<int>(i)));
            }
        }
        if (survey.rechecked) {
            // What was hashed again is stored at once, so that the next start trusts it as it
            // is. The disk layer looks at the files as it takes the torrent up (pieces kept
            // aside that no file needs any more are given up).
            if (!s.store.write_bitfield_fresh(st.hash_hex, pack_bitfield(st.have))) {
                st.dirty = true;
            }
        } else {
            params.flags |= lt::torrent_flags::no_verify_files;
        }
    }
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::stop_when_ready);
    if (st.paused) {
        hold_paused(params, st.meta != nullptr && st.full_check);
    }
    // Held until the engine has answered the add: commands meanwhile change only our state,
    // which the answer then applies.
    held->adding = true;
    held->added_paused = st.paused;
    return params;
}

}  // namespace

void hold_paused(lt::add_torrent_params& params, bool check_first) {
    if (check_first) {
        params.flags |= lt::torrent_flags::stop_when_ready;
    } else {
        params.flags |= lt::torrent_flags::paused;
    }
}

void survey_restore(EngineSession::Impl& s, const std::shared_ptr<State>& state,
                    const std::filesystem::path& folder, bool drop_gone) {
    s.surveys.add(folder.string(), [link = s.restore_link, state, drop_gone] {
        std::shared_ptr<const TorrentMetaView::Data> meta;
        std::filesystem::path output;
        std::optional<std::vector<FileId>> only;
        std::shared_ptr<HeldRestore> held;
        std::optional<PlacedOn> placed_on;
        {
            std::lock_guard lock(state->lock);
            if (state->removed || !state->held || state->held->adding) {
                return;
            }
            meta = state->meta;
            output = state->output_folder;
            only = state->only_files;
            held = state->held;
            placed_on = state->placed_on;
        }
        FileSurvey survey;
        if (auto reason = placement_out_of_reach(output, placed_on)) {
            survey.verdict = FileSurvey::Verdict::OutOfReach;
            survey.path = placement_folder(output);
            survey.reason = std::move(*reason);
        } else if (held->files_to_look_at) {
            survey = survey_files(*meta, output, only, held->stored_have, held->stored_at,
                                  held->stamps, drop_gone, kSpotCheckPieces);
        }
        // Where its files were found is where it was last seen.
        auto seen_on =
            survey.verdict == FileSurvey::Verdict::Trusted ? placement_of(output) : placed_on;
        std::lock_guard guard(link->lock);
        if (!link->impl) {
            return;
        }
        auto& session = *link->impl;
        std::lock_guard lock(state->lock);
        if (state->removed || state->held != held) {
            return;
        }
        if (auto params = finish_restore(session, *state, survey)) {
            if (held->files_to_look_at && survey.verdict == FileSurvey::Verdict::Trusted) {
                // The files as found are trusted from now on; written only when that changed.
                state->placed_on = seen_on ? seen_on : placed_on;
                state->file_stamps = survey.seen;
                TorrentStamps now{state->placed_on, state->file_stamps};
                if (now != held->stamps) {
                    session.store.write_stamps(state->hash_hex, now);
                }
            }
            // Asked for under the torrent's lock, so that a delete that finds it being added
            // reaches the engine after this add. The alert thread takes the engine's answer up
            // (`take_up_restore`).
            std::lock_guard handles(session.handles_lock);
            params->userdata = lt::client_data_t(state.get());
            session.pending_adds[state.get()] = state;
            session.session->async_add_torrent(std::move(*params));
        }
    });
}

void take_up_restore(const State& st, const HeldRestore& held, const lt::torrent_handle& h) {
    try {
        if (st.paused && !held.added_paused) {
            h.unset_flags(lt::torrent_flags::auto_managed);
            h.pause();
        } else if (!st.paused && held.added_paused) {
            h.unset_flags(lt::torrent_flags::auto_managed | lt::torrent_flags::stop_when_ready);
            h.resume();
        }
    } catch (const std::exception& e) {
        logging::log_warn(kTarget, std::string("error starting torrent: ") + e.what());
    }
}

EngineTorrentStatus held_status(const State& st, StatusDetail detail) {
    EngineTorrentStatus out;
    out.error_text = st.missing_file;
    out.engine_state = out.error_text ? EngineState::Error
                       : st.paused    ? EngineState::Paused
                                      : EngineState::Initializing;
    if (!st.meta) {
        return out;
    }
    const auto& meta = *st.meta;
    const auto& fs = meta.info->files();
    std::vector<bool> selected(meta.files.size(), !st.only_files);
    if (st.only_files) {
        for (FileId id : *st.only_files) {
            if (id < selected.size()) {
                selected[id] = true;
            }
        }
    }
    bool done = true;
    for (FileId id = 0; id < meta.files.size(); ++id) {
        auto file = meta.engine_index[id];
        std::int64_t size = fs.file_size(file);
        std::uint64_t have = 0;
        if (size > 0) {
            auto first = fs.map_file(file, 0, 1).piece;
            auto last = fs.map_file(file, size - 1, 1).piece;
            for (auto piece = first; piece <= last; ++piece) {
                auto p = static_cast<std::size_t>(static_cast<int>(piece));
                if (p < st.have.size() && st.have[p]) {
                    std::int64_t start = static_cast<std::int64_t>(p) * fs.piece_length();
                    std::int64_t begin = std::max(start, fs.file_offset(file));
                    std::int64_t end =
                        std::min(start + fs.piece_size(piece), fs.file_offset(file) + size);
                    have += static_cast<std::uint64_t>(std::max<std::int64_t>(0, end - begin));
                }
            }
        }
        if (detail == StatusDetail::WithFiles) {
            out.per_file_bytes_done.push_back(have);
        }
        if (selected[id]) {
            out.bytes_done += have;
            out.bytes_total += static_cast<std::uint64_t>(size);
            done = done && have == static_cast<std::uint64_t>(size);
        }
    }
    out.is_finished = done;
    return out;
}

}  // namespace zarnowel::bt
