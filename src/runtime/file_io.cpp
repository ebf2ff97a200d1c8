/*
 * Reads whole files, writes whole buffers to descriptors and creates chains of folders through
 * POSIX calls, reporting failures as errno values instead of throwing. create_folders first tries
 * the deepest folder and walks upward only while mkdir answers ENOENT, then creates the missing
 * folders top down through make_folder. make_folder and create_folders both treat an mkdir failure
 * as success when is_folder finds a folder at that path afterwards.
 */
#include "runtime/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

namespace zarnowel::runtime {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The istreambuf_iterator pair reads until end of file, and reaching the end is not an error
    // here. Only badbit, a real read failure, discards the bytes.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A short write is not an error: the written prefix is dropped and the loop writes the
        // rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// 0 when the folder now exists, else the error number of its creation.
int make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) {
        return 0;
    }
    const int error = errno;
    // A failed mkdir still counts as success when a folder is now there, for example one that
    // another process created first and that made mkdir answer EEXIST.
    return is_folder(folder) ? 0 : error;
}

}  // namespace

int create_folders(const std::filesystem::path& folder) {
    // Walk up while the parent is missing, then create the missing folders top down.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path current = folder;
    while (!current.empty()) {
        // For example, with /a/b/c wanted and only /a present, c and then b fail with ENOENT and
        // are pushed, /a fails with EEXIST but is a folder, and the loop below creates b and then
        // c.
        if (::mkdir(current.c_str(), 0777) == 0) {
            break;
        }
        const int error = errno;
        if (error != ENOENT) {
            if (is_folder(current)) {
                break;
            }
            return error;
        }
        auto parent = current.parent_path();
        // At the root the parent equals the path, so an ENOENT there cannot be resolved by going
        // further up.
        if (parent == current) {
            return error;
        }
        missing.push_back(std::move(current));
        current = std::move(parent);
    }
    // Going in reverse creates each parent before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (const int error = make_folder(*it)) {
            return error;
        }
    }
    return 0;
}

}  // namespace zarnowel::runtime
