// Removal of a deleted transfer's download folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "models/records.hpp"

namespace zarnowel::engine {

// A managed transfer's id and output folder.
struct TransferFolder {
    models::TorrentId id = 0;
    std::filesystem::path folder;
};

// The first transfer whose folder is the given folder, lies inside it or holds it.
std::optional<models::TorrentId> transfer_sharing_folder(const std::filesystem::path& folder,
                                                         const std::vector<TransferFolder>& others);

// Removes the folder with everything inside it, never following symbolic links. A folder that
// cannot be inspected is left alone without a word; a failed removal is logged as a warning.
void remove_download_folder(const std::filesystem::path& folder);

}  // namespace zarnowel::engine
