#include "bt/disk/path_index.hpp"

namespace zarnowel::bt::disk {
namespace {

constexpr lt::file_index_t kNone(-1);

std::string key(std::size_t node, const std::string& path, std::size_t from, std::size_t to) {
    auto out = std::to_string(node);
    out += '/';
    out.append(path, from, to - from);
    return out;
}

// Calls `step(from, to)` for each component of `path`, in order, until it answers false.
template <typename Step>
void for_each_component(const std::string& path, Step step) {
    std::size_t from = 0;
    for (;;) {
        auto to = path.find('/', from);
        if (to == std::string::npos) {
            step(from, path.size());
            return;
        }
        if (!step(from, to)) {
            return;
        }
        from = to + 1;
    }
}

}  // namespace

PathIndex::PathIndex(const lt::file_storage& files) : first_(1, std::array{kNone, kNone}) {
    for (auto file : files.file_range()) {
        if (files.pad_file_at(file)) {
            continue;
        }
        auto path = files.file_path(file);
        std::size_t node = 0;
        for_each_component(path, [&](std::size_t from, std::size_t to) {
            auto [at, added] = children_.try_emplace(key(node, path, from, to), first_.size());
            if (added) {
                first_.push_back(std::array{kNone, kNone});
            }
            node = at->second;
            auto& slots = first_[node];
            if (slots[0] == kNone) {
                slots[0] = file;
            } else if (slots[1] == kNone) {
                slots[1] = file;
            }
            return true;
        });
    }
}

std::optional<std::size_t> PathIndex::child(std::size_t node, const std::string& name) const {
    auto at = children_.find(key(node, name, 0, name.size()));
    if (at == children_.end()) {
        return std::nullopt;
    }
    return at->second;
}

std::optional<lt::file_index_t> PathIndex::first_at(const std::string& path,
                                                    lt::file_index_t except) const {
    std::optional<std::size_t> node = 0;
    for_each_component(path, [&](std::size_t from, std::size_t to) {
        node = child(*node, path.substr(from, to - from));
        return node.has_value();
    });
    if (!node) {
        return std::nullopt;
    }
    const auto& slots = first_[*node];
    auto file = slots[0] != except ? slots[0] : slots[1];
    if (file == kNone) {
        return std::nullopt;
    }
    return file;
}

}  // namespace zarnowel::bt::disk
