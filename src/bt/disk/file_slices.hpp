// How a range of a piece lies on the torrent's files.
#pragma once

#include <cstdint>
#include <vector>

#include <libtorrent/file_storage.hpp>

namespace zarnowel::bt::disk {

// One stretch of a piece range inside one file. Zero-length files never appear.
struct FileSlice {
    lt::file_index_t file;
    std::int64_t file_offset = 0;  // where the stretch starts in the file
    int buffer_offset = 0;         // where it starts in the range
    int length = 0;
    bool pad = false;  // the file holds no data: reads give zeros, writes are dropped

    bool operator==(const FileSlice&) const = default;
};

// The file stretches covering `length` bytes at `offset` in `piece`, in order. A range past the
// end of the torrent is cut at the end.
std::vector<FileSlice> map_range(const lt::file_storage& fs, lt::piece_index_t piece, int offset,
                                 int length);

}  // namespace zarnowel::bt::disk
