// The user's settings record, stored as "config.json" and exchanged whole with the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zarnowel::models
