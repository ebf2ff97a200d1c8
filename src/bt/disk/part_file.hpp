// Pieces kept aside from the torrent's files: the parts of pieces that fall in files the user
// left out, while a neighbouring chosen file needs the rest of the piece.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/span.hpp>

namespace zarnowel::bt::disk {

// File layout: a table (big-endian 32-bit piece count, piece length, then per piece the slot
// holding it or 0xffffffff), rounded up to 1 KiB, followed by the slots, one piece length each.
// Slot entries are written as soon as they change, so data written is never orphaned by a crash.
// Thread-safe.
class PartFile {
  public:
    PartFile(std::string folder, std::string name, int num_pieces, int piece_length);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Reads kept bytes of a piece; bytes of a piece not kept read as zeros.
    lt::error_code read(int piece, int offset, lt::span<char> buf);
    lt::error_code write(int piece, int offset, lt::span<const char> buf);
    bool has(int piece);
    // Gives up a piece's slot.
    lt::error_code erase(int piece);
    // Closes the file, removing it when it keeps no piece.
    lt::error_code close();
    // Moves the file to another folder.
    lt::error_code move_to(const std::string& folder);
    // Deletes the file.
    lt::error_code remove();
    std::string path() const;

  private:
    lt::error_code open_locked(bool create);
    lt::error_code write_entry_locked(int piece);
    std::int64_t slot_offset(std::uint32_t slot) const;

    std::mutex lock_;
    std::string folder_;
    std::string name_;
    int num_pieces_;
    int piece_length_;
    int header_size_;
    int fd_ = -1;
    bool loaded_ = false;
    std::vector<std::uint32_t> slots_;  // per piece
    std::vector<bool> used_;            // per slot
};

}  // namespace zarnowel::bt::disk
