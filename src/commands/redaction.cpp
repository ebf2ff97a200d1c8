/*
 * Replaces the home folder, then the user name, with fixed placeholders, using either values
 * passed in or HOME and USERNAME from the environment. Matching is a plain byte search, so it is
 * case-sensitive and never rescans placeholder text.
 */
#include "commands/redaction.hpp"

#include <cstdlib>

#include "logging/utf8.hpp"

namespace zarnowel::commands {

namespace {

// `from` must be non-empty, because an empty one would match at the same position forever; both
// callers guarantee this. For example, replacing "ab" with "X" in "abab" gives "XX".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
}

std::optional<std::string> utf8_environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset or non-UTF-8 variable counts as absent, so nothing is redacted for it.
    if (value == nullptr || !logging::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::string redact_sensitive_info(std::string_view text, const std::optional<std::string>& home,
                                  const std::optional<std::string>& username) {
    std::string out(text);
    if (home && !logging::trim_white_space(*home).empty()) {
        out = replace_all(out, *home, HOME_PLACEHOLDER);
    }
    if (username && username->size() >= 3) {
        out = replace_all(out, *username, USER_PLACEHOLDER);
    }
    return out;
}

std::string redact_sensitive_info(std::string_view text) {
    return redact_sensitive_info(text, utf8_environment("HOME"), utf8_environment("USERNAME"));
}

}  // namespace zarnowel::commands
