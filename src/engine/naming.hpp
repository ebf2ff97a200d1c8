// Names for download folders: the display name of a magnet link, the stem of a torrent file's
// path, and the folder-safe form of a torrent name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::engine {

// The value of the magnet link's first "dn" query pair that is not blank, percent-decoded with
// "+" read as a space and left untrimmed; none when the text is no absolute URL or has no such
// pair.
std::optional<std::string> extract_magnet_name(const std::string& text);

// A single path component from a torrent name: the characters that no folder name may hold and
// every control character become "_", then white space and dots are trimmed until none is left at
// either end; never empty, never "." or "..".
std::string sanitize_folder_name(const std::string& name);

// The last component of a path without its last extension (".torrent" stays whole); none for an
// empty path, the root, a path ending in "..", or a stem that is not valid UTF-8.
std::optional<std::string> path_file_stem(std::string_view path);

// True when the text is empty after trimming Unicode white space.
bool is_blank(std::string_view text);

}  // namespace zarnowel::engine
