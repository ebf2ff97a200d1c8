/*
 * Builds compact JSON text by appending to a caller's string. Strings are escaped with a scan that
 * tests eight bytes at a time and falls back to byte checks, and numbers go through std::to_chars.
 * plain_decimal rewrites a double's scientific form in positional notation. No state is shared:
 * each function only appends to a string or returns a new one.
 */
#include "models/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "logging/utf8.hpp"

namespace zarnowel::models::json_text {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// ONES repeats 0x01 in each of the eight byte lanes, so multiplying it by a byte spreads that byte
// across the word; HIGHS holds the top bit of each lane.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True when one of the eight bytes needs attention: a control character, '"', '\\' or a byte of
// a multi-byte sequence.
inline bool word_needs_attention(std::uint64_t w) {
    // A positive result only sends append_string to its byte-by-byte checks, which decide each
    // byte exactly. The word test may over-report, but it must never miss a byte that needs work,
    // or that byte would be copied raw.
    const auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    const bool below_space = ((w - ONES * 0x20) & ~w & HIGHS) != 0;
    return below_space || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\')) ||
           (w & HIGHS) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending run of bytes copied unchanged
    while (i < n) {
        // Words of eight plain printable ASCII bytes are skipped without copying; they stay in the
        // pending run and are copied later in one append.
        while (i + 8 <= n) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i, sizeof w);
            if (word_needs_attention(w)) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t skip = 0;
            // A nonzero length is a whole valid sequence, which is kept raw in the run. Zero marks
            // bytes that are not UTF-8, and skip gives how many of them the one replacement
            // character stands for.
            const std::size_t len = logging::utf8_sequence_length(text.substr(i), skip);
            if (len != 0) {
                i += len;
                continue;
            }
            out.append(text.data() + run, i - run);
            out += "\xEF\xBF\xBD";
            i += skip;
            run = i;
            continue;
        }
        // Pending raw bytes are flushed before the escape so that order is kept: for the text a"b,
        // a is copied, then the quote's escape, and the run restarts at b.
        out.append(text.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(esc, sizeof esc);
                break;
            }
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
    out += digits;
    // The shortest round-trip form has neither point nor exponent for whole numbers: 5 gives "5"
    // and becomes 5.0, and -0.0 gives "-0" and becomes -0.0, while 1e+300 is left as is.
    if (digits.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

std::string plain_decimal(double value) {
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    // from_chars does not accept a leading plus sign, so the plus is skipped; a minus stays and
    // gives a negative exponent.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    // The value is 0.d1d2d3... x 10^(exponent + 1).
    const int point = exponent + 1;
    // Trace: 1e-7 is "1e-07", with digits "1" and point -6, giving "0." plus six zeros plus 1.
    // Zero is "0e+00" with point 1, which takes the next branch and reads 0.0.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // 1.5 has digits "15" and point 1, so the point goes after the first digit.
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace zarnowel::models::json_text
