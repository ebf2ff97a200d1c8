// UTF-8 decoding shared by the log writer, the filter and the quoted form.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zarnowel::logging {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};

// The character at the front of `bytes`, or nothing when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are rejected).
std::optional<DecodedChar> decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace zarnowel::logging
