// Whole-file reads and crash-safe whole-file writes for the settings files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::engine {

// Replaces the file's content with `content`. The target is first opened for writing without
// truncation (so a file that cannot be written fails here and stays as it was); the text then goes
// to a temporary file in the same folder, which is flushed to disk and renamed over the target.
// When the folder takes no new file (no permission, a read-only file system) while the target is
// writable, the target is rewritten in place instead. Answers the system's error description on
// failure.
std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        std::string_view content);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The existence test: false for any failure to look at the path.
bool path_exists(const std::filesystem::path& path);

}  // namespace zarnowel::engine
