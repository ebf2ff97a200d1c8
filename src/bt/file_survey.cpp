#include "bt/file_survey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <random>

#include "bt/disk/beneath.hpp"
#include "bt/disk/storage.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::bt {
namespace {

constexpr int kBlockSize = 16 * 1024;

// How a piece read ended: 0 when whole, `kShort` when a file ends before the piece does, else the
// error number of the call that failed.
constexpr int kShort = -1;

// Reads pieces where the disk layer keeps them (disk::place_of), the files resolved beneath the
// folder. The torrent is not added yet: a file left out is kept in place when it exists now.
class PieceReader {
  public:
    PieceReader(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                const std::optional<std::vector<FileId>>& only_files)
        : meta_(meta),
          folder_(folder),
          part_(folder.string(),
                "." + lt::aux::to_hex(meta.info->info_hashes().get_best()) + ".parts",
                meta.info->num_pieces(), meta.info->piece_length()) {
        const auto& fs = meta.info->files();
        disk::FilePriorities priorities(static_cast<std::size_t>(fs.num_files()),
                                        only_files ? lt::dont_download : lt::default_priority);
        if (only_files) {
            for (FileId id : *only_files) {
                if (id < meta.engine_index.size()) {
                    priorities[meta.engine_index[id]] = lt::default_priority;
                }
            }
        }
        std::error_code ec;
        has_part_file_ = std::filesystem::exists(part_.path(), ec);
        for (lt::file_index_t i : fs.file_range()) {
            // Whether a file exists decides its place only when it is left out: looked at only
            // then.
            struct stat st {};
            bool existed = disk::left_out(fs, i, priorities) && stat(i, st) == 0;
            places_.push_back(disk::place_of(fs, i, priorities, existed));
        }
    }

    bool in_part_file(int piece) { return has_part_file_ && part_.has(piece); }

    disk::Place place(lt::file_index_t file) const {
        return places_[static_cast<std::size_t>(static_cast<int>(file))];
    }

    // The first `length` bytes of a piece.
    int read(lt::piece_index_t piece, int length, std::vector<char>& buf) {
        buf.assign(static_cast<std::size_t>(length), 0);
        int at = 0;
        for (const auto& slice : meta_.info->files().map_block(piece, 0, length)) {
            auto where = place(slice.file_index);
            int offset = at;
            at += static_cast<int>(slice.size);
            lt::span<char> part(buf.data() + offset, static_cast<std::ptrdiff_t>(slice.size));
            if (where == disk::Place::Pad || slice.size == 0) {
                continue;
            }
            if (where == disk::Place::PartFile) {
                if (auto ec = part_.read(static_cast<int>(piece), offset, part)) {
                    return ec.value() != 0 ? ec.value() : EIO;
                }
                continue;
            }
            int fd = disk::open_in_folder(folder_, relative_path(slice.file_index), O_RDONLY);
            if (fd < 0) {
                return -fd;
            }
            ssize_t n =
                ::pread(fd, part.data(), static_cast<std::size_t>(part.size()), slice.offset);
            int error = errno;
            ::close(fd);
            if (n < 0) {
                return error;
            }
            if (n != part.size()) {
                return kShort;
            }
        }
        return 0;
    }

    // Looks at a file beneath the folder: 0 or an errno.
    int stat(lt::file_index_t file, struct stat& st) const {
        return disk::stat_in_folder(folder_, relative_path(file), st);
    }

    std::string path_of(lt::file_index_t file) const {
        return (folder_ / relative_path(file)).string();
    }

    const lt::torrent_info& info() const { return *meta_.info; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    const std::string& relative_path(lt::file_index_t file) const {
        return meta_.relative_paths[static_cast<std::size_t>(static_cast<int>(file))];
    }

    const TorrentMetaView::Data& meta_;
    std::filesystem::path folder_;
    disk::PartFile part_;
    bool has_part_file_ = false;
    std::vector<disk::Place> places_;  // per engine file index
};

lt::sha256_hash merkle_root(std::vector<lt::sha256_hash> level) {
    std::size_t width = 1;
    while (width < level.size()) {
        width *= 2;
    }
    level.resize(width);
    while (level.size() > 1) {
        std::vector<lt::sha256_hash> up;
        up.reserve(level.size() / 2);
        for (std::size_t i = 0; i < level.size(); i += 2) {
            lt::hasher256 h;
            h.update(level[i]);
            h.update(level[i + 1]);
            up.push_back(h.final());
        }
        level = std::move(up);
    }
    return level.front();
}

// A piece of a torrent without v1 hashes: the merkle root of its 16 KiB blocks against the
// file's piece layer, or against the file's root when the file fits in one piece.
bool v2_piece_matches(const lt::torrent_info& info, lt::piece_index_t piece,
                      const std::vector<char>& data) {
    const auto& fs = info.files();
    std::optional<lt::file_index_t> file;
    for (const auto& slice : fs.map_block(piece, 0, static_cast<int>(data.size()))) {
        if (slice.size > 0) {
            file = slice.file_index;
            break;
        }
    }
    if (!file) {
        return false;
    }
    auto layer = info.piece_layer(*file);
    auto index = static_cast<std::ptrdiff_t>(static_cast<int>(piece) -
                                             fs.file_offset(*file) / fs.piece_length());
    auto hash_size = static_cast<std::ptrdiff_t>(lt::sha256_hash::size());
    if (index < 0 || layer.size() < (index + 1) * hash_size) {
        return false;
    }
    std::vector<lt::sha256_hash> leaves;
    for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
        auto length = std::min<std::size_t>(kBlockSize, data.size() - at);
        leaves.push_back(lt::hasher256(data.data() + at, static_cast<int>(length)).final());
    }
    // A piece of a file longer than one piece spans a whole subtree of the file's tree.
    if (fs.file_size(*file) > fs.piece_length()) {
        leaves.resize(static_cast<std::size_t>(fs.piece_length() / kBlockSize));
    }
    return merkle_root(std::move(leaves)) == lt::sha256_hash(layer.data() + index * hash_size);
}

bool piece_matches(const lt::torrent_info& info, lt::piece_index_t piece,
                   const std::vector<char>& data) {
    if (info.info_hashes().has_v1()) {
        return lt::hasher(data.data(), static_cast<int>(data.size())).final() ==
               info.hash_for_piece(piece);
    }
    return v2_piece_matches(info, piece, data);
}

// The bytes a piece's hash covers: the whole piece for v1, up to the end of its file for v2.
int hashed_length(const lt::torrent_info& info, lt::piece_index_t piece) {
    const auto& fs = info.files();
    return info.info_hashes().has_v1() ? fs.piece_size(piece) : fs.piece_size2(piece);
}

// The files a piece lies in, pad files left out.
template <typename Visit>
void for_each_file(const lt::torrent_info& info, lt::piece_index_t piece, Visit visit) {
    const auto& fs = info.files();
    for (const auto& slice : fs.map_block(piece, 0, hashed_length(info, piece))) {
        if (slice.size > 0 && !fs.pad_file_at(slice.file_index)) {
            visit(slice);
        }
    }
}

std::size_t index_of(lt::file_index_t file) {
    return static_cast<std::size_t>(static_cast<int>(file));
}

// What puts the torrent out of reach when told: the file or folder that is gone or could not be
// looked at or read, and why.
struct Unreachable {
    std::filesystem::path path;
    std::string reason;
};

// How a file holding verified pieces was found.
enum class Look {
    Unchanged,
    // Its verified pieces are hashed again.
    Changed,
    // Deleted, or something else in its place: its verified pieces are dropped, or the torrent is
    // out of reach.
    Gone,
};

// The files holding verified pieces as found on disk.
struct FilesFound {
    std::vector<Look> looks;  // per engine file index
    // The first one gone, and why it counts as gone.
    std::optional<Unreachable> first_gone;
    // A file that could not be looked at (not merely gone): the look stopped there.
    std::optional<Unreachable> unreadable;
    std::map<int, FileStamp> seen;
};

// Per file (engine file index): how far into it the verified pieces reach; 0 for a file that
// holds none.
std::vector<std::int64_t> verified_reach(const lt::torrent_info& info,
                                         const std::vector<bool>& have) {
    std::vector<std::int64_t> reach(static_cast<std::size_t>(info.files().num_files()), 0);
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (have[p]) {
            for_each_file(info, lt::piece_index_t(static_cast<int>(p)),
                          [&](const lt::file_slice& slice) {
                              auto& n = reach[index_of(slice.file_index)];
                              n = std::max(n, slice.offset + slice.size);
                          });
        }
    }
    return reach;
}

// Whether every verified piece of a file is kept in the part file: a file ticked while its bytes
// were still kept aside, and not yet moved out, holds none of them yet.
bool kept_aside(const lt::file_storage& fs, lt::file_index_t file, const std::vector<bool>& have,
                PieceReader& reader) {
    auto last = fs.map_file(file, fs.file_size(file) - 1, 1).piece;
    for (auto piece = fs.map_file(file, 0, 1).piece; piece <= last; ++piece) {
        auto p = static_cast<std::size_t>(static_cast<int>(piece));
        if (p < have.size() && have[p] && !reader.in_part_file(static_cast<int>(piece))) {
            return false;
        }
    }
    return true;
}

// Whether a file found present changed since the progress was stored: its stamp differs from the
// stored one; without a stored stamp of it, it was modified after the progress was stored;
// without that time either, it counts as changed.
bool changed_since(const struct stat& st, const FileStamp& stamp, int file,
                   std::optional<FileTime> stored_at, const std::optional<TorrentStamps>& stamps) {
    if (stamps) {
        if (auto known = stamps->files.find(file); known != stamps->files.end()) {
            return known->second != stamp;
        }
    }
    return !stored_at || modified_at(st) > *stored_at;
}

// Looks at each file the disk layer reads verified pieces from (one stat each) and decides how it
// is found: gone (deleted, or no regular file in its place), changed (its stamp differs, it is
// shorter than its verified pieces need, or it is gone but its pieces are all still in the part
// file, where they are hashed again from), or unchanged.
FilesFound look_at_files(PieceReader& reader, const std::vector<bool>& have,
                         std::optional<FileTime> stored_at,
                         const std::optional<TorrentStamps>& stamps) {
    const auto& fs = reader.info().files();
    auto reach = verified_reach(reader.info(), have);
    FilesFound found;
    found.looks.assign(reach.size(), Look::Unchanged);
    for (lt::file_index_t file : fs.file_range()) {
        auto k = index_of(file);
        if (reach[k] == 0 || reader.place(file) != disk::Place::File) {
            continue;
        }
        struct stat st {};
        std::optional<int> gone;
        if (int e = reader.stat(file, st)) {
            if (e != ENOENT && e != ENOTDIR) {
                found.unreadable = Unreachable{reader.path_of(file), std::strerror(e)};
                return found;
            }
            gone = e;
        } else if (!S_ISREG(st.st_mode)) {
            gone = EISDIR;
        }
        if (gone && kept_aside(fs, file, have, reader)) {
            found.looks[k] = Look::Changed;
            continue;
        }
        if (gone) {
            found.looks[k] = Look::Gone;
            if (!found.first_gone) {
                found.first_gone = Unreachable{reader.path_of(file), std::strerror(*gone)};
            }
            continue;
        }
        auto stamp = stamp_of(st);
        found.seen[static_cast<int>(k)] = stamp;
        if (st.st_size < reach[k] ||
            changed_since(st, stamp, static_cast<int>(k), stored_at, stamps)) {
            found.looks[k] = Look::Changed;
        }
    }
    return found;
}

// Whether files found gone put the torrent out of reach rather than have their pieces dropped:
// unless the user asked for the torrent to go on. Its placement folder was found on its drive
// before, so the user, not the drive, took them.
bool gone_puts_out_of_reach(const FilesFound& found, bool drop_gone) {
    return found.first_gone && !drop_gone;
}

// Drops the verified pieces that lie in a file gone; answers whether any was dropped.
bool drop_pieces_of_gone_files(const lt::torrent_info& info, const std::vector<Look>& looks,
                               std::vector<bool>& have) {
    bool dropped = false;
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (!have[p]) {
            continue;
        }
        bool gone = false;
        for_each_file(info, lt::piece_index_t(static_cast<int>(p)),
                      [&](const lt::file_slice& slice) {
                          gone = gone || looks[index_of(slice.file_index)] == Look::Gone;
                      });
        if (gone) {
            have[p] = false;
            dropped = true;
        }
    }
    return dropped;
}

// The verified pieces that lie in a changed file: those are hashed again.
std::vector<int> pieces_of_changed_files(const lt::torrent_info& info,
                                         const std::vector<Look>& looks,
                                         const std::vector<bool>& have) {
    std::vector<int> out;
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (!have[p]) {
            continue;
        }
        bool changed = false;
        for_each_file(info, lt::piece_index_t(static_cast<int>(p)),
                      [&](const lt::file_slice& slice) {
                          changed = changed || looks[index_of(slice.file_index)] == Look::Changed;
                      });
        if (changed) {
            out.push_back(static_cast<int>(p));
        }
    }
    return out;
}

// Reads a piece where the disk layer keeps it and checks it against its hash into `intact`. A
// piece whose file is gone or ends short is not intact; any other read failure answers why it
// could not be read.
std::optional<Unreachable> check_piece(PieceReader& reader, lt::piece_index_t piece,
                                       std::vector<char>& buffer, bool& intact) {
    int read = reader.read(piece, hashed_length(reader.info(), piece), buffer);
    if (read > 0 && read != ENOENT && read != ENOTDIR) {
        return Unreachable{reader.folder(), std::strerror(read)};
    }
    intact = read == 0 && piece_matches(reader.info(), piece, buffer);
    return std::nullopt;
}

// Hashes `pieces` again and drops from `have` those that fail.
std::optional<Unreachable> hash_again(PieceReader& reader, const std::vector<int>& pieces,
                                      std::vector<bool>& have) {
    std::vector<char> buffer;
    for (int p : pieces) {
        bool intact = false;
        if (auto why = check_piece(reader, lt::piece_index_t(p), buffer, intact)) {
            return why;
        }
        if (!intact) {
            have[static_cast<std::size_t>(p)] = false;
        }
    }
    return std::nullopt;
}

// The pieces the spot check verifies, among the verified pieces not hashed just now (`hashed`):
// every one the part file holds (a change of file selection moves those bytes, so a crash may
// have left them half moved), then up to `random_pieces` others chosen at random.
std::vector<int> pieces_to_spot_check(PieceReader& reader, const std::vector<bool>& have,
                                      const std::vector<int>& hashed, int random_pieces) {
    std::vector<bool> skip(have.size(), false);
    for (int p : hashed) {
        skip[static_cast<std::size_t>(p)] = true;
    }
    std::vector<int> pieces;
    std::vector<int> others;
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (have[i] && !skip[i]) {
            auto piece = static_cast<int>(i);
            (reader.in_part_file(piece) ? pieces : others).push_back(piece);
        }
    }
    std::mt19937 rng(std::random_device{}());
    std::shuffle(others.begin(), others.end(), rng);
    others.resize(std::min(others.size(), static_cast<std::size_t>(random_pieces)));
    pieces.insert(pieces.end(), others.begin(), others.end());
    return pieces;
}

// Verifies `pieces` until one fails: `intact` tells whether all passed.
std::optional<Unreachable> spot_check(PieceReader& reader, const std::vector<int>& pieces,
                                      bool& intact) {
    std::vector<char> buffer;
    for (int p : pieces) {
        if (auto why = check_piece(reader, lt::piece_index_t(p), buffer, intact)) {
            return why;
        }
        if (!intact) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

FileSurvey survey_files(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                        const std::optional<std::vector<FileId>>& only_files,
                        std::vector<bool> have, std::optional<FileTime> stored_at,
                        const std::optional<TorrentStamps>& stamps, bool drop_gone,
                        int random_pieces) {
    const auto& info = *meta.info;
    PieceReader reader(meta, folder, only_files);
    FileSurvey out;
    auto out_of_reach = [&](Unreachable why) {
        out.verdict = FileSurvey::Verdict::OutOfReach;
        out.path = std::move(why.path);
        out.reason = std::move(why.reason);
        out.rechecked = false;
        return out;
    };
    auto found = look_at_files(reader, have, stored_at, stamps);
    out.seen = std::move(found.seen);
    if (found.unreadable) {
        return out_of_reach(std::move(*found.unreadable));
    }
    if (gone_puts_out_of_reach(found, drop_gone)) {
        return out_of_reach(std::move(*found.first_gone));
    }
    out.rechecked = drop_pieces_of_gone_files(info, found.looks, have);
    auto again = pieces_of_changed_files(info, found.looks, have);
    if (!again.empty()) {
        logging::log_info(logging::TARGET_LIBTORRENT,
                          logging::quoted(folder) + ": " + std::to_string(again.size()) +
                              " verified pieces hashed again, their files changed since the "
                              "progress was stored");
    }
    if (auto why = hash_again(reader, again, have)) {
        return out_of_reach(std::move(*why));
    }
    out.rechecked = out.rechecked || !again.empty();
    bool intact = true;
    if (auto why =
            spot_check(reader, pieces_to_spot_check(reader, have, again, random_pieces), intact)) {
        return out_of_reach(std::move(*why));
    }
    if (!intact) {
        out.verdict = FileSurvey::Verdict::Corrupt;
        return out;
    }
    out.have = std::move(have);
    return out;
}

}  // namespace zarnowel::bt
