// Low-level pieces of the compact JSON writer shared by the record and settings writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::models::json_text {

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything
// else as raw UTF-8; a byte sequence that is not UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends the decimal digits of `value`.
void append_u64(std::string& out, std::uint64_t value);

// Appends a finite double as the shortest text that reads back as the same value, always with a
// fraction or an exponent ("0.0", "5.0", "1e+300"); NaN and the infinities as null.
void append_double(std::string& out, double value);

inline void append_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_string(out, *text);
    } else {
        out.append("null", 4);
    }
}

inline void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
    if (value) {
        append_u64(out, *value);
    } else {
        out.append("null", 4);
    }
}

// A double as its shortest round-trip digits written out in plain decimal notation, with at
// least one fractional digit, as error texts name numbers: 1.5 reads "1.5",
// 1.8446744073709552e19 reads "18446744073709552000.0", 1e-7 reads "0.0000001".
std::string plain_decimal(double value);

}  // namespace zarnowel::models::json_text
