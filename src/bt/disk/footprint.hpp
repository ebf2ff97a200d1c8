// Where a storage's files lie on disk, to tell whether two storages may write the same file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarnowel::bt::disk {

// Where a storage keeps its files, as the torrent names them.
struct FilePlaces {
    std::string folder;
    std::vector<std::string> files;  // below `folder` (or absolute ones); no pad files
};

// Two storages may write the same file when they keep their files in one folder (the same path,
// or one folder on disk reached by two names), since the engine may still rename the files inside
// it, or when a file path is shared. Paths are compared without regard to case (the file system
// may ignore it) and with the links on the way to each file's folder followed, also those inside
// the storage's own folder. Looks at the disk once, when made.
class Footprint {
  public:
    // `files` are the paths below `folder` (or absolute ones); pad files are left out.
    Footprint(const std::string& folder, const std::vector<std::string>& files);

    bool overlaps(const Footprint& other) const;

  private:
    std::string folder_;
    std::optional<std::pair<dev_t, ino_t>> folder_id_;
    std::vector<std::string> files_;  // sorted
};

}  // namespace zarnowel::bt::disk
