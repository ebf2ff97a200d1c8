// Metadata views, handles and torrent sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/hex.hpp>

#include "bt/session_state.hpp"
#include "logging/quote.hpp"
#include "logging/utf8.hpp"

namespace zarnowel::bt {
// Pad files get an entry in relative_paths, which is indexed by the engine's file index, but none
// in files or engine_index, which are indexed by our FileId. The total sums only the non-pad
// lengths.
std::shared_ptr<const TorrentMetaView::Data> make_meta(
    std::shared_ptr<const lt::torrent_info> info) {
    auto data = std::make_shared<TorrentMetaView::Data>();
    const auto& fs = info->files();
    lt::error_code ec;
    auto section = info->info_section();
    // The name is taken from the raw info dictionary. When the section does not decode to a
    // dictionary or has no string name, it stays unset.
    lt::bdecode_node dict = lt::bdecode(section, ec);
    if (!ec && dict.type() == lt::bdecode_node::dict_t) {
        auto name = dict.dict_find_string("name");
        if (name) {
            auto text = name.string_value();
            data->name = logging::to_valid_utf8(std::string_view(text.data(), text.size()));
        }
    }
    // Multi-file torrents keep their files directly in the output folder, without the
    // torrent's name as an extra folder level.
    std::string root = fs.name() + "/";
    for (lt::file_index_t i : fs.file_range()) {
        std::string path = fs.file_path(i);
        // For a name of "album", "album/cd1/a.flac" becomes "cd1/a.flac". A single-file torrent's
        // path "album" lacks the "album/" prefix and is kept whole.
        if (path.compare(0, root.size(), root) == 0) {
            path.erase(0, root.size());
        }
        // This is pushed before the pad check so that its positions stay those of the engine's
        // file indexes.
        data->relative_paths.push_back(path);
        if (fs.pad_file_at(i)) {
            continue;
        }
        FileEntry entry;
        entry.display_name = logging::to_valid_utf8(path);
        entry.length = static_cast<std::uint64_t>(fs.file_size(i));
        entry.offset = static_cast<std::uint64_t>(fs.file_offset(i));
        data->total += entry.length;
        data->files.push_back(std::move(entry));
        // With files a, pad, b, our ids 0 and 1 map to engine indexes 0 and 2.
        data->engine_index.push_back(i);
    }
    // This is the v1 hash as hex when the torrent has one, else the hash get_best() gives.
    data->hash_hex = info->info_hashes().has_v1() ? lt::aux::to_hex(info->info_hashes().v1)
                                                  : lt::aux::to_hex(info->info_hashes().get_best());
    data->info = std::move(info);
    return data;
}

TorrentMetaView::TorrentMetaView(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const std::optional<std::string>& TorrentMetaView::torrent_name() const {
    return data_->name;
}
const std::vector<FileEntry>& TorrentMetaView::file_entries() const {
    return data_->files;
}
// The lengths come in FileId order, so pad files are absent.
std::vector<std::uint64_t> TorrentMetaView::file_lengths() const {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(data_->files.size());
    for (const auto& f : data_->files) {
        lengths.push_back(f.length);
    }
    return lengths;
}
std::uint64_t TorrentMetaView::total_size() const {
    return data_->total;
}
std::uint32_t TorrentMetaView::piece_length() const {
    return static_cast<std::uint32_t>(data_->info->piece_length());
}
std::uint32_t TorrentMetaView::num_pieces() const {
    return static_cast<std::uint32_t>(data_->info->num_pieces());
}
const std::string& TorrentMetaView::info_hash_hex() const {
    return data_->hash_hex;
}

TorrentHandle::TorrentHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
TorrentId TorrentHandle::id() const {
    return state_->id;
}
const std::string& TorrentHandle::info_hash_hex() const {
    return state_->hash_hex;
}

TorrentSource magnet_source(std::string uri) {
    return TorrentSource{TorrentSource::Magnet{std::move(uri)}};
}

Result<TorrentSource> load_torrent_file(const std::filesystem::path& path) {
    Error failed{"error reading local file " + logging::quoted(path)};
    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed;
    }
    struct stat info {};
    // A directory can be opened read-only, so it is refused here, and a failed fstat is refused
    // likewise. Every failure returns the same error, which names only the path.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return failed;
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of zero ends the loop at end of file, so an empty file gives empty bytes and
        // succeeds.
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // A read cut short by a signal is retried rather than treated as a failure.
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return failed;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return TorrentSource{TorrentSource::FileBytes{path, std::move(bytes)}};
}

}  // namespace zarnowel::bt
