/*
 * Assembles the plain-text diagnostic report from the engine's totals, the build target and the
 * log file. diagnostic_report gathers the live inputs, while build_diagnostic_report only formats
 * what it is given, so it can be called with any inputs.
 */
#include "commands/diagnostic_report.hpp"

#include <charconv>

#include "logging/log.hpp"
#include "logging/utf8.hpp"

namespace zarnowel::commands {

namespace {

constexpr std::size_t TAIL_LINES = 200;

// Fixed-point with two decimals, nearest value with ties to even, independent of the locale.
// The buffer holds the widest double in this form.
std::string two_decimals(double value) {
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

}  // namespace

PlatformNames build_platform() {
#if defined(__linux__)
    constexpr std::string_view os = "linux";
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
#error "unsupported architecture"
#endif
    return {os, arch};
}

std::string build_diagnostic_report(const models::GlobalStats& stats, PlatformNames platform,
                                    const std::optional<std::filesystem::path>& log_path,
                                    std::string_view log_tail) {
    // The path's native bytes are made into valid UTF-8 so the report stays valid text; when there
    // is no log path, a fixed word is printed in its place.
    const std::string path_text =
        log_path ? logging::to_valid_utf8(log_path->native()) : "desconocido";
    std::string report;
    report += "=== Zarnowel v0.6.0 Diagnostic Report ===\n";
    report += "OS: ";
    report += platform.os;
    report += " (";
    report += platform.arch;
    report += ")\n";
    report += "Active Torrents: " + std::to_string(stats.total_torrents) +
              " (Downloading: " + std::to_string(stats.active_downloads) +
              ", Seeding: " + std::to_string(stats.active_seeds) + ")\n";
    // Speeds are divided by 1024 before rounding, so a total of 1536 gives "1.50 KB/s" and 0 gives
    // "0.00 KB/s".
    report += "Global Speeds: Down " + two_decimals(stats.total_download_speed / 1024.0) +
              " KB/s | Up " + two_decimals(stats.total_upload_speed / 1024.0) + " KB/s\n";
    report += "Log File Path: " + path_text + "\n";
    // A rule of 46 '=' characters closes the header block before the log tail.
    report += std::string(46, '=') + "\n";
    report += "\n";
    report += "Recent Tracing Logs (last lines):\n";
    report += log_tail;
    return report;
}

std::string diagnostic_report(const models::GlobalStats& stats) {
    const std::string tail = logging::read_log_file_tail(TAIL_LINES);
    return build_diagnostic_report(stats, build_platform(), logging::log_path(), tail);
}

}  // namespace zarnowel::commands
