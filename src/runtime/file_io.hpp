// Reading a whole file and writing a whole buffer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::runtime {

// The bytes of the file, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor, retrying after interruptions; answers 0, or the error
// number of the write that failed.
int write_all(int fd, std::string_view bytes);

// Creates the folder and every missing parent (permissions 0777 before the umask); a folder that
// already exists is no error. Answers 0, or the error number of the creation that failed as the
// system gave it: a file where the folder should be answers EEXIST, a file as a parent ENOTDIR.
int create_folders(const std::filesystem::path& folder);

}  // namespace zarnowel::runtime
