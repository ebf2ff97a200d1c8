/*
 * Judges from the path text alone whether a folder may hold a torrent's files: it must be
 * absolute, end in a component of its own, and be neither the home folder nor above it. Trailing
 * separators are trimmed and paths normalized before the component-by-component comparison with
 * the home folder, which comes from HOME or else the user database.
 */
#include "bt/output_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "logging/quote.hpp"

namespace zarnowel::bt {
namespace {

// The text without its trailing separators, the root kept.
std::string without_trailing_separators(std::string text) {
    // Keeping a size above one leaves the root alone: "/a//" becomes "/a", and "/" stays "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::filesystem::path lexical(const std::filesystem::path& folder) {
    return without_trailing_separators(folder.lexically_normal().string());
}

}  // namespace

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // True when every component of outer matches a leading component of inner: "/home/u/x" lies
    // within "/home/u", but "/home/user" does not.
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home);
    }
    if (const passwd* entry = ::getpwuid(::getuid());
        entry && entry->pw_dir && *entry->pw_dir == '/') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> output_folder_refusal(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) {
        return "it is not an absolute path";
    }
    std::filesystem::path trimmed = without_trailing_separators(folder.string());
    auto name = trimmed.filename();
    if (name.empty() || name == "." || name == "..") {
        return "it names no folder of its own inside the folder that holds it";
    }
    // The home folder is tested as lying within the candidate. With home "/home/u", both "/home"
    // and "/home/u/" are refused, while "/home/u/dl" is not.
    if (auto home = home_folder(); home && is_within(lexical(*home), lexical(trimmed))) {
        return "it is the home folder or a folder above it";
    }
    return std::nullopt;
}

std::optional<std::string> child_folder_refusal(const std::filesystem::path& base,
                                                const std::string& name) {
    // Only a single component is accepted, so base / name stays one level below base.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return "it names no folder of its own inside " + logging::quoted(base);
    }
    return output_folder_refusal(base / name);
}

}  // namespace zarnowel::bt
