// Piece priorities at the edges of chosen files, for playing a file while it downloads.
#pragma once

#include <functional>

#include "bt/engine_session.hpp"

namespace zarnowel::bt {

// Gives the first and last piece of every selected file that `choose` accepts the top priority.
// Returns at once: the priorities are set by a watcher thread as soon as the torrent's metadata
// is known and its file priorities are in effect (a later change of file priorities resets piece
// priorities, so the watcher checks them once more a few times). The watcher ends when the
// torrent leaves the session.
void prioritize_file_edges(const TorrentHandle& handle,
                           std::function<bool(const FileEntry& file)> choose);

}  // namespace zarnowel::bt
