// The look now and then at a seeding torrent's files. A seed reads its files only when a peer
// asks for a piece, and the engine lists it as seeding meanwhile: a seed without peers whose
// files were deleted would say so for good. So each seeding torrent has its files looked at (a
// stat of each selected file) once a period, the looks of the torrents spread over the period.
// They run on folder threads, one job for the torrents of one download folder, so that a folder
// that hangs holds back only its own looks; never on the engine's or the alert thread. A file
// found gone puts the torrent in the error a read that finds it gone puts it in: its progress
// kept, the engine's torrent paused, and a resume checks its files again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bt/engine_session.hpp"
#include "runtime/folder_jobs.hpp"

namespace zarnowel::bt {

struct SeedWatch {
    // How often each seeding torrent's files are looked at.
    std::chrono::milliseconds period{30000};

    struct Entry {
        std::chrono::steady_clock::time_point due;
        // A look at its files is queued or running: no other is queued.
        std::shared_ptr<std::atomic<bool>> looking;
        std::uint64_t round = 0;
    };
    // By torrent id; the alert thread's alone.
    std::map<TorrentId, Entry> entries;
    std::uint64_t round = 0;
    std::chrono::steady_clock::time_point last_round;
    runtime::FolderJobs looks{4, std::chrono::milliseconds(1000)};
};

// On the alert thread: queues the looks that are due. A torrent is first looked at within a
// period of when it was first seen, at a point of the period its id gives.
void watch_seeds(EngineSession::Impl& s, std::chrono::steady_clock::time_point now);

// The first selected file that is not on disk in full below `folder`, with why; none when all
// are. Empty files are left out: the engine creates them as the download ends.
std::optional<std::pair<std::filesystem::path, std::string>> first_missing_file(
    const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
    const std::optional<std::vector<FileId>>& only_files);

}  // namespace zarnowel::bt
