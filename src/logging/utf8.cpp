/*
 * Decodes the character at the front of a byte string, checks whole strings, repairs ill-formed
 * parts and trims Unicode white space, all on top of utf8_sequence_length. ASCII bytes are skipped
 * without calling it, and trimming is built on decode_utf8.
 */
#include "logging/utf8.hpp"

namespace zarnowel::logging {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    std::size_t ill_formed = 0;
    const std::size_t length = utf8_sequence_length(bytes, ill_formed);
    if (length == 0) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (length == 1) {
        return DecodedChar{lead, 1};
    }
    // The mask keeps the payload bits of the lead byte: for length 3, 0xFF >> 4 is 0x0F; each
    // following byte then adds six bits.
    char32_t code_point = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    return DecodedChar{code_point, length};
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t ill_formed = 0;
        const std::size_t length = utf8_sequence_length(bytes.substr(i), ill_formed);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // Well-formed bytes are not copied one by one; the whole run is appended when an ill-formed
    // part or the end is reached.
    std::size_t run = 0;  // start of the pending run of bytes copied unchanged
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t ill_formed = 0;
        const std::size_t length = utf8_sequence_length(bytes.substr(i), ill_formed);
        if (length != 0) {
            i += length;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        out += REPLACEMENT;
        // ill_formed is at least 1, so the loop always advances.
        i += ill_formed;
        run = i;
    }
    out.append(bytes.substr(run));
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded || !is_white_space(decoded->code_point)) {
            break;
        }
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        // At most three continuation bytes are stepped over, as a character has at most four
        // bytes.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto decoded = decode_utf8(text.substr(start));
        // A character that is well-formed but ends before the text does, as when stray
        // continuation bytes follow it, stops the trimming.
        if (!decoded || start + decoded->length != text.size() ||
            !is_white_space(decoded->code_point)) {
            break;
        }
        text.remove_suffix(decoded->length);
    }
    return text;
}

}  // namespace zarnowel::logging
