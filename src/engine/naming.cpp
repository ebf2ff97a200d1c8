#include "engine/naming.hpp"

#include <glib.h>

#include <memory>
#include <utility>
#include <vector>

#include "bt/engine_session.hpp"
#include "logging/utf8.hpp"

namespace zarnowel::engine {
namespace {

constexpr std::string_view kFallbackFolder = "Torrent_Download";

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_forbidden(char32_t c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return is_control(c);
    }
}

std::string_view trim_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Form decoding: "+" is a space and "%XX" the byte XX; a "%" without two hex digits stays as it
// is, and bytes that are not UTF-8 become U+FFFD, so no pair is ever refused.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return logging::to_valid_utf8(bytes);
}

// The decoded key and value of one query pair; the value is empty when there is no "=".
std::pair<std::string, std::string> decode_pair(std::string_view pair) {
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
        return {form_decode(pair), std::string()};
    }
    return {form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1))};
}

}  // namespace

bool is_blank(std::string_view text) {
    return logging::trim_white_space(text).empty();
}

std::optional<std::string> extract_magnet_name(const std::string& text) {
    GError* error = nullptr;
    // The query stays encoded so that an encoded "&" or "=" inside a value cannot split a pair.
    GUri* uri = g_uri_parse(
        text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_PARSE_RELAXED),
        &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, &g_uri_unref);
    const char* query = g_uri_get_query(uri);
    if (!query) {
        return std::nullopt;
    }
    std::string_view rest(query);
    while (true) {
        auto end = rest.find('&');
        auto pair = rest.substr(0, end);
        if (!pair.empty()) {
            auto [key, value] = decode_pair(pair);
            if (key == "dn" && !is_blank(value)) {
                return value;
            }
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end + 1);
    }
}

std::string sanitize_folder_name(const std::string& name) {
    std::string mapped;
    mapped.reserve(name.size());
    std::string_view rest(name);
    while (!rest.empty()) {
        auto decoded = logging::decode_utf8(rest);
        std::size_t length = decoded ? decoded->length : 1;
        if (decoded && is_forbidden(decoded->code_point)) {
            mapped += '_';
        } else {
            mapped.append(rest.substr(0, length));
        }
        rest.remove_prefix(length);
    }
    // Until nothing changes: ". .. ." trimmed once would be "..", the folder above the base.
    std::string_view trimmed = mapped;
    for (std::string_view last; trimmed != last;) {
        last = trimmed;
        trimmed = logging::trim_white_space(trim_dots(logging::trim_white_space(trimmed)));
    }
    if (trimmed.empty()) {
        return std::string(kFallbackFolder);
    }
    return std::string(trimmed);
}

std::optional<std::string> path_file_stem(std::string_view path) {
    // The components as the path's own walk gives them: empty ones and "." in the middle or at
    // the end are skipped; a leading "." of a relative path is the current folder.
    std::vector<std::string_view> components;
    bool absolute = !path.empty() && path.front() == '/';
    std::string_view rest = path;
    while (!rest.empty()) {
        auto end = rest.find('/');
        auto part = rest.substr(0, end);
        if (!part.empty() && (part != "." || (components.empty() && !absolute))) {
            components.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (components.empty()) {
        return std::nullopt;
    }
    auto name = components.back();
    if (name == "." || name == "..") {
        return std::nullopt;
    }
    auto dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (!logging::is_valid_utf8(stem)) {
        return std::nullopt;
    }
    return std::string(stem);
}

}  // namespace zarnowel::engine
