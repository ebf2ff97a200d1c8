// A stand-in for the log facility so that the unit tests link before the real one is built: it
// keeps "LEVEL target: message" lines in memory. Remove it once src/logging/ has its sources.
#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::logging {

namespace {

// Function-local statics are built on first call, so a log call made from another file's static
// initializer still finds the lock and the list ready.
std::mutex& lines_lock() {
    static std::mutex lock;
    return lock;
}

// Every line written stays here for the life of the process; `get_recent_logs` copies the whole
// list under `lines_lock`.
std::vector<std::string>& lines() {
    static std::vector<std::string> held;
    return held;
}

// Each name is five characters, with INFO and WARN padded by a leading space, so
// `write_log_event(Info, "app", "go")` stores " INFO app: go".
std::string_view level_name(Level level) {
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
    // Reached only for a value outside the five enumerators; that line then starts with a single
    // space.
    return "";
}

}  // namespace

void init_logging(const std::filesystem::path&) {}

void write_log_event(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(lines_lock());
    lines().push_back(std::string(level_name(level)) + " " + std::string(target) + ": " +
                      std::string(message));
}

// Every level and target counts as enabled, so every call reaches `write_log_event`.
bool log_enabled(Level, std::string_view) {
    return true;
}

std::vector<std::string> get_recent_logs() {
    std::lock_guard lock(lines_lock());
    return lines();
}

std::string read_log_file_tail(std::size_t) {
    return {};
}

std::optional<std::filesystem::path> log_path() {
    return std::nullopt;
}

// Wraps the text in double quotes and backslash-escapes quote, backslash, tab, CR and LF; other
// bytes pass as they are, e.g. a"b becomes "a\"b".
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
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
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string quoted(const std::filesystem::path& path) {
    return quoted(std::string_view(path.native()));
}

// A present value renders as Some("…"), an absent one as the bare word None.
std::string quoted(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted(std::string_view(*text)) + ")" : "None";
}

}  // namespace zarnowel::logging
