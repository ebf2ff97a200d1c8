// What the program last left on disk for a torrent, kept beside its bitfield in
// "<hash>.stamps": the file system of the folder the torrent was placed in (the folder that holds
// its own folder), and per file the size, modification time and change time it had when the program
// last wrote it or verified its pieces. A change time cannot be set back by another program, so
// a file edited behind the program's back, even with its old modification time put back, has a
// stamp of its own. A missing or unreadable stamps file means "unknown".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zarnowel::bt {

// Time since the epoch, as file times are kept.
using FileTime = std::chrono::nanoseconds;

FileTime modified_at(const struct stat& info);

struct FileStamp {
    std::int64_t size = 0;
    FileTime modified{0};
    FileTime changed{0};

    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& info);
// The stamp of a regular file; none when it cannot be looked at or is no regular file.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path);

// The file system a folder is on: its device number, and the file system's own id (statfs),
// which stays the same when a drive comes back under another device number (ext4, btrfs and NTFS
// derive it from the volume's id). Others have no id that outlives the device number: FUSE file
// systems (exFAT, ntfs-3g, sshfs) and CIFS answer 0, vfat, exfat and xfs answer the device number.
struct PlacedOn {
    std::uint64_t device = 0;
    std::uint64_t file_system = 0;
    // How many folders above this one its file system is mounted (0: at the folder itself);
    // none when unknown.
    std::optional<std::uint32_t> mount_depth;

    bool operator==(const PlacedOn&) const = default;
    // Whether `file_system` tells the drive apart whatever its device number.
    bool lasting_id() const { return file_system != 0 && file_system != device; }
};

struct TorrentStamps {
    // Where the placement folder was when the torrent was added or last seen there.
    std::optional<PlacedOn> placed_on;
    // By the engine's file index.
    std::map<int, FileStamp> files;

    bool operator==(const TorrentStamps&) const = default;
};

std::string render_stamps(const TorrentStamps& stamps);
// None when the text is not a stamps file.
std::optional<TorrentStamps> parse_stamps(const std::string& text);

// The folder a torrent was placed in: the one that holds its own output folder.
std::filesystem::path placement_folder(const std::filesystem::path& output_folder);

// Whether the placement folder can be reached where the torrent was placed: none when it can,
// else why not: missing, or an empty mount point in place of its drive. Under another device
// number than `placed_on`, the folder is still on its drive when its file system's lasting id is
// the same, or when it holds the torrent's own folder (nothing is ever created beneath an empty
// mount point), or, for a file system without a lasting id, when a file system is mounted where
// the drive was (an empty mount point is a folder of the file system above it). Without
// `placed_on` nothing tells the drive apart, and a present folder counts as the drive. Blocks for
// as long as the folder does.
std::optional<std::string> placement_out_of_reach(const std::filesystem::path& output_folder,
                                                  const std::optional<PlacedOn>& placed_on);

// The file system the placement folder is on, none when it cannot be looked at.
std::optional<PlacedOn> placement_of(const std::filesystem::path& output_folder);

}  // namespace zarnowel::bt
