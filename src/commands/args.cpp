/*
 * Turns a command's JSON arguments into typed values. Each public reader looks its key up, decodes
 * the value with one of the decode_* helpers, and wraps any failure in the invalid-args text
 * naming the key and the command. The decoders know nothing of keys: they return bare reasons
 * built by invalid_type_reason, which names the offending value through unexpected. Required
 * readers treat a missing key as an error of its own, while optional readers treat a missing or
 * null key as not given.
 */
#include "commands/args.hpp"

#include <utility>

#include "logging/quote.hpp"
#include "models/json_text.hpp"

namespace zarnowel::commands {

namespace {

// The reader refers to this one static empty object when its arguments are not an object; being
// static, the reference stays valid for as long as any reader lives.
const nlohmann::json& empty_object() {
    static const nlohmann::json value = nlohmann::json::object();
    return value;
}

// How the value is named in a type error.
std::string unexpected(const nlohmann::json& value) {
    // Scalars are named with their value so the reason shows what was sent: -3 gives "integer
    // `-3`" and a string comes out quoted. Arrays and objects are named only by kind, and every
    // other kind falls to "unit".
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + models::json_text::plain_decimal(value.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return "string " +
                   logging::quoted(std::string_view(value.get_ref<const std::string&>()));
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "unit";
    }
}

// These are the expected-kind words that end each reason, e.g. "invalid type: map, expected a
// string".
constexpr std::string_view EXPECTED_ID = "usize";
constexpr std::string_view EXPECTED_FLAG = "a boolean";
constexpr std::string_view EXPECTED_TEXT = "a string";
constexpr std::string_view EXPECTED_LIST = "a sequence";

Result<std::uint64_t> decode_id(const nlohmann::json& value) {
    // Both integer kinds are accepted. A parsed non-negative integer is stored as unsigned, but a
    // value built as a signed number can still be non-negative and is converted here.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return static_cast<std::uint64_t>(number);
        }
        // A negative integer is the right kind but out of range, so it gives "invalid value:
        // integer `-3`, expected usize" instead of an invalid-type reason. Floats, even whole
        // ones, fall to the invalid-type reason below.
        return Error{"invalid value: " + unexpected(value) + ", expected " +
                     std::string(EXPECTED_ID)};
    }
    return Error{invalid_type_reason(value, EXPECTED_ID)};
}

Result<bool> decode_flag(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    return Error{invalid_type_reason(value, EXPECTED_FLAG)};
}

Result<std::string> decode_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return Error{invalid_type_reason(value, EXPECTED_TEXT)};
}

template <class T, class Decode>
Result<std::vector<T>> decode_list(const nlohmann::json& value, Decode decode) {
    if (!value.is_array()) {
        return Error{invalid_type_reason(value, EXPECTED_LIST)};
    }
    // Elements are decoded in order, and the first failure ends the list with that element's bare
    // reason. The reason carries no index; the caller adds the key. An empty array gives an empty
    // list.
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        auto item = decode(element);
        if (!item) {
            return Error{item.error()};
        }
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

// Only references are kept, so `args` and the text behind `command` must outlive the reader. A
// non-object `args` is replaced by the static empty object, so every lookup can use an object
// find.
ArgReader::ArgReader(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(args.is_object() ? args : empty_object()) {}

const nlohmann::json* ArgReader::find(std::string_view key) const {
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Error ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return Error{invalid_args_text(key, command_, reason)};
}

Result<const nlohmann::json*> ArgReader::required(std::string_view key) const {
    if (const auto* value = find(key)) {
        return value;
    }
    // The reason repeats the command and key inside the wrapped text. For key "id" of
    // pause_torrent this gives "invalid args `id` for command `pause_torrent`: command
    // pause_torrent missing required key id".
    std::string reason = "command ";
    reason += command_;
    reason += " missing required key ";
    reason += key;
    return invalid(key, reason);
}

namespace {

template <class T, class Decode>
Result<T> read_required(const ArgReader& reader, std::string_view key, Decode decode) {
    // The missing-key error from `required` is already wrapped, so it passes through unchanged.
    // Only a decoder's bare reason is wrapped here, which keeps the prefix from appearing twice.
    auto value = reader.required(key);
    if (!value) {
        return Error{value.error()};
    }
    auto decoded = decode(**value);
    if (!decoded) {
        return reader.invalid(key, decoded.error());
    }
    return std::move(*decoded);
}

template <class T, class Decode>
Result<std::optional<T>> read_optional(const ArgReader& reader, const nlohmann::json& args,
                                       std::string_view key, Decode decode) {
    // The key is looked up in the passed object because the reader's own lookup is private. A null
    // value counts as absent, so {"outputFolder": null} gives an empty optional rather than a type
    // error.
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return std::optional<T>();
    }
    auto decoded = decode(*it);
    if (!decoded) {
        return reader.invalid(key, decoded.error());
    }
    return std::optional<T>(std::move(*decoded));
}

Result<std::vector<std::uint64_t>> decode_id_list(const nlohmann::json& value) {
    return decode_list<std::uint64_t>(value, decode_id);
}

Result<std::vector<std::string>> decode_text_list(const nlohmann::json& value) {
    return decode_list<std::string>(value, decode_text);
}

}  // namespace

Result<std::uint64_t> ArgReader::id(std::string_view key) const {
    return read_required<std::uint64_t>(*this, key, decode_id);
}

Result<bool> ArgReader::flag(std::string_view key) const {
    return read_required<bool>(*this, key, decode_flag);
}

Result<std::string> ArgReader::text(std::string_view key) const {
    return read_required<std::string>(*this, key, decode_text);
}

Result<std::vector<std::uint64_t>> ArgReader::id_list(std::string_view key) const {
    return read_required<std::vector<std::uint64_t>>(*this, key, decode_id_list);
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
    return read_required<std::vector<std::string>>(*this, key, decode_text_list);
}

Result<std::optional<bool>> ArgReader::optional_flag(std::string_view key) const {
    return read_optional<bool>(*this, args_, key, decode_flag);
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    return read_optional<std::string>(*this, args_, key, decode_text);
}

Result<std::optional<std::vector<std::uint64_t>>> ArgReader::optional_id_list(
    std::string_view key) const {
    return read_optional<std::vector<std::uint64_t>>(*this, args_, key, decode_id_list);
}

}  // namespace zarnowel::commands
