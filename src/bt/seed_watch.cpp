#include "bt/seed_watch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "bt/disk/beneath.hpp"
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

// Listed as seeding by the engine, with nothing wrong. Its lock is held.
bool seeding(const State& st) {
    if (st.removed || st.held || st.paused || !st.meta || !st.last || st.last->errc ||
        st.write_error || st.missing_file) {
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
    std::optional<std::vector<FileId>> only_files;
    std::shared_ptr<std::atomic<bool>> looking;
};

// Stats the torrent's files; a file gone puts it in error, unless it stopped seeding meanwhile
// (paused, removed, or resumed from an error, which checks its files anyway).
void look_at(const Look& look) {
    if (auto missing = first_missing_file(*look.meta, look.folder, look.only_files)) {
        lt::torrent_handle engine;
        {
            std::lock_guard lock(look.state->lock);
            if (seeding(*look.state)) {
                look.state->missing_file = missing->second;
                engine = look.state->handle;
            }
        }
        if (engine.is_valid()) {
            logging::log_error(kTarget, "torrent " + std::to_string(look.state->id) + ": " +
                                            logging::quoted(missing->first) +
                                            " is no longer on disk (" + missing->second +
                                            "), its progress is kept");
            try {
                engine.pause();
            } catch (const std::exception&) {
            }
        }
    }
    look.looking->store(false);
}

}  // namespace

void watch_seeds(EngineSession::Impl& s, Clock::time_point now) {
    auto& watch = s.seed_watch;
    if (now - watch.last_round < kRoundGap) {
        return;
    }
    watch.last_round = now;
    ++watch.round;
    std::map<std::string, std::vector<Look>> due;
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
            Look look;
            {
                std::lock_guard lock(st->lock);
                if (!seeding(*st)) {
                    continue;
                }
                look.meta = st->meta;
                look.folder = st->output_folder;
                look.only_files = st->only_files;
            }
            look.state = st;
            look.looking = entry.looking;
            look.looking->store(true);
            due[placed_in(look.folder)].push_back(std::move(look));
        }
    }
    std::erase_if(watch.entries, [&](const auto& kv) { return kv.second.round != watch.round; });
    for (auto& [folder, looks] : due) {
        watch.looks.add(folder, [looks = std::move(looks)] {
            for (const auto& look : looks) {
                look_at(look);
            }
        });
    }
}

std::optional<std::pair<std::filesystem::path, std::string>> first_missing_file(
    const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
    const std::optional<std::vector<FileId>>& only_files) {
    auto look = [&](FileId id) -> std::optional<std::pair<std::filesystem::path, std::string>> {
        const auto& entry = meta.files[id];
        if (entry.length == 0) {
            return std::nullopt;
        }
        auto index = static_cast<std::size_t>(static_cast<int>(meta.engine_index[id]));
        auto path = folder / meta.relative_paths[index];
        struct stat info {};
        if (int e = disk::stat_in_folder(folder, meta.relative_paths[index], info)) {
            return std::pair{path, std::string(std::strerror(e))};
        }
        if (!S_ISREG(info.st_mode)) {
            return std::pair{path, std::string(std::strerror(EISDIR))};
        }
        if (static_cast<std::uint64_t>(info.st_size) < entry.length) {
            return std::pair{
                path, std::string("shorter than its ") + std::to_string(entry.length) + " bytes"};
        }
        return std::nullopt;
    };
    if (only_files) {
        for (FileId id : *only_files) {
            if (auto missing = id < meta.files.size() ? look(id) : std::nullopt) {
                return missing;
            }
        }
        return std::nullopt;
    }
    for (FileId id = 0; id < meta.files.size(); ++id) {
        if (auto missing = look(id)) {
            return missing;
        }
    }
    return std::nullopt;
}

}  // namespace zarnowel::bt
