// The quoted form of a text or path used in messages: "..." with escapes, \xNN for invalid UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::logging {

std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
// None, or Some("...").
std::string quoted(const std::optional<std::string>& text);

}  // namespace zarnowel::logging
