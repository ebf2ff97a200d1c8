// Whole-buffer positional reads and writes on descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libtorrent/error_code.hpp>

namespace zarnowel::bt::disk {

// Writes all of `buf` at `offset`, retrying short writes and interruptions.
lt::error_code write_all(int fd, const char* buf, std::size_t size, std::int64_t offset);
// Reads up to `size` bytes at `offset` until the buffer is full or the file ends; `got` tells how
// many were read.
lt::error_code read_all(int fd, char* buf, std::size_t size, std::int64_t offset, std::size_t& got);

}  // namespace zarnowel::bt::disk
