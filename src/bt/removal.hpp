// A torrent deleted with its files. Its own files go first: the engine deletes those of a torrent
// it has, and those of a torrent held back from it (its files still being looked at) are deleted
// here once that look has ended. Then what becomes of its output folder is decided and done, by
// the caller's `FolderDisposal`, with the other torrents' folders as they are at that moment. All
// of it runs on a thread of that folder's, never on the task pools, so that a folder that hangs
// holds back nothing else. From the delete until it has ended the folder is given to no add: a
// torrent added meanwhile (the same one again, say) goes into a folder of its own, and nothing of
// the delete reaches its files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "bt/engine_session.hpp"
#include "runtime/folder_jobs.hpp"

namespace zarnowel::bt {

struct RestoreLink;

// Output folders (normal form) of torrents deleted with their files whose removal has not ended.
struct FoldersBeingRemoved {
    std::mutex lock;
    std::multiset<std::filesystem::path> folders;
};

// One delete with files, from the delete until its folder is given free.
struct FolderRemoval {
    std::shared_ptr<RestoreLink> link;
    std::shared_ptr<FoldersBeingRemoved> removing;
    runtime::FolderJobs jobs;
    std::filesystem::path folder;
    FolderDisposal dispose;
};

// A folder path with "." and ".." resolved as text and without a trailing separator.
std::filesystem::path normal_folder(const std::filesystem::path& folder);

// Whether a delete with files is removing the folder (normal form). The table lock is held.
bool folder_being_removed(const EngineSession::Impl& s, const std::filesystem::path& folder);

// Marks the deleted torrent's output folder as being removed. The table lock is held for
// writing, in the same hold that takes the torrent out of the table.
FolderRemoval begin_folder_removal(EngineSession::Impl& s, std::filesystem::path folder,
                                   FolderDisposal dispose);

// Once the torrent's files are gone (or, with `held_files`, the files of a torrent that never
// entered the engine are to be deleted here): deletes those, then disposes of the folder, on the
// folder's thread, and gives the folder free.
void finish_folder_removal(FolderRemoval removal,
                           std::shared_ptr<const TorrentMetaView::Data> held_files = nullptr);

// Gives the folder free. Without `finish_folder_removal` first, the folder is left as it is (the
// engine could not reach the torrent's files).
void end_folder_removal(const FolderRemoval& removal);

}  // namespace zarnowel::bt
