#include "bt/removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libtorrent/hex.hpp>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "bt/disk/beneath.hpp"
#include "bt/session_state.hpp"

namespace zarnowel::bt {
namespace {

// Deletes the files of a torrent that was never handed to the engine, its part file, and the
// folders inside its output folder that this leaves empty. Every path is resolved beneath the
// output folder, so a link on disk never leads a delete out of it.
void delete_held_files(const TorrentMetaView::Data& meta, const std::filesystem::path& folder) {
    int error = 0;
    disk::Fd root = disk::open_folder(folder.string(), error);
    if (!root) {
        return;
    }
    auto remove_entry = [&](const std::filesystem::path& rel, int flags) {
        std::string name;
        disk::Fd parent(disk::open_parent_beneath(root.get(), rel.string(), name));
        if (parent) {
            ::unlinkat(parent.get(), name.c_str(), flags);
        }
    };
    const auto& fs = meta.info->files();
    std::set<std::filesystem::path> folders;
    for (lt::file_index_t file : fs.file_range()) {
        if (fs.pad_file_at(file)) {
            continue;
        }
        std::filesystem::path rel =
            meta.relative_paths[static_cast<std::size_t>(static_cast<int>(file))];
        for (auto p = rel.parent_path(); !p.empty(); p = p.parent_path()) {
            folders.insert(p);
        }
        remove_entry(rel, 0);
    }
    remove_entry("." + lt::aux::to_hex(meta.info->info_hashes().get_best()) + ".parts", 0);
    // Deepest first; folders holding anything else stay.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        remove_entry(*it, AT_REMOVEDIR);
    }
}

// The managed torrents' folders as they are now; none once the session has ended.
std::optional<std::vector<TorrentFolder>> managed_folders(RestoreLink& link) {
    std::lock_guard guard(link.lock);
    if (!link.impl) {
        return std::nullopt;
    }
    std::vector<TorrentFolder> out;
    std::shared_lock table(link.impl->table_lock);
    for (const auto& [id, st] : link.impl->table) {
        std::lock_guard lock(st->lock);
        out.push_back({id, st->output_folder});
    }
    return out;
}

}  // namespace

std::filesystem::path normal_folder(const std::filesystem::path& folder) {
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

bool folder_being_removed(const EngineSession::Impl& s, const std::filesystem::path& folder) {
    std::lock_guard guard(s.folders_being_removed->lock);
    return s.folders_being_removed->folders.count(folder) != 0;
}

FolderRemoval begin_folder_removal(EngineSession::Impl& s, std::filesystem::path folder,
                                   FolderDisposal dispose) {
    FolderRemoval removal{s.restore_link, s.folders_being_removed, s.surveys, std::move(folder),
                          std::move(dispose)};
    std::lock_guard guard(removal.removing->lock);
    removal.removing->folders.insert(normal_folder(removal.folder));
    return removal;
}

void finish_folder_removal(FolderRemoval removal,
                           std::shared_ptr<const TorrentMetaView::Data> held_files) {
    if (!held_files && !removal.dispose) {
        end_folder_removal(removal);
        return;
    }
    // Behind whatever waits on the folder already: a held torrent's files are deleted once the
    // look at them has ended.
    auto jobs = removal.jobs;
    auto key = removal.folder.string();
    jobs.add(std::move(key), [removal = std::move(removal), held_files = std::move(held_files)] {
        if (held_files) {
            delete_held_files(*held_files, removal.folder);
        }
        if (removal.dispose) {
            // Taken now, not when the delete answered: torrents added since are among them,
            // and none of them was given this folder.
            if (auto others = managed_folders(*removal.link)) {
                removal.dispose(removal.folder, *others);
            }
        }
        end_folder_removal(removal);
    });
}

void end_folder_removal(const FolderRemoval& removal) {
    std::lock_guard guard(removal.removing->lock);
    auto it = removal.removing->folders.find(normal_folder(removal.folder));
    if (it != removal.removing->folders.end()) {
        removal.removing->folders.erase(it);
    }
}

}  // namespace zarnowel::bt
