#include "bt/seed_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "bt/disk/beneath.hpp"
#include "bt/disk/storage.hpp"
#include "bt/session_state.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::bt {
namespace {

using State = TorrentHandle::State;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = logging::TARGET_LIBTORRENT;
// The alert thread wakes far more often while data moves; the table is walked at most this often.
constexpr auto kRoundGap = std::chrono::milliseconds(500);

// Where in the period a torrent's looks fall: consecutive ids are spread evenly over it (by the
// golden ratio), so that torrents added or restored together are not looked at together.
Clock::duration offset_of(TorrentId id, std::chrono::milliseconds period) {
    const std::uint64_t mixed = (id + 1) * 0x9E3779B97F4A7C15ULL;
    const double fraction = static_cast<double>(mixed >> 11) / static_cast<double>(1ULL << 53);
    return std::chrono::duration_cast<Clock::duration>(period * fraction);
}

// Nothing of ours keeps it from seeding: not removed, held, paused or in error. Its lock is held.
bool may_seed(const State& st) {
    return !st.removed && !st.held && !st.paused && st.meta && !st.write_error && !st.missing_file;
}

// Listed as seeding by the engine, with nothing wrong. Its lock is held.
bool seeding(const State& st) {
    if (!may_seed(st) || !st.last || st.last->errc) {
        return false;
    }
    return st.last->state == lt::torrent_status::seeding ||
           st.last->state == lt::torrent_status::finished;
}

// The folder that holds the torrent's own folder: the looks of the torrents in it share a job.
std::string placed_in(const std::filesystem::path& folder) {
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    return normal.parent_path().string();
}

struct Look {
    std::shared_ptr<State> state;
    std::shared_ptr<const TorrentMetaView::Data> meta;
    std::filesystem::path folder;
    // The files selected both by the user and in the engine.
    std::vector<FileId> files;
    std::shared_ptr<std::atomic<bool>> looking;
    std::shared_ptr<SeedWatch::Findings> findings;
};

// The files of `only_files` (every file when none) that the engine has selected: a file ticked
// a moment ago may not be yet, and is neither downloaded nor moved out of the part file then.
std::vector<FileId> engine_selected(const TorrentMetaView::Data& meta,
                                    const std::optional<std::vector<FileId>>& only_files,
                                    const std::vector<lt::download_priority_t>& priorities) {
    auto selected = [&](FileId id) {
        auto index = static_cast<std::size_t>(static_cast<int>(meta.engine_index[id]));
        return index >= priorities.size() || priorities[index] != lt::dont_download;
    };
    std::vector<FileId> out;
    if (only_files) {
        for (FileId id : *only_files) {
            if (id < meta.files.size() && selected(id)) {
                out.push_back(id);
            }
        }
        return out;
    }
    for (FileId id = 0; id < meta.files.size(); ++id) {
        if (selected(id)) {
            out.push_back(id);
        }
    }
    return out;
}

// Stats the torrent's files; a file gone is handed to the alert thread, a look that failed
// otherwise is told in the log.
void look_at(const Look& look) {
    if (auto trouble = first_missing_file(*look.meta, look.folder, look.files)) {
        if (trouble->gone) {
            std::lock_guard lock(look.findings->lock);
            look.findings->found.push_back(
                {look.state, trouble->file, std::move(trouble->path), std::move(trouble->reason)});
        } else {
            logging::log_warn(kTarget, "torrent " + std::to_string(look.state->id) +
                                           ": could not look at " + logging::quoted(trouble->path) +
                                           " (" + trouble->reason + "), looking again later");
        }
    }
    look.looking->store(false);
}

// Whether the file is still among those selected. Its lock is held.
bool still_selected(const State& st, FileId file) {
    return !st.only_files ||
           std::find(st.only_files->begin(), st.only_files->end(), file) != st.only_files->end();
}

// A file found gone puts the torrent in error when the engine, asked now, still lists it as
// seeding with that file selected: after the look a file ticked meanwhile would be in the
// engine's selection, and the torrent downloading.
void weigh_findings(EngineSession::Impl& s) {
    std::vector<SeedWatch::Found> found;
    {
        std::lock_guard lock(s.seed_watch.findings->lock);
        found.swap(s.seed_watch.findings->found);
    }
    for (auto& f : found) {
        const auto& st = f.state;
        lt::torrent_handle engine;
        {
            std::lock_guard lock(st->lock);
            if (!may_seed(*st) || !still_selected(*st, f.file)) {
                continue;
            }
            engine = st->handle;
        }
        try {
            auto now = engine.status({});
            if (now.errc || (now.flags & lt::torrent_flags::paused) ||
                (now.state != lt::torrent_status::seeding &&
                 now.state != lt::torrent_status::finished)) {
                continue;
            }
        } catch (const std::exception&) {
            continue;
        }
        {
            std::lock_guard lock(st->lock);
            if (!may_seed(*st) || !still_selected(*st, f.file)) {
                continue;
            }
            st->missing_file = f.reason;
        }
        logging::log_error(kTarget, "torrent " + std::to_string(st->id) + ": " +
                                        logging::quoted(f.path) + " is no longer on disk (" +
                                        f.reason + "), its progress is kept");
        try {
            engine.pause();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

void watch_seeds(EngineSession::Impl& s, Clock::time_point now) {
    auto& watch = s.seed_watch;
    weigh_findings(s);
    if (now - watch.last_round < kRoundGap) {
        return;
    }
    watch.last_round = now;
    ++watch.round;
    if (watch.before_round) {
        watch.before_round();
    }
    struct Due {
        Look look;
        lt::torrent_handle engine;
        std::optional<std::vector<FileId>> only_files;
    };
    std::vector<Due> due;
    {
        std::shared_lock table(s.table_lock);
        for (const auto& [id, st] : s.table) {
            auto [it, first_seen] = watch.entries.try_emplace(id);
            auto& entry = it->second;
            if (first_seen) {
                entry.due = now + offset_of(id, watch.period);
                entry.looking = std::make_shared<std::atomic<bool>>(false);
            }
            entry.round = watch.round;
            if (now < entry.due) {
                continue;
            }
            entry.due = now + watch.period;
            if (entry.looking->load()) {
                continue;
            }
            Due d;
            {
                std::lock_guard lock(st->lock);
                if (!seeding(*st)) {
                    continue;
                }
                d.look.meta = st->meta;
                d.look.folder = st->output_folder;
                d.only_files = st->only_files;
                d.engine = st->handle;
            }
            d.look.state = st;
            d.look.looking = entry.looking;
            d.look.findings = watch.findings;
            due.push_back(std::move(d));
        }
    }
    std::erase_if(watch.entries, [&](const auto& kv) { return kv.second.round != watch.round; });
    std::map<std::string, std::vector<Look>> jobs;
    for (auto& d : due) {
        std::vector<lt::download_priority_t> priorities;
        try {
            priorities = d.engine.get_file_priorities();
        } catch (const std::exception&) {
            continue;
        }
        d.look.files = engine_selected(*d.look.meta, d.only_files, priorities);
        d.look.looking->store(true);
        jobs[placed_in(d.look.folder)].push_back(std::move(d.look));
    }
    for (auto& [folder, looks] : jobs) {
        watch.looks.add(folder, [looks = std::move(looks)] {
            for (const auto& look : looks) {
                look_at(look);
            }
        });
    }
}

std::optional<FileTrouble> first_missing_file(
    const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
    const std::optional<std::vector<FileId>>& only_files) {
    std::optional<FileTrouble> found;
    // Looks at one file; answers whether the look is over: a file gone ends it, one that could
    // not be looked at is kept unless one was before.
    auto look = [&](FileId id) {
        const auto& entry = meta.files[id];
        if (entry.length == 0) {
            return false;
        }
        auto index = static_cast<std::size_t>(static_cast<int>(meta.engine_index[id]));
        auto path = folder / meta.relative_paths[index];
        struct stat info {};
        std::optional<FileTrouble> trouble;
        if (int e = disk::stat_in_folder(folder, meta.relative_paths[index], info)) {
            trouble = FileTrouble{id, path, std::strerror(e), disk::file_gone(e)};
        } else if (!S_ISREG(info.st_mode)) {
            trouble = FileTrouble{id, path, std::strerror(EISDIR), true};
        } else if (static_cast<std::uint64_t>(info.st_size) < entry.length) {
            trouble = FileTrouble{
                id, path, "shorter than its " + std::to_string(entry.length) + " bytes", true};
        }
        if (trouble && (trouble->gone || !found)) {
            found = std::move(trouble);
        }
        return found && found->gone;
    };
    if (only_files) {
        for (FileId id : *only_files) {
            if (id < meta.files.size() && look(id)) {
                break;
            }
        }
        return found;
    }
    for (FileId id = 0; id < meta.files.size(); ++id) {
        if (look(id)) {
            break;
        }
    }
    return found;
}

}  // namespace zarnowel::bt
