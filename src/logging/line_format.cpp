/*
 * Turns one event into a single text line: the time is split into whole seconds and microseconds,
 * the seconds become UTC calendar fields, and the stamp, a five-character level column, the target
 * and the message are joined with a closing newline.
 */
#include "logging/line_format.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zarnowel::logging {

namespace {

// Shorter names carry a leading blank so that every target starts in the same column.
std::string_view level_column(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, Level level,
                            std::string_view target, std::string_view message) {
    using namespace std::chrono;
    // Example: 1.5000007 s after the epoch floors to 1500000 µs, giving whole_seconds 1 and
    // fraction 500000, printed as ".500000".
    const auto micros = floor<microseconds>(time).time_since_epoch();
    const auto whole_seconds = floor<seconds>(micros);
    const auto fraction = (micros - whole_seconds).count();
    const std::time_t seconds_since_epoch = whole_seconds.count();
    std::tm utc{};
    gmtime_r(&seconds_since_epoch, &utc);

    char stamp[40];
    const int written = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ",
                                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                      utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
    const std::size_t stamp_length =
        written < 0 ? 0 : std::min(static_cast<std::size_t>(written), sizeof stamp - 1);

    const auto level_text = level_column(level);
    std::string line;
    line.reserve(stamp_length + level_text.size() + target.size() + message.size() + 4);
    line.append(stamp, stamp_length);
    line.append(level_text);
    line += ' ';
    line.append(target);
    line += ": ";
    line.append(message);
    line += '\n';
    return line;
}

}  // namespace zarnowel::logging
