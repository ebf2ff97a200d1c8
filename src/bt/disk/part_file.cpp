#include "bt/disk/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bt/disk/beneath.hpp"
#include "bt/disk/file_io.hpp"

namespace zarnowel::bt::disk {
namespace {

constexpr std::uint32_t kNoSlot = 0xffffffffu;

lt::error_code errno_code(int e) {
    return lt::error_code(e, boost::system::generic_category());
}

void put_be32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

std::uint32_t get_be32(const char* p) {
    auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

PartFile::PartFile(std::string folder, std::string name, int num_pieces, int piece_length)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      num_pieces_(num_pieces),
      piece_length_(piece_length),
      header_size_(
          static_cast<int>((8 + 4 * static_cast<std::int64_t>(num_pieces) + 1023) / 1024 * 1024)),
      slots_(static_cast<std::size_t>(num_pieces), kNoSlot) {}

PartFile::~PartFile() {
    close();
}

std::string PartFile::path() const {
    return (std::filesystem::path(folder_) / name_).string();
}

std::int64_t PartFile::slot_offset(std::uint32_t slot) const {
    return header_size_ + static_cast<std::int64_t>(slot) * piece_length_;
}

lt::error_code PartFile::open_locked(bool create) {
    if (fd_ >= 0) {
        return {};
    }
    std::string p = path();
    // Opened beneath its folder: a link left in the part file's place cannot lead out of it.
    int fd = open_in_folder(folder_, name_, O_RDWR);
    if (fd == -ENOENT) {
        if (!create) {
            loaded_ = true;
            return {};
        }
        std::error_code dir_error;
        std::filesystem::create_directories(folder_, dir_error);
        fd = open_in_folder(folder_, name_, O_RDWR | O_CREAT, 0666);
        if (fd < 0) {
            return errno_code(-fd);
        }
        std::vector<char> header(static_cast<std::size_t>(header_size_), '\xff');
        put_be32(header.data(), static_cast<std::uint32_t>(num_pieces_));
        put_be32(header.data() + 4, static_cast<std::uint32_t>(piece_length_));
        if (auto ec = write_all(fd, header.data(), header.size(), 0)) {
            ::close(fd);
            ::unlink(p.c_str());
            return ec;
        }
        fd_ = fd;
        loaded_ = true;
        return {};
    }
    if (fd < 0) {
        return errno_code(-fd);
    }
    if (!loaded_) {
        std::vector<char> header(static_cast<std::size_t>(header_size_));
        std::size_t got = 0;
        auto ec = read_all(fd, header.data(), header.size(), 0, got);
        if (ec || got < 8 + 4 * static_cast<std::size_t>(num_pieces_) ||
            get_be32(header.data()) != static_cast<std::uint32_t>(num_pieces_) ||
            get_be32(header.data() + 4) != static_cast<std::uint32_t>(piece_length_)) {
            ::close(fd);
            // Not a file this torrent wrote: leave it alone rather than overwrite it.
            return ec ? ec : errno_code(EINVAL);
        }
        for (int i = 0; i < num_pieces_; ++i) {
            std::uint32_t slot = get_be32(header.data() + 8 + 4 * i);
            if (slot == kNoSlot) {
                continue;
            }
            if (slot >= static_cast<std::uint32_t>(num_pieces_)) {
                ::close(fd);
                return errno_code(EINVAL);
            }
            slots_[static_cast<std::size_t>(i)] = slot;
            if (used_.size() <= slot) {
                used_.resize(slot + 1, false);
            }
            used_[slot] = true;
        }
        loaded_ = true;
    }
    fd_ = fd;
    return {};
}

lt::error_code PartFile::write_entry_locked(int piece) {
    char entry[4];
    put_be32(entry, slots_[static_cast<std::size_t>(piece)]);
    return write_all(fd_, entry, 4, 8 + 4 * static_cast<std::int64_t>(piece));
}

lt::error_code PartFile::read(int piece, int offset, lt::span<char> buf) {
    std::lock_guard guard(lock_);
    std::fill(buf.begin(), buf.end(), '\0');
    if (piece < 0 || piece >= num_pieces_) {
        return errno_code(EINVAL);
    }
    if (auto ec = open_locked(false)) {
        return ec;
    }
    std::uint32_t slot = slots_[static_cast<std::size_t>(piece)];
    if (fd_ < 0 || slot == kNoSlot) {
        return {};
    }
    std::size_t got = 0;
    return read_all(fd_, buf.data(), static_cast<std::size_t>(buf.size()),
                    slot_offset(slot) + offset, got);
}

lt::error_code PartFile::write(int piece, int offset, lt::span<const char> buf) {
    std::lock_guard guard(lock_);
    if (piece < 0 || piece >= num_pieces_ || offset < 0 || offset + buf.size() > piece_length_) {
        return errno_code(EINVAL);
    }
    if (auto ec = open_locked(true)) {
        return ec;
    }
    auto& slot = slots_[static_cast<std::size_t>(piece)];
    if (slot == kNoSlot) {
        auto free_slot = std::find(used_.begin(), used_.end(), false);
        std::uint32_t chosen = static_cast<std::uint32_t>(free_slot - used_.begin());
        if (free_slot == used_.end()) {
            used_.push_back(true);
        } else {
            *free_slot = true;
        }
        // A fresh slot reads as zeros, whatever an earlier piece left there.
        std::vector<char> zeros(static_cast<std::size_t>(piece_length_), '\0');
        if (auto ec = write_all(fd_, zeros.data(), zeros.size(), slot_offset(chosen))) {
            used_[chosen] = false;
            return ec;
        }
        slot = chosen;
        if (auto ec = write_entry_locked(piece)) {
            return ec;
        }
    }
    return write_all(fd_, buf.data(), static_cast<std::size_t>(buf.size()),
                     slot_offset(slot) + offset);
}

bool PartFile::has(int piece) {
    std::lock_guard guard(lock_);
    if (piece < 0 || piece >= num_pieces_ || open_locked(false)) {
        return false;
    }
    return slots_[static_cast<std::size_t>(piece)] != kNoSlot;
}

lt::error_code PartFile::erase(int piece) {
    std::lock_guard guard(lock_);
    if (piece < 0 || piece >= num_pieces_) {
        return errno_code(EINVAL);
    }
    if (auto ec = open_locked(false)) {
        return ec;
    }
    auto& slot = slots_[static_cast<std::size_t>(piece)];
    if (fd_ < 0 || slot == kNoSlot) {
        return {};
    }
    used_[slot] = false;
    slot = kNoSlot;
    return write_entry_locked(piece);
}

lt::error_code PartFile::close() {
    std::lock_guard guard(lock_);
    if (fd_ < 0) {
        return {};
    }
    ::close(fd_);
    fd_ = -1;
    if (std::find(used_.begin(), used_.end(), true) == used_.end()) {
        if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
            return errno_code(errno);
        }
    }
    return {};
}

lt::error_code PartFile::move_to(const std::string& folder) {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::string from = path();
    std::string to = (std::filesystem::path(folder) / name_).string();
    std::error_code ec;
    if (!std::filesystem::exists(from, ec)) {
        folder_ = folder;
        return {};
    }
    std::filesystem::create_directories(folder, ec);
    std::filesystem::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) {
            std::filesystem::remove(from, ec);
        }
    }
    if (ec) {
        return errno_code(ec.value());
    }
    folder_ = folder;
    return {};
}

lt::error_code PartFile::remove() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::fill(slots_.begin(), slots_.end(), kNoSlot);
    used_.clear();
    loaded_ = true;
    if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
        return errno_code(errno);
    }
    return {};
}

}  // namespace zarnowel::bt::disk
