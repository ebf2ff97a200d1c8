// The fast-resume spot check: pieces a stored bitfield marks present, read from where the disk
// layer keeps them and compared with the torrent's piece hashes.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "bt/session_state.hpp"

namespace zarnowel::bt {

// Verifies every present piece that the part file holds (a change of file selection moves those
// bytes, so a crash may have left them half moved) and up to `random_pieces` other present
// pieces chosen at random. v1 pieces are checked against their SHA-1 hashes, pieces of a torrent
// without v1 hashes against its SHA-256 merkle trees. False as soon as one piece fails or cannot
// be read.
bool spot_check(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                const std::optional<std::vector<FileId>>& only_files, const std::vector<bool>& have,
                int random_pieces);

}  // namespace zarnowel::bt
