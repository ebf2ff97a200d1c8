// The program's log facility: levelled events with a target, captured to file, stdout and a ring.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnowel::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view TARGET_ROOT = "zarnowel";
inline constexpr std::string_view TARGET_ENGINE = "zarnowel::engine";
inline constexpr std::string_view TARGET_COMMANDS = "zarnowel::commands";
inline constexpr std::string_view TARGET_LOGGING = "zarnowel::logging";
inline constexpr std::string_view TARGET_LIBTORRENT = "libtorrent";

// Installs the process-wide sink once; later calls change nothing. Never fails.
void init_logging(const std::filesystem::path& data_folder);

// Emits one event; filtered by the installed filter (before init_logging: dropped).
void write_log_event(Level level, std::string_view target, std::string_view message);

// True when an event of this level and target would pass the installed filter.
bool log_enabled(Level level, std::string_view target);

inline void log_info(std::string_view target, std::string_view message) {
    write_log_event(Level::Info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
    write_log_event(Level::Warn, target, message);
}
inline void log_error(std::string_view target, std::string_view message) {
    write_log_event(Level::Error, target, message);
}

// A copy of the ring of the last 500 lines, oldest first.
std::vector<std::string> get_recent_logs();

// The last `lines` lines of the log file, or the ring when the file cannot be read.
std::string read_log_file_tail(std::size_t lines);

// LOG_PATH: the log file's path once init_logging has run.
std::optional<std::filesystem::path> log_path();

}  // namespace zarnowel::logging
