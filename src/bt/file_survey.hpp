// The look at a torrent's files before its stored progress (the bitfield) is trusted: one stat
// per file that holds verified pieces, the pieces of files changed since the progress was stored
// hashed again, and a spot check of pieces read from where the disk layer keeps them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bt/session_state.hpp"
#include "bt/stamps.hpp"

namespace zarnowel::bt {

struct FileSurvey {
    enum class Verdict {
        // `have` is the torrent's progress.
        Trusted,
        // A file holding verified pieces is gone or cannot be looked at or read: nothing is
        // trusted and nothing is dropped; `path` and `reason` tell which and why.
        OutOfReach,
        // A piece chosen at random failed its hash: all data is to be checked again.
        Corrupt,
    };
    Verdict verdict = Verdict::Trusted;
    std::vector<bool> have;
    // Pieces were hashed again or dropped: `have` differs from, or is newer than, the stored one.
    bool rechecked = false;
    std::filesystem::path path;
    std::string reason;
    // The stamps of the files looked at, as found (by engine file index).
    std::map<int, FileStamp> seen;
};

// Surveys the files of a torrent whose stored progress `have` was stored at `stored_at` (none:
// unknown). A file holding verified pieces whose stamp differs from the one in `stamps` (or,
// without a stamp of it, that was modified after `stored_at`; without that either, every file),
// or that is shorter than those pieces need, has its pieces hashed again; those that fail are
// dropped. With `drop_gone` (the user asked for the torrent to go on) the pieces of files gone
// are dropped too: the torrent's placement folder was found on its drive, so the user removed
// them; without, a file gone puts the torrent out of reach. Then every present piece the part file
// holds (a change of file selection moves those bytes, so a crash may have left them half moved)
// and up to `random_pieces` other present pieces chosen at random are verified. v1 pieces are
// checked against their SHA-1 hashes, pieces of a torrent without v1 hashes against its SHA-256
// merkle trees. Blocks for as long as the files' folder does.
FileSurvey survey_files(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                        const std::optional<std::vector<FileId>>& only_files,
                        std::vector<bool> have, std::optional<FileTime> stored_at,
                        const std::optional<TorrentStamps>& stamps, bool drop_gone,
                        int random_pieces);

}  // namespace zarnowel::bt
