// The look now and then at a seeding torrent's files. A seed reads its files only when a peer
// asks for a piece, and the engine lists it as seeding meanwhile: a seed without peers whose
// files were deleted would say so for good. So each seeding torrent has its files looked at (a
// stat of each selected file) once a period, the looks of the torrents spread over the period.
// They run on folder threads, one job for the torrents of one download folder, so that a folder
// that hangs holds back only its own looks; never on the engine's or the alert thread. A file
// found gone puts the torrent in the error a read that finds it gone puts it in: its progress
// kept, the engine's torrent paused, and a resume checks its files again. A look that fails for
// another reason (an I/O error, no permission) tells nothing of the files: it is logged and the
// next look tries again, as the disk layer does with a read.
//
// A change of file selection reaches the engine some time after it is asked for (the disk layer
// moves the bytes a ticked file kept in the part file first), and the listed state some time
// after that. So a look covers only the files the engine has selected when the look is queued,
// and a file found gone counts only when the engine, asked once the look has ended, still lists
// the torrent as seeding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // A test's hook, run as each round begins.
    std::function<void()> before_round;

    // A selected file a look found gone, for the alert thread to weigh.
    struct Found {
        std::shared_ptr<TorrentHandle::State> state;
        FileId file = 0;
        std::filesystem::path path;
        std::string reason;
    };
    // Shared with the looks, which may outlive the session.
    struct Findings {
        std::mutex lock;
        std::vector<Found> found;
    };
    std::shared_ptr<Findings> findings = std::make_shared<Findings>();
};

// On the alert thread: puts in error the torrents whose files the looks found gone and that the
// engine still lists as seeding, and queues the looks that are due. A torrent is first looked at
// within a period of when it was first seen, at a point of the period its id gives.
void watch_seeds(EngineSession::Impl& s, std::chrono::steady_clock::time_point now);

// A selected file that is not on disk in full, or that could not be looked at.
struct FileTrouble {
    FileId file = 0;
    std::filesystem::path path;
    std::string reason;
    // Gone from its path or replaced there (disk::file_gone), or shorter than it is; else it
    // could not be looked at for a reason that says nothing of the file itself.
    bool gone = false;
};

// The first selected file that is gone from below `folder`, else the first that could not be
// looked at; none when every one is there in full. Empty files are left out: the engine creates
// them as the download ends.
std::optional<FileTrouble> first_missing_file(const TorrentMetaView::Data& meta,
                                              const std::filesystem::path& folder,
                                              const std::optional<std::vector<FileId>>& only_files);

}  // namespace zarnowel::bt
