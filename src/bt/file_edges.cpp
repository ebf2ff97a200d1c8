#include "bt/file_edges.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "bt/session_state.hpp"

namespace zarnowel::bt {
namespace {

using State = TorrentHandle::State;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kRecheckInterval = std::chrono::milliseconds(500);
constexpr int kRechecks = 6;

struct Plan {
    std::vector<lt::download_priority_t> file_priorities;  // as the selection sets them
    std::vector<bool> pad;                                 // per engine file: holds no data
    std::vector<lt::piece_index_t> pieces;                 // the edge pieces to raise
};

// The plan once the metadata is known; none while the torrent resolves or after it left.
std::optional<Plan> make_plan(const State& st, const std::function<bool(const FileEntry&)>& choose,
                              bool& gone) {
    std::lock_guard lock(st.lock);
    gone = st.removed;
    if (gone || !st.meta) {
        return std::nullopt;
    }
    const auto& meta = *st.meta;
    const auto& fs = meta.info->files();
    Plan plan;
    plan.file_priorities.assign(static_cast<std::size_t>(fs.num_files()), lt::dont_download);
    for (auto index : fs.file_range()) {
        plan.pad.push_back(fs.pad_file_at(index));
    }
    for (std::size_t id = 0; id < meta.files.size(); ++id) {
        bool selected = !st.only_files || std::find(st.only_files->begin(), st.only_files->end(),
                                                    id) != st.only_files->end();
        if (!selected) {
            continue;
        }
        auto index = meta.engine_index[id];
        plan.file_priorities[static_cast<std::size_t>(static_cast<int>(index))] =
            lt::default_priority;
        if (!choose(meta.files[id]) || fs.file_size(index) == 0) {
            continue;
        }
        plan.pieces.push_back(fs.map_file(index, 0, 1).piece);
        plan.pieces.push_back(fs.map_file(index, fs.file_size(index) - 1, 1).piece);
    }
    return plan;
}

// Raises the plan's pieces when the torrent's file priorities are in effect; false otherwise.
bool apply(const lt::torrent_handle& h, const Plan& plan) {
    // Pad files are left out: what the engine keeps for them depends on how they were set.
    auto actual = h.get_file_priorities();
    if (actual.size() != plan.file_priorities.size()) {
        return false;
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!plan.pad[i] && actual[i] != plan.file_priorities[i]) {
            return false;
        }
    }
    for (auto piece : plan.pieces) {
        if (h.piece_priority(piece) != lt::top_priority) {
            h.piece_priority(piece, lt::top_priority);
        }
    }
    return true;
}

void watch(std::shared_ptr<State> st, std::function<bool(const FileEntry&)> choose) {
    int applied = 0;
    while (applied <= kRechecks) {
        bool gone = false;
        auto plan = make_plan(*st, choose, gone);
        auto h = engine_handle(*st);
        if (gone || !h.is_valid()) {
            return;
        }
        if (plan && plan->pieces.empty()) {
            return;
        }
        try {
            if (plan && apply(h, *plan)) {
                ++applied;
            }
        } catch (const std::exception&) {
            return;
        }
        std::this_thread::sleep_for(applied > 0 ? kRecheckInterval : kPollInterval);
    }
}

}  // namespace

void prioritize_file_edges(const TorrentHandle& handle,
                           std::function<bool(const FileEntry& file)> choose) {
    try {
        std::thread(watch, handle.state(), std::move(choose)).detach();
    } catch (const std::system_error&) {
        // Without a thread the torrent simply downloads in its plain order.
    }
}

}  // namespace zarnowel::bt
