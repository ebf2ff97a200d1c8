// Removes the user's home folder and user name from texts that leave the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::commands {

inline constexpr std::string_view HOME_PLACEHOLDER = "/home/[REDACTED]";
inline constexpr std::string_view USER_PLACEHOLDER = "[USER]";

// The text with `home` (when not blank) and then `username` (when at least 3 bytes) replaced by
// their placeholders, left to right, case-sensitive, without rescanning inserted text.
std::string redact_sensitive_info(std::string_view text, const std::optional<std::string>& home,
                                  const std::optional<std::string>& username);

// The same with HOME and USERNAME read from the environment (each only when valid UTF-8).
std::string redact_sensitive_info(std::string_view text);

}  // namespace zarnowel::commands
