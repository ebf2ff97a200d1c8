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

}  // namespace zarnowel::runtime
