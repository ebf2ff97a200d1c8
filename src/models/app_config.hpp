// The user's settings record, stored as "config.json" and exchanged whole with the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/result.hpp"

namespace zarnowel::models {

std::string default_language();
std::string default_theme();

struct AppConfig {
    std::string download_dir;
    std::optional<std::uint64_t> download_limit_kbps;
    std::optional<std::uint64_t> upload_limit_kbps;
    bool close_to_tray = true;
    bool auto_start_seeding = true;
    bool notify_on_finished = true;
    std::string language;
    std::string theme;
    std::optional<std::string> external_player_path;
    bool sequential_download = false;
    bool prioritize_first_last_pieces = false;

    // The record with every default; asks the desktop for the user's download folder each time.
    static AppConfig make_default();
};

// The compact answer form: keys in declaration order, no white space.
std::string to_json(const AppConfig& config);

// The file form: one key per line, indented by two spaces, no line break after the closing brace.
std::string to_pretty_json(const AppConfig& config);

// Reads a record from JSON text (the file): the whole text is one JSON value, a second copy of a
// field is an error, and only white space may follow the value. Errors carry their position.
Result<AppConfig> app_config_from_json_text(std::string_view text);

// Reads a record from an already decoded JSON value (a command argument).
Result<AppConfig> app_config_from_json_value(const nlohmann::json& value);

}  // namespace zarnowel::models
