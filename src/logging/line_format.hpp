// The text form of one log event.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace zarnowel::logging {

// "2026-01-02T03:04:05.678901Z  INFO zarnowel::engine: message\n": the UTC time with microseconds,
// the level right-aligned in five characters, the target, ": ", the message and a newline.
std::string format_log_line(std::chrono::system_clock::time_point time, Level level,
                            std::string_view target, std::string_view message);

}  // namespace zarnowel::logging
