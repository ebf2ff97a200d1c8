// The front end's files and the program icon, carried inside the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnowel::assets {

inline constexpr std::string_view INDEX_KEY = "/index.html";

struct ServedAsset {
    // The key that answered the request (after the fallbacks).
    std::string key;
    std::string_view content_type;
    std::string bytes;
};

// The decompressed content of exactly this key, or nothing when the table has no such key.
std::optional<std::string> read_asset(std::string_view key);

// Answers a request path: the path itself, the path with ".html", the path followed by
// "/index.html", then "/index.html". Nothing only when the table lacks "/index.html".
std::optional<ServedAsset> serve_asset(std::string_view request_path);

// The content type for a key, chosen by its extension.
std::string_view content_type_for(std::string_view key);

// Every key of the table, sorted.
std::vector<std::string_view> asset_keys();

struct IconPixels {
    unsigned width = 0;
    unsigned height = 0;
    std::span<const std::uint8_t> rgba;
};

// The program icon as carried in the program.
IconPixels embedded_icon();

}  // namespace zarnowel::assets
