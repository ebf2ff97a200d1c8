// The quoted form follows the usual debug form of strings: the text between double quotes, with
// escapes for quotes, backslashes, tab, carriage return and line feed, \u{...} for characters that
// print nothing visible, and \xNN for every byte that is not part of well-formed UTF-8.
//
// Characters written as \u{...}: the controls (U+0000-U+001F, U+007F-U+009F), every space other
// than the plain blank, the line and paragraph separators, the invisible format characters (soft
// hyphen, zero-width and direction marks, byte-order mark, ...), private-use code points,
// non-characters, and the combining marks that extend the character before them (accents written
// apart from their letter, enclosing marks, ...), which show nothing of their own. Everything else,
// unassigned code points included, is written as it stands.
#include "logging/quote.hpp"

#include <glib.h>

#include <array>

#include "logging/utf8.hpp"

namespace zarnowel::logging {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr std::array<Range, 23> NON_PRINTING = {{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},     {0x00AD, 0x00AD},
    {0x061C, 0x061C},   {0x1680, 0x1680},   {0x180E, 0x180E},     {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},     {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// Marks that extend a character without being non-spacing or enclosing marks.
constexpr std::array<Range, 23> OTHER_EXTENDING = {{
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},
    {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},
    {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
    {0x1B35, 0x1B35},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E},
    {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
    {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
}};

bool in_ranges(char32_t c, const auto& ranges) {
    for (const auto& range : ranges) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

bool is_extending_mark(char32_t c) {
    const auto type = g_unichar_type(static_cast<gunichar>(c));
    return type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK ||
           in_ranges(c, OTHER_EXTENDING);
}

bool is_non_printing(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) {
        return true;
    }
    return in_ranges(c, NON_PRINTING) || is_extending_mark(c);
}

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

void append_code_point_escape(std::string& out, char32_t c) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const auto digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            out += HEX_LOWER[digit];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded) {
            const auto byte = static_cast<unsigned char>(text.front());
            out += "\\x";
            out += HEX_UPPER[byte >> 4];
            out += HEX_UPPER[byte & 0xF];
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded->code_point;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            default:
                if (is_non_printing(c)) {
                    append_code_point_escape(out, c);
                } else {
                    out.append(text.substr(0, decoded->length));
                }
        }
        text.remove_prefix(decoded->length);
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& path) {
    return quoted(std::string_view(path.native()));
}

std::string quoted(const std::optional<std::string>& text) {
    if (!text) {
        return "None";
    }
    return "Some(" + quoted(std::string_view(*text)) + ")";
}

}  // namespace zarnowel::logging
