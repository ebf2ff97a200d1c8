// The files of a torrent found by path: a file's own path, or a folder holding it, leads to the
// first files there in the torrent's order. Built once, so that each link entry finds what its
// target names without going through every file; building and each look-up take time in
// proportion to the paths' length, however deep they are.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <libtorrent/file_storage.hpp>

namespace zarnowel::bt::disk {

class PathIndex {
  public:
    // Indexes the paths of `files` as the engine names them (pad files left out).
    explicit PathIndex(const lt::file_storage& files);

    // The first file in the torrent's order, other than `except`, that is `path` itself or lies
    // below the folder `path`; none when there is none. `path` is matched component by
    // component, as written: it is to be lexically normal, without a trailing slash.
    std::optional<lt::file_index_t> first_at(const std::string& path,
                                             lt::file_index_t except) const;

  private:
    // The node below `node` named `name`; none when there is none.
    std::optional<std::size_t> child(std::size_t node, const std::string& name) const;

    // Per node (0 the torrent's root, every other one a path component), the first two files at
    // it or below it: one of them may be the entry that asks.
    std::vector<std::array<lt::file_index_t, 2>> first_;
    // A node's children, keyed by the node's number, a slash and the child's name.
    std::unordered_map<std::string, std::size_t> children_;
};

}  // namespace zarnowel::bt::disk
