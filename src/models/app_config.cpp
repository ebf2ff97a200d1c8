/*
 * Reads and writes the application settings as JSON. Writing walks FIELDS in order and emits each
 * value with a json_text helper chosen by index. Reading first turns either raw text (TextParser,
 * which records the line and column of each value) or an already decoded nlohmann::json value
 * (node_from_value, without positions) into a Node tree, then record_from_node maps that tree onto
 * an AppConfig, taking an object keyed by field name or an array in FIELDS order. Both readers cap
 * nesting at MAX_DEPTH.
 */
#include "models/app_config.hpp"

#include <glib.h>

#include <locale.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "logging/utf8.hpp"
#include "models/json_text.hpp"

namespace zarnowel::models {

std::string default_language() {
    return "en";
}
std::string default_theme() {
    return "dark";
}

// When GLib knows no download folder the relative "./downloads" is used; otherwise the name is
// repaired so the stored text is valid UTF-8 whatever bytes it holds.
AppConfig AppConfig::make_default() {
    AppConfig config;
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    config.download_dir = folder != nullptr ? logging::to_valid_utf8(folder) : "./downloads";
    config.language = default_language();
    config.theme = default_theme();
    return config;
}

namespace {

// The index of each name is the field number that write_value and read_field switch on, so their
// cases must follow this order; it is also the output order and the element order of the array
// form.
constexpr std::array<std::string_view, 11> FIELDS = {"download_dir",
                                                     "download_limit_kbps",
                                                     "upload_limit_kbps",
                                                     "close_to_tray",
                                                     "auto_start_seeding",
                                                     "notify_on_finished",
                                                     "language",
                                                     "theme",
                                                     "external_player_path",
                                                     "sequential_download",
                                                     "prioritize_first_last_pieces"};

// Indices 0 to 9 pick a member; any other index writes the last field.
void write_value(std::string& out, const AppConfig& c, std::size_t field) {
    using namespace json_text;
    switch (field) {
        case 0:
            append_string(out, c.download_dir);
            break;
        case 1:
            append_optional_u64(out, c.download_limit_kbps);
            break;
        case 2:
            append_optional_u64(out, c.upload_limit_kbps);
            break;
        case 3:
            append_bool(out, c.close_to_tray);
            break;
        case 4:
            append_bool(out, c.auto_start_seeding);
            break;
        case 5:
            append_bool(out, c.notify_on_finished);
            break;
        case 6:
            append_string(out, c.language);
            break;
        case 7:
            append_string(out, c.theme);
            break;
        case 8:
            append_optional_string(out, c.external_player_path);
            break;
        case 9:
            append_bool(out, c.sequential_download);
            break;
        default:
            append_bool(out, c.prioritize_first_last_pieces);
            break;
    }
}

// ---- A decoded JSON value with the positions the text reader knows ----

struct Node {
    // Unsigned holds non-negative integers and Signed only negative ones, in both readers, so a
    // limit is taken from Unsigned alone.
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    struct Member;

    // Only the member matching kind is meaningful; the others keep their defaults.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;
    // Line and column of the value's last byte; 0 when unknown (a decoded value).
    std::size_t line = 0;
    std::size_t column = 0;
};

// A member's line and column are those of its key's closing quote, stamped before the colon is
// read.
struct Node::Member {
    std::string key;
    std::size_t line = 0;
    std::size_t column = 0;
    Node value;
};

Error error_at(std::string message, std::size_t line, std::size_t column) {
    if (line != 0) {
        message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return Error{std::move(message)};
}

// A text in the debug-quoted form used in error texts: "..." with \" \\ \t \r \n \0 and \u{..}.
std::string debug_quoted(std::string_view text) {
    // Works byte by byte, so the bytes of multi-byte characters are copied unchanged.
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    const auto res = std::to_chars(buf, buf + sizeof buf, c, 16);
                    out += "\\u{";
                    out.append(buf, res.ptr);
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Describes the value that was found for the "invalid type" and "invalid value" texts; numbers
// show their value and strings their quoted content.
std::string unexpected(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Unsigned:
            return "integer `" + std::to_string(node.unsigned_value) + "`";
        case Node::Kind::Signed:
            return "integer `" + std::to_string(node.signed_value) + "`";
        case Node::Kind::Float:
            return "floating point `" + json_text::plain_decimal(node.float_value) + "`";
        case Node::Kind::String:
            return "string " + debug_quoted(node.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "null";
}

// Example: the string "yes" where a boolean is needed gives: invalid type: string "yes", expected
// a boolean, followed by its position.
Error invalid_type(const Node& node, std::string_view expected) {
    return error_at("invalid type: " + unexpected(node) + ", expected " + std::string(expected),
                    node.line, node.column);
}

// Reads one field's value into `config`; an error text when the value has the wrong type.
std::optional<Error> read_field(std::size_t field, const Node& node, AppConfig& config) {
    // Each helper writes its target only when the kind matches, so a refused value leaves that
    // member as it was.
    const auto string_of = [&](std::string& target) -> std::optional<Error> {
        if (node.kind != Node::Kind::String) {
            return invalid_type(node, "a string");
        }
        target = node.text;
        return std::nullopt;
    };
    const auto bool_of = [&](bool& target) -> std::optional<Error> {
        if (node.kind != Node::Kind::Bool) {
            return invalid_type(node, "a boolean");
        }
        target = node.boolean;
        return std::nullopt;
    };
    // null clears a limit; a negative integer is reported as a wrong value rather than a wrong
    // type, while floats, strings, arrays and objects are wrong types.
    const auto limit_of = [&](std::optional<std::uint64_t>& target) -> std::optional<Error> {
        switch (node.kind) {
            case Node::Kind::Null:
                target.reset();
                return std::nullopt;
            case Node::Kind::Unsigned:
                target = node.unsigned_value;
                return std::nullopt;
            case Node::Kind::Signed:
                return error_at("invalid value: " + unexpected(node) + ", expected u64", node.line,
                                node.column);
            default:
                return invalid_type(node, "u64");
        }
    };
    switch (field) {
        case 0:
            return string_of(config.download_dir);
        case 1:
            return limit_of(config.download_limit_kbps);
        case 2:
            return limit_of(config.upload_limit_kbps);
        case 3:
            return bool_of(config.close_to_tray);
        case 4:
            return bool_of(config.auto_start_seeding);
        case 5:
            return bool_of(config.notify_on_finished);
        case 6:
            return string_of(config.language);
        case 7:
            return string_of(config.theme);
        case 8:
            // The player path takes null to clear it, like the limits, but otherwise only a
            // string.
            if (node.kind == Node::Kind::Null) {
                config.external_player_path.reset();
                return std::nullopt;
            }
            if (node.kind != Node::Kind::String) {
                return invalid_type(node, "a string");
            }
            config.external_player_path = node.text;
            return std::nullopt;
        case 9:
            return bool_of(config.sequential_download);
        default:
            return bool_of(config.prioritize_first_last_pieces);
    }
}

// The record with the values a missing optional field takes; required fields are set later.
AppConfig missing_defaults() {
    // Fields absent from the input keep these values: language and theme get their defaults, the
    // other members keep AppConfig's own default initialization.
    AppConfig config;
    config.language = default_language();
    config.theme = default_theme();
    return config;
}

// The array form needs the first six elements, download_dir through notify_on_finished; the last
// five may be left off and then keep their defaults.
constexpr std::size_t REQUIRED_IN_ARRAY = 6;

// from_text tells whether the tree came from TextParser, which only changes the error given for an
// array with too many elements.
Result<AppConfig> record_from_node(const Node& root, bool from_text) {
    AppConfig config = missing_defaults();
    if (root.kind == Node::Kind::Object) {
        std::array<bool, FIELDS.size()> seen{};
        // Keys are matched by a linear search over FIELDS; unknown keys are skipped without error,
        // while a known key seen twice fails at the position of its second occurrence.
        for (const auto& member : root.members) {
            std::size_t field = 0;
            while (field < FIELDS.size() && FIELDS[field] != member.key) {
                ++field;
            }
            if (field == FIELDS.size()) {
                continue;
            }
            if (seen[field]) {
                return error_at("duplicate field `" + member.key + "`", member.line, member.column);
            }
            seen[field] = true;
            // Members are checked in input order and the first bad one ends the reading, so a
            // wrongly typed field is reported before any missing field.
            if (auto error = read_field(field, member.value, config)) {
                return *error;
            }
        }
        // Only download_dir and the booleans close_to_tray, auto_start_seeding and
        // notify_on_finished must be present; the error points at the object's closing brace, or
        // has no position for a decoded value.
        for (const std::size_t required : {0U, 3U, 4U, 5U}) {
            if (!seen[required]) {
                return error_at("missing field `" + std::string(FIELDS[required]) + "`", root.line,
                                root.column);
            }
        }
        return config;
    }
    if (root.kind == Node::Kind::Array) {
        const std::size_t count = root.items.size();
        // Elements are read before the length is checked, so a type error in an early element wins
        // over a too-short array; elements past the eleventh are never read.
        for (std::size_t i = 0; i < count && i < FIELDS.size(); ++i) {
            if (auto error = read_field(i, root.items[i], config)) {
                return *error;
            }
        }
        // Example: a four-element array gives "invalid length 4, expected struct AppConfig with 11
        // elements".
        if (count < REQUIRED_IN_ARRAY) {
            return error_at("invalid length " + std::to_string(count) +
                                ", expected struct AppConfig with 11 elements",
                            root.line, root.column);
        }
        if (count > FIELDS.size()) {
            // For text input the twelfth element is reported as trailing characters at its own
            // closing byte.
            if (from_text) {
                const Node& extra = root.items[FIELDS.size()];
                return error_at("trailing characters", extra.line, extra.column);
            }
            return Error{"invalid length " + std::to_string(count) +
                         ", expected fewer elements in array"};
        }
        return config;
    }
    // Any other kind at the top, such as a string, number or null, is a type error.
    return invalid_type(root, "struct AppConfig");
}

// Both readers refuse values nested deeper than this, so that no input can exhaust the stack.
constexpr int MAX_DEPTH = 128;
// The text reader adds a position to this text; the conversion from nlohmann::json returns it
// bare.
constexpr std::string_view TOO_DEEP = "recursion limit exceeded";

// ---- The text reader ----

class TextParser {
  public:
    // The parser holds only a view, so the text must outlive it; its position is never reset, so
    // each instance reads the text once.
    explicit TextParser(std::string_view text) : text_(text) {}

    // After the value only white space may follow; anything else is "trailing characters" at its
    // first byte.
    Result<Node> parse() {
        Node root;
        if (!value(root, 0)) {
            return *error_;
        }
        skip_space();
        if (pos_ < text_.size()) {
            return fail_here("trailing characters");
        }
        return root;
    }

  private:
    // Line and 1-based column of the byte at `index`; the scan only moves forwards.
    std::pair<std::size_t, std::size_t> position(std::size_t index) {
        for (; scanned_ < index && scanned_ < text_.size(); ++scanned_) {
            if (text_[scanned_] == '\n') {
                ++line_;
                line_start_ = scanned_ + 1;
            }
        }
        return {line_, index - line_start_ + 1};
    }

    bool fail(const std::string& message, std::size_t index) {
        const auto [line, column] = position(index);
        error_ = error_at(message, line, column);
        return false;
    }
    Error fail_here(const std::string& message) {
        fail(message, pos_);
        return *error_;
    }
    // At the end of the text the column counts the bytes of the last line.
    bool fail_eof(const std::string& message) {
        const auto [line, column] = position(text_.size());
        error_ = error_at(message, line, column - 1);
        return false;
    }

    // Stamps the position of the last consumed byte.
    void stamp(std::size_t& line, std::size_t& column) {
        // Called right after a value or key is consumed, so this is the position of its last byte;
        // the guard keeps pos_ - 1 from wrapping at 0.
        std::tie(line, column) = position(pos_ == 0 ? 0 : pos_ - 1);
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // The first letter has already chosen the word, so a later mismatch fails at that byte, as in
    // "nux".
    bool literal(std::string_view word) {
        for (const char c : word) {
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing a value");
            }
            if (text_[pos_] != c) {
                return fail("expected ident", pos_);
            }
            ++pos_;
        }
        return true;
    }

    // depth counts open arrays and objects; the limit is checked before the bracket is consumed,
    // so the bracket that would go past MAX_DEPTH fails at its own position.
    bool value(Node& node, int depth) {
        skip_space();
        if (pos_ >= text_.size()) {
            return fail_eof("EOF while parsing a value");
        }
        const char c = text_[pos_];
        bool ok = true;
        if (c == 'n') {
            node.kind = Node::Kind::Null;
            ok = literal("null");
        } else if (c == 't') {
            node.kind = Node::Kind::Bool;
            // For "false" boolean keeps its default false.
            node.boolean = true;
            ok = literal("true");
        } else if (c == 'f') {
            node.kind = Node::Kind::Bool;
            ok = literal("false");
        } else if (c == '"') {
            node.kind = Node::Kind::String;
            ok = string(node.text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = number(node);
        } else if (c == '[' || c == '{') {
            if (depth >= MAX_DEPTH) {
                return fail(std::string(TOO_DEEP), pos_);
            }
            // Children are read at depth + 1, so nesting deeper than MAX_DEPTH brackets fails.
            ok = c == '[' ? array(node, depth + 1) : object(node, depth + 1);
        } else {
            return fail("expected value", pos_);
        }
        // The position is stamped only on success, as a failing value leaves pos_ inside it.
        if (ok) {
            stamp(node.line, node.column);
        }
        return ok;
    }

    bool array(Node& node, int depth) {
        node.kind = Node::Kind::Array;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            // The item is added first so the recursion fills it in place; a half-read item is left
            // only when the whole parse fails.
            node.items.emplace_back();
            if (!value(node.items.back(), depth)) {
                return false;
            }
            skip_space();
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing a list");
            }
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') {
                return fail("expected `,` or `]`", pos_);
            }
            ++pos_;
            skip_space();
            // A comma must be followed by another item: "[1,]" fails with trailing comma at the
            // closing bracket.
            if (pos_ < text_.size() && text_[pos_] == ']') {
                return fail("trailing comma", pos_);
            }
        }
    }

    bool object(Node& node, int depth) {
        node.kind = Node::Kind::Object;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing an object");
            }
            if (text_[pos_] != '"') {
                return fail("key must be a string", pos_);
            }
            // Keys go through the same string reader as values, escapes included.
            Node::Member member;
            if (!string(member.key)) {
                return false;
            }
            stamp(member.line, member.column);
            skip_space();
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing an object");
            }
            if (text_[pos_] != ':') {
                return fail("expected `:`", pos_);
            }
            ++pos_;
            if (!value(member.value, depth)) {
                return false;
            }
            node.members.push_back(std::move(member));
            skip_space();
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing an object");
            }
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') {
                return fail("expected `,` or `}`", pos_);
            }
            ++pos_;
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                return fail("trailing comma", pos_);
            }
        }
    }

    // Reads exactly four hex digits of either case; text ending sooner is an EOF error.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing a string");
            }
            const char c = text_[pos_];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fail("invalid escape", pos_);
            }
            out = out * 16 + digit;
            ++pos_;
        }
        return true;
    }

    // Lone low surrogates are refused and pairs are combined before this is called, so the
    // four-byte form only receives U+10000 to U+10FFFF.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool string(std::string& out) {
        ++pos_;
        while (true) {
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing a string");
            }
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw bytes below 0x20 are refused inside strings; bytes from 0x80 up are copied
            // unchanged, since the whole text was checked as UTF-8 before parsing.
            if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string",
                            pos_);
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size()) {
                return fail_eof("EOF while parsing a string");
            }
            // pos_ moves past the escape letter here, so escape errors use pos_ - 1 to point back
            // at it.
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    // A low surrogate is only valid right after a high one; the error points at
                    // its last hex digit.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone leading surrogate in hex escape", pos_ - 1);
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' ||
                            text_[pos_ + 1] != 'u') {
                            return fail("unexpected end of hex escape", pos_);
                        }
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) {
                            return false;
                        }
                        if (low < 0xDC00 || low > 0xDFFF) {
                            return fail("lone leading surrogate in hex escape", pos_ - 1);
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("invalid escape", pos_ - 1);
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Follows the JSON number grammar: no leading zeros, and at least one digit after a decimal
    // point and after an exponent sign; only a complete token is converted.
    bool number(Node& node) {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) {
            ++pos_;
        }
        if (pos_ >= text_.size()) {
            return fail_eof("EOF while parsing a value");
        }
        // "01" fails at its second digit; a lone 0 may be followed by a fraction or exponent.
        if (text_[pos_] == '0') {
            ++pos_;
            if (pos_ < text_.size() && digit(text_[pos_])) {
                return fail("invalid number", pos_);
            }
        } else if (digit(text_[pos_])) {
            while (pos_ < text_.size() && digit(text_[pos_])) {
                ++pos_;
            }
        } else {
            return fail("invalid number", pos_);
        }
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (pos_ >= text_.size() || !digit(text_[pos_])) {
                return pos_ >= text_.size() ? fail_eof("EOF while parsing a value")
                                            : fail("invalid number", pos_);
            }
            while (pos_ < text_.size() && digit(text_[pos_])) {
                ++pos_;
            }
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            if (pos_ >= text_.size() || !digit(text_[pos_])) {
                return pos_ >= text_.size() ? fail_eof("EOF while parsing a value")
                                            : fail("invalid number", pos_);
            }
            while (pos_ < text_.size() && digit(text_[pos_])) {
                ++pos_;
            }
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        // A token without fraction or exponent is first tried as a 64-bit integer; one that does
        // not fit, such as 18446744073709551616, falls through and is read as a double.
        if (!is_float) {
            if (!negative) {
                std::uint64_t value = 0;
                const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
                if (res.ec == std::errc()) {
                    node.kind = Node::Kind::Unsigned;
                    node.unsigned_value = value;
                    return true;
                }
            } else {
                std::int64_t value = 0;
                const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
                // "-0" reads as the float -0.0.
                if (res.ec == std::errc() && value != 0) {
                    node.kind = Node::Kind::Signed;
                    node.signed_value = value;
                    return true;
                }
            }
        }
        const std::string copy(token);
        // Reading with a C numeric locale keeps the decimal point a period whatever locale the
        // process has set; the locale object is made once and reused.
        static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
        const double value = strtod_l(copy.c_str(), nullptr, c_locale);
        // Only overflow to infinity is refused; tiny values that round to zero are accepted.
        if (std::isinf(value)) {
            return fail("number out of range", pos_ - 1);
        }
        node.kind = Node::Kind::Float;
        node.float_value = value;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t scanned_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::optional<Error> error_;
};

// Converts a decoded value; false when arrays and objects nest deeper than the text reader allows.
bool node_from_value(const nlohmann::json& value, int depth, Node& node) {
    // Line and column stay 0, so errors from this path carry no position; null and every kind not
    // listed become Null.
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            node.kind = Node::Kind::Bool;
            node.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = Node::Kind::Unsigned;
            node.unsigned_value = value.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            // Non-negative integers become Unsigned, as in the text reader, so both paths give the
            // same kinds.
            if (number >= 0) {
                node.kind = Node::Kind::Unsigned;
                node.unsigned_value = static_cast<std::uint64_t>(number);
            } else {
                node.kind = Node::Kind::Signed;
                node.signed_value = number;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            node.kind = Node::Kind::Float;
            node.float_value = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            node.kind = Node::Kind::String;
            node.text = value.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::array:
            // The same depth rule as the text reader: root at 0, children at depth + 1, refused at
            // MAX_DEPTH.
            if (depth >= MAX_DEPTH) {
                return false;
            }
            node.kind = Node::Kind::Array;
            node.items.reserve(value.size());
            for (const auto& item : value) {
                if (!node_from_value(item, depth + 1, node.items.emplace_back())) {
                    return false;
                }
            }
            break;
        case nlohmann::json::value_t::object:
            if (depth >= MAX_DEPTH) {
                return false;
            }
            node.kind = Node::Kind::Object;
            node.members.reserve(value.size());
            // Members follow nlohmann::json's own object order, which is sorted by key with each
            // key once, so no duplicate-field error can come from this path.
            for (const auto& [key, item] : value.items()) {
                auto& member = node.members.emplace_back();
                member.key = key;
                if (!node_from_value(item, depth + 1, member.value)) {
                    return false;
                }
            }
            break;
        default:
            node.kind = Node::Kind::Null;
            break;
    }
    return true;
}

}  // namespace

// All eleven fields are written in FIELDS order with no spaces; the reservation is only a size
// guess.
std::string to_json(const AppConfig& config) {
    std::string out;
    out.reserve(384 + config.download_dir.size());
    out += '{';
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += '"';
        out += FIELDS[i];
        out += "\":";
        write_value(out, config, i);
    }
    out += '}';
    return out;
}

// The same values as to_json, one per line indented by two spaces, with no newline after the
// closing brace.
std::string to_pretty_json(const AppConfig& config) {
    std::string out;
    out.reserve(448 + config.download_dir.size());
    out += "{\n";
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        out += "  \"";
        out += FIELDS[i];
        out += "\": ";
        write_value(out, config, i);
        out += i + 1 < FIELDS.size() ? ",\n" : "\n";
    }
    out += '}';
    return out;
}

Result<AppConfig> app_config_from_json_text(std::string_view text) {
    // The UTF-8 check comes first, so the parser can copy non-ASCII bytes without decoding them;
    // invalid input fails without a position.
    if (!logging::is_valid_utf8(text)) {
        return Error{"stream did not contain valid UTF-8"};
    }
    auto root = TextParser(text).parse();
    if (!root) {
        return Error{root.error()};
    }
    return record_from_node(*root, true);
}

Result<AppConfig> app_config_from_json_value(const nlohmann::json& value) {
    Node root;
    // Only nesting beyond MAX_DEPTH fails the conversion, and that error has no position.
    if (!node_from_value(value, 0, root)) {
        return Error{std::string(TOO_DEEP)};
    }
    return record_from_node(root, false);
}

}  // namespace zarnowel::models
