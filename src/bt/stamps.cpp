/*
 * Writes a torrent's stamps as line-based text and reads them back. It also records and later
 * checks which file system holds the folder a torrent was placed in. placement_of captures the
 * placement folder's device number, statfs id and mount depth. placement_out_of_reach compares the
 * folder's present state with that record. It tries the lasting id, then a mount at the recorded
 * depth, then whether the output folder shares the placement folder's device. mount_root,
 * mount_depth and mounted_at find mount points by walking "..".
 */
#include "bt/stamps.hpp"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace zarnowel::bt {
namespace {

// parse_stamps rejects any text whose first line differs from this.
constexpr std::string_view kHeader = "zarnowel-stamps 1";
// Deeper than any folder a path can name.
constexpr std::uint32_t kMostDepth = 2048;

FileTime time_of(const struct timespec& at) {
    // Full precision is kept: tv_sec 10 with tv_nsec 5 gives 10000000005 ns.
    return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
}

}  // namespace

FileTime modified_at(const struct stat& info) {
    return time_of(info.st_mtim);
}

FileStamp stamp_of(const struct stat& info) {
    return FileStamp{static_cast<std::int64_t>(info.st_size), time_of(info.st_mtim),
                     time_of(info.st_ctim)};
}

std::optional<FileStamp> stamp_file(const std::filesystem::path& path) {
    struct stat info {};
    // Folders, devices and paths that stat fails on all give no stamp.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return stamp_of(info);
}

std::string render_stamps(const TorrentStamps& stamps) {
    std::ostringstream out;
    // Header first, then an optional "placed <device> <fs id> [depth]" line, then one "file
    // <index> <size> <mtime ns> <ctime ns>" line per file in ascending index. Every line ends with
    // a line feed.
    out << kHeader << '\n';
    if (stamps.placed_on) {
        out << "placed " << stamps.placed_on->device << ' ' << stamps.placed_on->file_system;
        if (stamps.placed_on->mount_depth) {
            out << ' ' << *stamps.placed_on->mount_depth;
        }
        out << '\n';
    }
    for (const auto& [index, stamp] : stamps.files) {
        out << "file " << index << ' ' << stamp.size << ' ' << stamp.modified.count() << ' '
            << stamp.changed.count() << '\n';
    }
    return out.str();
}

std::optional<TorrentStamps> parse_stamps(const std::string& text) {
    // Every line ends with a line feed: a file cut short is not taken for a whole one.
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        return std::nullopt;
    }
    TorrentStamps out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        // A later placed line replaces an earlier one; a repeated file index likewise keeps its
        // last line.
        if (kind == "placed") {
            PlacedOn placed;
            if (!(fields >> placed.device >> placed.file_system)) {
                return std::nullopt;
            }
            // Written without the mount depth before it was kept.
            std::int64_t depth = 0;
            // A missing depth makes this read fail with eof set, which is accepted; failing before
            // the end means a non-numeric field.
            if (fields >> depth) {
                if (depth < 0 || depth >= kMostDepth) {
                    return std::nullopt;
                }
                placed.mount_depth = static_cast<std::uint32_t>(depth);
            } else if (!fields.eof()) {
                return std::nullopt;
            }
            out.placed_on = placed;
        } else if (kind == "file") {
            int index = 0;
            std::int64_t size = 0;
            std::int64_t modified = 0;
            std::int64_t changed = 0;
            // Negative indexes are rejected; size and times are taken as written.
            if (!(fields >> index >> size >> modified >> changed) || index < 0) {
                return std::nullopt;
            }
            out.files[index] = FileStamp{size, FileTime(modified), FileTime(changed)};
        } else {
            // Any other first word, an empty line included, invalidates the whole text.
            return std::nullopt;
        }
        std::string rest;
        // A field past the expected ones rejects the line.
        if (fields >> rest) {
            return std::nullopt;
        }
    }
    return out;
}

std::filesystem::path placement_folder(const std::filesystem::path& output_folder) {
    // After normalising, a trailing separator leaves an empty file name, so "/data/t/" is cut to
    // "/data/t"; both give "/data".
    auto normal = output_folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    return normal.parent_path();
}

namespace {

std::optional<std::uint64_t> file_system_id(const std::filesystem::path& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    static_assert(sizeof(fs.f_fsid) == sizeof(id));
    // f_fsid is copied byte for byte; the static_assert stops the build where its size differs.
    std::memcpy(&id, &fs.f_fsid, sizeof(id));
    return id;
}

// Whether the folder `info` describes is where a file system is mounted: its parent is on another
// one, or it is the root.
std::optional<bool> mount_root(const std::filesystem::path& folder, const struct stat& info) {
    struct stat above {};
    if (::stat((folder / "..").c_str(), &above) != 0) {
        return std::nullopt;
    }
    // At the root ".." is the folder itself, so the same inode on the same device also marks a
    // mount root.
    return above.st_dev != info.st_dev || above.st_ino == info.st_ino;
}

// How many folders above `folder` its file system is mounted. Parents are taken as ".." (the
// folder above on disk, also through a link).
std::optional<std::uint32_t> mount_depth(const std::filesystem::path& folder,
                                         const struct stat& info) {
    auto at = folder;
    struct stat here = info;
    // Each step stats one more "..": a placement folder /mnt/disk/dl on a drive mounted at
    // /mnt/disk gives 1. A failing stat, or 2048 steps without a mount root, gives none.
    for (std::uint32_t depth = 0; depth < kMostDepth; ++depth) {
        auto root = mount_root(at, here);
        if (!root) {
            return std::nullopt;
        }
        if (*root) {
            return depth;
        }
        at /= "..";
        if (::stat(at.c_str(), &here) != 0) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Whether a file system is mounted `depth` folders above `folder`, as the drive was.
bool mounted_at(const std::filesystem::path& folder, std::uint32_t depth) {
    auto at = folder;
    // Appends ".." rather than taking parent paths, so links resolve as they did in mount_depth.
    for (std::uint32_t i = 0; i < depth; ++i) {
        at /= "..";
    }
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) {
        return false;
    }
    // An unreadable parent counts as not mounted.
    return mount_root(at, info).value_or(false);
}

}  // namespace

std::optional<PlacedOn> placement_of(const std::filesystem::path& output_folder) {
    auto folder = placement_folder(output_folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    auto id = file_system_id(folder);
    if (!id) {
        return std::nullopt;
    }
    // A depth that cannot be found is stored as none; the placement is still returned.
    return PlacedOn{static_cast<std::uint64_t>(info.st_dev), *id, mount_depth(folder, info)};
}

std::optional<std::string> placement_out_of_reach(const std::filesystem::path& output_folder,
                                                  const std::optional<PlacedOn>& placed) {
    auto folder = placement_folder(output_folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        // A missing or unreadable folder is reported with stat's error text.
        return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::string(std::strerror(ENOTDIR));
    }
    if (!placed || static_cast<std::uint64_t>(info.st_dev) == placed->device) {
        return std::nullopt;
    }
    if (placed->lasting_id()) {
        if (file_system_id(folder) == placed->file_system) {
            return std::nullopt;
        }
    } else if (mounted_at(folder, placed->mount_depth.value_or(0))) {
        return std::nullopt;
    }
    struct stat own {};
    // The output folder must exist, be a folder, and share the placement folder's device.
    if (::stat(output_folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode) &&
        own.st_dev == info.st_dev) {
        return std::nullopt;
    }
    return std::string("not on the drive it was on (is the drive mounted?)");
}

}  // namespace zarnowel::bt
