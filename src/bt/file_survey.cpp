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
#include "bt/disk/part_file.hpp"

namespace zarnowel::bt {
namespace {

constexpr int kBlockSize = 16 * 1024;

// Where the disk layer keeps a file's bytes.
enum class Place { Pad, File, PartFile };

// How a piece read ended: 0 when whole, `kShort` when a file ends before the piece does, else the
// error number of the call that failed.
constexpr int kShort = -1;

// Reads pieces where the disk layer reads them: pad files as zeros, files left out that did not
// exist when the torrent started from the part file, everything else from the files.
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
        auto count = static_cast<std::size_t>(fs.num_files());
        std::vector<bool> selected(count, !only_files);
        if (only_files) {
            for (FileId id : *only_files) {
                if (id < meta.engine_index.size()) {
                    selected[static_cast<std::size_t>(static_cast<int>(meta.engine_index[id]))] =
                        true;
                }
            }
        }
        std::error_code ec;
        has_part_file_ = std::filesystem::exists(part_.path(), ec);
        places_.assign(count, Place::File);
        for (lt::file_index_t i : fs.file_range()) {
            auto k = static_cast<std::size_t>(static_cast<int>(i));
            struct stat st {};
            if (fs.pad_file_at(i)) {
                places_[k] = Place::Pad;
            } else if (!selected[k] && disk::stat_in_folder(folder_, relative_path(i), st) != 0) {
                places_[k] = Place::PartFile;
            }
        }
    }

    bool in_part_file(int piece) { return has_part_file_ && part_.has(piece); }

    Place place(lt::file_index_t file) const {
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
            if (where == Place::Pad || slice.size == 0) {
                continue;
            }
            if (where == Place::PartFile) {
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

    const std::string& relative_path(lt::file_index_t file) const {
        return meta_.relative_paths[static_cast<std::size_t>(static_cast<int>(file))];
    }

    std::string path_of(lt::file_index_t file) const {
        return (folder_ / meta_.relative_paths[static_cast<std::size_t>(static_cast<int>(file))])
            .string();
    }

  private:
    const TorrentMetaView::Data& meta_;
    std::filesystem::path folder_;
    disk::PartFile part_;
    bool has_part_file_ = false;
    std::vector<Place> places_;  // per engine file index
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

// The files a piece lies in, pad files left out.
template <typename Visit>
void for_each_file(const lt::file_storage& fs, lt::piece_index_t piece, int length, Visit visit) {
    for (const auto& slice : fs.map_block(piece, 0, length)) {
        if (slice.size > 0 && !fs.pad_file_at(slice.file_index)) {
            visit(slice);
        }
    }
}

}  // namespace

FileSurvey survey_files(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                        const std::optional<std::vector<FileId>>& only_files,
                        std::vector<bool> have, std::optional<FileTime> stored_at,
                        const std::optional<TorrentStamps>& stamps, bool drop_gone, bool placed,
                        int random_pieces) {
    const auto& info = *meta.info;
    const auto& fs = info.files();
    const bool v1 = info.info_hashes().has_v1();
    auto length_of = [&](lt::piece_index_t piece) {
        return v1 ? fs.piece_size(piece) : fs.piece_size2(piece);
    };
    FileSurvey out;
    auto out_of_reach = [&](std::filesystem::path path, std::string reason) {
        out.verdict = FileSurvey::Verdict::OutOfReach;
        out.path = std::move(path);
        out.reason = std::move(reason);
        out.rechecked = false;
        return out;
    };
    PieceReader reader(meta, folder, only_files);
    auto files = static_cast<std::size_t>(fs.num_files());
    auto index = [](lt::file_index_t file) {
        return static_cast<std::size_t>(static_cast<int>(file));
    };
    // Per file: how far into it the verified pieces reach.
    std::vector<std::int64_t> needed(files, 0);
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (have[p]) {
            lt::piece_index_t piece(static_cast<int>(p));
            for_each_file(fs, piece, length_of(piece), [&](const lt::file_slice& slice) {
                auto& n = needed[index(slice.file_index)];
                n = std::max(n, slice.offset + slice.size);
            });
        }
    }
    // Whether every verified piece of a file is kept in the part file.
    auto kept_aside = [&](lt::file_index_t file) {
        auto size = fs.file_size(file);
        auto last = fs.map_file(file, size - 1, 1).piece;
        for (auto piece = fs.map_file(file, 0, 1).piece; piece <= last; ++piece) {
            auto p = static_cast<std::size_t>(static_cast<int>(piece));
            if (p < have.size() && have[p] && !reader.in_part_file(static_cast<int>(piece))) {
                return false;
            }
        }
        return true;
    };
    enum class Look { Unchanged, Changed, Gone };
    std::vector<Look> looks(files, Look::Unchanged);
    std::size_t present = 0;
    std::optional<std::pair<std::filesystem::path, std::string>> first_gone;
    for (lt::file_index_t file : fs.file_range()) {
        auto k = index(file);
        if (needed[k] == 0 || reader.place(file) != Place::File) {
            continue;
        }
        auto path = reader.path_of(file);
        struct stat st {};
        std::optional<int> gone;
        if (int e = disk::stat_in_folder(folder, reader.relative_path(file), st)) {
            if (e != ENOENT && e != ENOTDIR) {
                return out_of_reach(path, std::strerror(e));
            }
            gone = e;
        } else if (!S_ISREG(st.st_mode)) {
            gone = EISDIR;
        }
        if (gone && kept_aside(file)) {
            // Ticked while its bytes were still kept aside, and not yet moved out: its pieces
            // are hashed again from where they are read now.
            looks[k] = Look::Changed;
            continue;
        }
        if (gone) {
            looks[k] = Look::Gone;
            if (!first_gone) {
                first_gone.emplace(path, std::strerror(*gone));
            }
            continue;
        }
        ++present;
        auto stamp = stamp_of(st);
        out.seen[static_cast<int>(k)] = stamp;
        auto known = stamps ? stamps->files.find(static_cast<int>(k))
                            : std::map<int, FileStamp>::const_iterator{};
        bool changed = stamps && known != stamps->files.end()
                           ? known->second != stamp
                           : !stored_at || modified_at(st) > *stored_at;
        if (st.st_size < needed[k] || changed) {
            looks[k] = Look::Changed;
        }
    }
    if (first_gone && (!drop_gone || (present == 0 && !placed))) {
        return out_of_reach(first_gone->first, first_gone->second);
    }
    // Pieces in files gone are dropped; those in changed files are hashed again.
    std::vector<int> again;
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (!have[p]) {
            continue;
        }
        lt::piece_index_t piece(static_cast<int>(p));
        bool gone = false;
        bool changed = false;
        for_each_file(fs, piece, length_of(piece), [&](const lt::file_slice& slice) {
            gone = gone || looks[index(slice.file_index)] == Look::Gone;
            changed = changed || looks[index(slice.file_index)] == Look::Changed;
        });
        if (gone) {
            have[p] = false;
            out.rechecked = true;
        } else if (changed) {
            again.push_back(static_cast<int>(p));
        }
    }
    std::vector<char> buffer;
    for (int p : again) {
        lt::piece_index_t piece(p);
        int read = reader.read(piece, length_of(piece), buffer);
        if (read > 0 && read != ENOENT && read != ENOTDIR) {
            return out_of_reach(folder, std::strerror(read));
        }
        if (read != 0 || !piece_matches(info, piece, buffer)) {
            have[static_cast<std::size_t>(p)] = false;
        }
        out.rechecked = true;
    }
    // The spot check, among the pieces not hashed just now.
    std::vector<bool> hashed(have.size(), false);
    for (int p : again) {
        hashed[static_cast<std::size_t>(p)] = true;
    }
    std::vector<int> pieces;
    std::vector<int> others;
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (have[i] && !hashed[i]) {
            auto piece = static_cast<int>(i);
            (reader.in_part_file(piece) ? pieces : others).push_back(piece);
        }
    }
    std::mt19937 rng(std::random_device{}());
    std::shuffle(others.begin(), others.end(), rng);
    others.resize(std::min(others.size(), static_cast<std::size_t>(random_pieces)));
    pieces.insert(pieces.end(), others.begin(), others.end());
    for (int p : pieces) {
        lt::piece_index_t piece(p);
        int read = reader.read(piece, length_of(piece), buffer);
        if (read > 0 && read != ENOENT && read != ENOTDIR) {
            return out_of_reach(folder, std::strerror(read));
        }
        if (read != 0 || !piece_matches(info, piece, buffer)) {
            out.verdict = FileSurvey::Verdict::Corrupt;
            return out;
        }
    }
    out.have = std::move(have);
    return out;
}

}  // namespace zarnowel::bt
