/*
 * Finds files in the generated asset table by exact key, decompresses their Brotli blob into a
 * string of the recorded original size, and answers request paths by trying fallback keys in
 * order. Lookup is a binary search that depends on the table's entries being sorted by key.
 * Content types come from the key's extension, ignoring case. The key list and icon pixels are
 * handed out as views into the static table data, without copying.
 */
#include "assets/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

#include "assets/asset_table.hpp"

namespace zarnowel::assets {
namespace {

// The binary search is correct only because ENTRIES is sorted in the byte order that string_view
// comparison also uses.
const table::StoredEntry* find_entry(std::string_view key) {
    const auto* begin = table::ENTRIES;
    const auto* end = table::ENTRIES + table::ENTRY_COUNT;
    const auto* it =
        std::lower_bound(begin, end, key, [](const table::StoredEntry& e, std::string_view k) {
            return std::string_view(e.key) < k;
        });
    // lower_bound returns the first key not less than the one sought, so equality is still
    // checked: seeking "/a" when only "/a.html" exists lands on "/a.html" and yields nullptr.
    if (it == end || std::string_view(it->key) != key) {
        return nullptr;
    }
    return it;
}

std::optional<std::string> decompress(const table::StoredBlob& blob) {
    // The buffer is sized exactly to original_size, so output that is longer or shorter than
    // recorded makes the decode fail.
    std::string out(blob.original_size, '\0');
    std::size_t out_size = out.size();
    auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(blob.size, blob.data, &out_size, out_data) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != blob.original_size) {
        return std::nullopt;
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> read_asset(std::string_view key) {
    const auto* entry = find_entry(key);
    // The blob index is checked against BLOB_COUNT before indexing BLOBS.
    if (entry == nullptr || entry->blob >= table::BLOB_COUNT) {
        return std::nullopt;
    }
    return decompress(table::BLOBS[entry->blob]);
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
    std::string path(request_path);
    // For example, "about" becomes "/about" and is tried as "/about", "/about.html",
    // "/about/index.html", then "/index.html"; a request for "/" tries "/", "/.html", then
    // "/index.html" twice.
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    std::string folder = ends_with(path, "/") ? path : path + "/";
    const std::array<std::string, 4> candidates = {path, path + ".html", folder + "index.html",
                                                   std::string(INDEX_KEY)};
    for (const auto& key : candidates) {
        if (auto bytes = read_asset(key)) {
            return ServedAsset{key, content_type_for(key), std::move(*bytes)};
        }
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    }};
    // Lowercased first, so "/LOGO.PNG" gets "image/png"; the first matching extension wins.
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [extension, type] : TYPES) {
        if (ends_with(lower, extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::vector<std::string_view> asset_keys() {
    std::vector<std::string_view> keys;
    // The views point at static table strings, so they stay valid after the vector is gone.
    keys.reserve(table::ENTRY_COUNT);
    for (std::size_t i = 0; i < table::ENTRY_COUNT; ++i) {
        keys.emplace_back(table::ENTRIES[i].key);
    }
    return keys;
}

IconPixels embedded_icon() {
    return IconPixels{table::ICON_WIDTH, table::ICON_HEIGHT,
                      std::span<const std::uint8_t>(table::ICON_RGBA, table::ICON_RGBA_SIZE)};
}

}  // namespace zarnowel::assets
