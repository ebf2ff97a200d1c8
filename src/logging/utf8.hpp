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
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& ill_formed);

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
