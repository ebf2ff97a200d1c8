// UTF-8 helpers for texts that arrive as raw bytes (paths, files, HTTP bodies, the environment).
#pragma once

#include <string>
#include <string_view>

namespace zarnowel::commands {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace zarnowel::commands
