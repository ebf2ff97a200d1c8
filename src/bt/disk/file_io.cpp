#include "bt/disk/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace zarnowel::bt::disk {

lt::error_code write_all(int fd, const char* buf, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, buf, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lt::error_code(errno, boost::system::generic_category());
        }
        if (n == 0) {
            return lt::error_code(EIO, boost::system::generic_category());
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

lt::error_code read_all(int fd, char* buf, std::size_t size, std::int64_t offset,
                        std::size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset) + got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lt::error_code(errno, boost::system::generic_category());
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace zarnowel::bt::disk
