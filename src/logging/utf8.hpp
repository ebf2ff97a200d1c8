// UTF-8 handling shared by every module: strict decoding and validation, lossy repair with
// U+FFFD and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::logging {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};

// The length of the well-formed character at the front of `bytes` (not empty), or 0 when the
// bytes there are not well-formed UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF are rejected); then `ill_formed` is the length of the maximal ill-formed part there
// (at least 1), the bytes that one U+FFFD stands for.
// Defined here so that the JSON writer inlines it for every non-ASCII character.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& ill_formed) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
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
        ill_formed = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (i >= bytes.size() || byte(i) < lo || byte(i) > hi) {
            ill_formed = i;
            return 0;
        }
    }
    return need + 1;
}

// The character at the front of `bytes`, or nothing when the bytes there are not well-formed.
std::optional<DecodedChar> decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed sequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The White_Space property of Unicode.
bool is_white_space(char32_t code_point);

// The text without Unicode white space at either end; trimming stops at bytes that are not UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace zarnowel::logging
