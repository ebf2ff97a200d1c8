#include "bt/disk/file_slices.hpp"

#include <algorithm>

namespace zarnowel::bt::disk {

std::vector<FileSlice> map_range(const lt::file_storage& fs, lt::piece_index_t piece, int offset,
                                 int length) {
    std::vector<FileSlice> out;
    if (length <= 0 || fs.num_files() == 0) {
        return out;
    }
    std::int64_t start =
        static_cast<std::int64_t>(static_cast<int>(piece)) * fs.piece_length() + offset;
    std::int64_t end = std::min(start + length, fs.total_size());
    if (start >= end) {
        return out;
    }
    lt::file_index_t file = fs.file_index_at_offset(start);
    std::int64_t pos = start;
    while (pos < end && file < fs.end_file()) {
        std::int64_t file_start = fs.file_offset(file);
        std::int64_t file_end = file_start + fs.file_size(file);
        if (file_end > pos) {
            std::int64_t stop = std::min(end, file_end);
            out.push_back(FileSlice{file, pos - file_start, static_cast<int>(pos - start),
                                    static_cast<int>(stop - pos), fs.pad_file_at(file)});
            pos = stop;
        }
        ++file;
    }
    return out;
}

}  // namespace zarnowel::bt::disk
