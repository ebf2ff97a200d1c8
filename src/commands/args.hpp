// Reads a command's arguments from its JSON object, one key at a time, with the bridge's texts for
// a missing key or a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace zarnowel::commands {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// The reason for a value of the wrong kind: "invalid type: string \"x\", expected a boolean".
std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected);

class ArgReader {
  public:
    // `args` that is not an object counts as an object without keys.
    ArgReader(std::string_view command, const nlohmann::json& args);

    // A torrent id or file id: a whole number from 0 to 2^64 - 1.
    Result<std::uint64_t> id(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    Result<std::vector<std::uint64_t>> id_list(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;

    // Optional arguments: absent and null both mean not given.
    Result<std::optional<bool>> optional_flag(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<std::vector<std::uint64_t>>> optional_id_list(std::string_view key) const;

    // The raw value of a required key, for records with a reader of their own.
    Result<const nlohmann::json*> required(std::string_view key) const;

    // Wraps a reason in the invalid-args text for `key` of this command.
    Error invalid(std::string_view key, std::string_view reason) const;

  private:
    const nlohmann::json* find(std::string_view key) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace zarnowel::commands
