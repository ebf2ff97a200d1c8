/*
 * Validates, repairs and trims UTF-8 by walking it sequence by sequence with one decoder,
 * valid_sequence_at. That decoder accepts only well-formed sequences: it rejects overlong forms,
 * surrogates and anything above U+10FFFF through narrowed ranges for the first continuation byte.
 * is_valid_utf8 stops at the first bad sequence, and to_valid_utf8 replaces each maximal invalid
 * prefix with one replacement character. trim_white_space decodes from both ends, stops at the
 * first non-space or invalid sequence, and returns a view into its input.
 */
#include "commands/utf8_text.hpp"

#include <cstddef>

namespace zarnowel::commands {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `pos`, or 0 with `invalid_len` set to the length of
// the maximal invalid prefix there (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t pos, std::size_t& invalid_len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Only the first continuation byte gets the narrowed range: after E0 it must be A0 to BF,
    // after ED 80 to 9F, after F0 90 to BF, after F4 80 to 8F.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        invalid_len = 1;
        return 0;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
            // Counts the lead and the continuation bytes that did fit: E2 82 41 gives 2, so 41 is
            // read again as its own sequence.
            invalid_len = i - pos;
            return 0;
        }
    }
    return need + 1;
}

// Decodes the code point of a valid sequence.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (len == 1) {
        return byte(pos);
    }
    // The mask keeps the lead's payload bits (0x1F for 2 bytes, 0x0F for 3, 0x07 for 4): C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = byte(pos) & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    return cp;
}

// The Unicode White_Space code points, including NEL, no-break space and the line and paragraph
// separators.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t len = valid_sequence_at(bytes, pos, invalid);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t len = valid_sequence_at(bytes, pos, invalid);
        if (len == 0) {
            out.append(REPLACEMENT);
            pos += invalid;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Leading: decode forward while the code point is white space.
    while (begin < end) {
        std::size_t invalid = 0;
        const std::size_t len = valid_sequence_at(text, begin, invalid);
        if (len == 0 || !is_white_space(decode_at(text, begin, len))) {
            break;
        }
        begin += len;
    }
    // Trailing: step back over continuation bytes to the start of the last sequence.
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes; if start..end is not exactly one valid
        // sequence, trimming stops and the invalid tail bytes stay.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t invalid = 0;
        const std::size_t len = valid_sequence_at(text, start, invalid);
        if (len != end - start || !is_white_space(decode_at(text, start, len))) {
            break;
        }
        end = start;
    }
    // A view into `text`, so the caller must keep the underlying string alive while using it.
    return text.substr(begin, end - begin);
}

}  // namespace zarnowel::commands
