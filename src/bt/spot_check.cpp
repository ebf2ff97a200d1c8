/*
 * Checks pieces that a stored bitfield marks present by reading them from where the disk layer
 * keeps them and hashing them. PieceReader decides once, per file, whether the file's bytes are
 * zeros (pad), lie in the file on disk, or lie in the part file. It then builds a piece from the
 * file slices that map_block yields. spot_check checks every present piece the part file holds
 * plus a random sample of the other present pieces. Each is compared with its SHA-1 hash, or, for
 * torrents without v1 hashes, with a merkle root built by v2_piece_matches and merkle_root; the
 * first failure ends the check.
 */
#include "bt/spot_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <random>

#include "bt/disk/part_file.hpp"

namespace zarnowel::bt {
namespace {

// The span one v2 leaf hash covers; the last leaf of a piece may cover less.
constexpr int kBlockSize = 16 * 1024;

// Where the disk layer keeps a file's bytes.
enum class Place { Pad, File, PartFile };

// Reads pieces where the disk layer reads them: pad files as zeros, files left out that did not
// exist when the torrent started from the part file, everything else from the files.
class PieceReader {
  public:
    // The part file sits in the output folder, named "." plus the hex of the best info hash plus
    // ".parts".
    PieceReader(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                const std::optional<std::vector<FileId>>& only_files)
        : meta_(meta),
          folder_(folder),
          part_(folder.string(),
                "." + lt::aux::to_hex(meta.info->info_hashes().get_best()) + ".parts",
                meta.info->num_pieces(), meta.info->piece_length()) {
        const auto& fs = meta.info->files();
        auto count = static_cast<std::size_t>(fs.num_files());
        // Without a selection every file counts as selected. With one, only the listed ids count,
        // mapped through engine_index to engine file indexes; ids past the end of engine_index are
        // skipped.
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
        // Looked up once here; while the part file is absent, in_part_file answers false without
        // asking part_.
        has_part_file_ = std::filesystem::exists(part_.path(), ec);
        places_.assign(count, Place::File);
        for (lt::file_index_t i : fs.file_range()) {
            auto k = static_cast<std::size_t>(static_cast<int>(i));
            struct stat st {};
            if (fs.pad_file_at(i)) {
                places_[k] = Place::Pad;
            } else if (!selected[k] && ::stat(path_of(i).c_str(), &st) != 0) {
                places_[k] = Place::PartFile;
            }
        }
    }

    bool in_part_file(int piece) { return has_part_file_ && part_.has(piece); }

    // The first `length` bytes of a piece.
    bool read(lt::piece_index_t piece, int length, std::vector<char>& buf) {
        // Filling with zeros first leaves pad slices as zeros, because the loop skips them.
        buf.assign(static_cast<std::size_t>(length), 0);
        int at = 0;
        // Slices arrive in piece order, so `at` is each slice's offset within the piece: slices of
        // 10 and 6 bytes land at 0 and 10.
        for (const auto& slice : meta_.info->files().map_block(piece, 0, length)) {
            auto place = places_[static_cast<std::size_t>(static_cast<int>(slice.file_index))];
            int offset = at;
            at += static_cast<int>(slice.size);
            lt::span<char> part(buf.data() + offset, static_cast<std::ptrdiff_t>(slice.size));
            if (place == Place::Pad || slice.size == 0) {
                continue;
            }
            if (place == Place::PartFile) {
                // The part file is addressed by piece and by offset within the piece, not by file
                // offset.
                if (part_.read(static_cast<int>(piece), offset, part)) {
                    return false;
                }
                continue;
            }
            // Each slice opens and closes its own file descriptor.
            int fd = ::open(path_of(slice.file_index).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            ssize_t n =
                ::pread(fd, part.data(), static_cast<std::size_t>(part.size()), slice.offset);
            ::close(fd);
            // A short read, as from a file shorter than the torrent says, fails the whole piece.
            if (n != part.size()) {
                return false;
            }
        }
        return true;
    }

  private:
    std::string path_of(lt::file_index_t file) const {
        return (folder_ / meta_.relative_paths[static_cast<std::size_t>(static_cast<int>(file))])
            .string();
    }

    const TorrentMetaView::Data& meta_;
    std::filesystem::path folder_;
    disk::PartFile part_;
    bool has_part_file_ = false;
    std::vector<Place> places_;  // per engine file index
};

// Pads the level with default-constructed hashes up to a power of two, then hashes pairs into
// parents until one hash is left. For example, 3 leaves become 4, then 2, then 1. An empty level
// becomes one default hash, which is returned as it is.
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
    // The first slice with bytes names the piece's file; zero-length slices are skipped so an
    // empty file is never chosen.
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
    // The piece's index within its own file: a file starting at 4 MiB with 1 MiB pieces makes
    // piece 6 index 2, whose hash is bytes 64 to 95 of the layer.
    auto index = static_cast<std::ptrdiff_t>(static_cast<int>(piece) -
                                             fs.file_offset(*file) / fs.piece_length());
    auto hash_size = static_cast<std::ptrdiff_t>(lt::sha256_hash::size());
    // A piece before the file's start, or a layer too short to hold its hash, counts as a
    // mismatch.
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
        // A short last piece gets padded to a full subtree: with 1 MiB pieces, a 40 KiB tail
        // yields 3 leaves, resized to 64.
        leaves.resize(static_cast<std::size_t>(fs.piece_length() / kBlockSize));
    }
    return merkle_root(std::move(leaves)) == lt::sha256_hash(layer.data() + index * hash_size);
}

}  // namespace

bool spot_check(const TorrentMetaView::Data& meta, const std::filesystem::path& folder,
                const std::optional<std::vector<FileId>>& only_files, const std::vector<bool>& have,
                int random_pieces) {
    const auto& info = *meta.info;
    PieceReader reader(meta, folder, only_files);
    std::vector<int> pieces;
    std::vector<int> others;
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (have[i]) {
            auto piece = static_cast<int>(i);
            (reader.in_part_file(piece) ? pieces : others).push_back(piece);
        }
    }
    std::mt19937 rng(std::random_device{}());
    std::shuffle(others.begin(), others.end(), rng);
    // Keeps at most random_pieces of the shuffled pool, for example 5 of 200.
    others.resize(std::min(others.size(), static_cast<std::size_t>(random_pieces)));
    pieces.insert(pieces.end(), others.begin(), others.end());

    bool v1 = info.info_hashes().has_v1();
    const auto& fs = info.files();
    std::vector<char> buffer;
    for (int p : pieces) {
        lt::piece_index_t piece(p);
        // piece_size2 ends a piece at the end of its file, as v2 hashing does; piece_size can span
        // several files.
        if (!reader.read(piece, v1 ? fs.piece_size(piece) : fs.piece_size2(piece), buffer)) {
            return false;
        }
        // A hybrid torrent has v1 hashes, so it is checked with SHA-1 only.
        bool matches = v1 ? lt::hasher(buffer.data(), static_cast<int>(buffer.size())).final() ==
                                info.hash_for_piece(piece)
                          : v2_piece_matches(info, piece, buffer);
        if (!matches) {
            return false;
        }
    }
    return true;
}

}  // namespace zarnowel::bt
