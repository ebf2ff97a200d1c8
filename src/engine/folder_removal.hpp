// Removal of a deleted transfer's download folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "bt/engine_session.hpp"
#include "models/records.hpp"

namespace zarnowel::engine {

// The first transfer whose folder is the given folder, lies inside it or holds it.
std::optional<models::TorrentId> transfer_sharing_folder(
    const std::filesystem::path& folder, const std::vector<bt::TorrentFolder>& others);

// Removes the folder with everything inside it, never following symbolic links. A folder that
// cannot be inspected is left alone without a word; a failed removal is logged as a warning.
void remove_download_folder(const std::filesystem::path& folder);

// What becomes of a deleted transfer's folder once the engine has removed the transfer's own
// files: it goes as a whole, unless it is one of the download folders, holds one, or is or holds
// the home folder, or another transfer keeps its data in it, inside it or around it (a warning
// then says why). Looking at the folders may wait on one that hangs: the engine calls this on a
// thread of the folder's own.
void dispose_of_folder(const std::filesystem::path& folder,
                       const std::vector<bt::TorrentFolder>& others,
                       const std::vector<std::filesystem::path>& download_folders);

}  // namespace zarnowel::engine
