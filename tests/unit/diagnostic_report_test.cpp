/*
 * Checks the text of the diagnostic report: its fixed header, counts and speeds, the log path line
 * and the log tail appended as given. build_diagnostic_report takes stats, platform names, an
 * optional log path and a tail string; diagnostic_report fills the last three from the running
 * program, so its test sets up logging first.
 */
#include "commands/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel::commands {
namespace {

// Fixed platform names keep the expected text independent of the machine the tests run on.
constexpr PlatformNames LINUX_X86 = {"linux", "x86_64"};

models::GlobalStats stats_of(std::uint64_t total, std::uint64_t down, std::uint64_t seed,
                             double down_speed, double up_speed) {
    models::GlobalStats stats;
    stats.total_torrents = total;
    stats.active_downloads = down;
    stats.active_seeds = seed;
    stats.total_download_speed = down_speed;
    stats.total_upload_speed = up_speed;
    return stats;
}

TEST(DiagnosticReport, BuildsTheWholeReport) {
    const std::string tail =
        "2026-01-01T00:00:00.000000Z  INFO zarnowel::engine: a\n"
        "2026-01-01T00:00:01.000000Z  WARN zarnowel::engine: b\n";
    const std::string report =
        build_diagnostic_report(stats_of(7, 2, 3, 1536.0, 1048576.0), LINUX_X86,
                                std::filesystem::path("/data/zarnowel/logs/zarnowel.log"), tail);
    // Speeds are bytes per second shown in KB/s: 1536 / 1024 is 1.50 down and 1048576 / 1024 is
    // 1024.00 up.
    EXPECT_EQ(report,
              "=== Zarnowel v0.6.0 Diagnostic Report ===\n"
              "OS: linux (x86_64)\n"
              "Active Torrents: 7 (Downloading: 2, Seeding: 3)\n"
              "Global Speeds: Down 1.50 KB/s | Up 1024.00 KB/s\n"
              "Log File Path: /data/zarnowel/logs/zarnowel.log\n"
              "==============================================\n"
              "\n"
              "Recent Tracing Logs (last lines):\n" +
                  tail);
}

TEST(DiagnosticReport, SpeedsHaveTwoDecimalsRoundedHalfToEven) {
    // Each speed is divided by 1024: 128 gives 0.125 and shows 0.12, 640 gives 0.625 and shows
    // 0.62, while 384 gives 0.375 and shows 0.38, so an exact half goes to the even last digit;
    // 1023 gives about 0.999, shown as 1.00.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.00"},   {128.0, "0.12"},  {1536.0, "1.50"},           {384.0, "0.38"},
        {640.0, "0.62"}, {1023.0, "1.00"}, {123456789.0, "120563.27"},
    };
    for (const auto& [speed, shown] : cases) {
        const std::string report =
            build_diagnostic_report(stats_of(0, 0, 0, speed, speed), LINUX_X86, std::nullopt, "");
        EXPECT_NE(report.find("Global Speeds: Down " + shown + " KB/s | Up " + shown + " KB/s\n"),
                  std::string::npos)
            << speed;
    }
}

TEST(DiagnosticReport, WithoutLogPathAndEmptyTail) {
    const std::string report =
        build_diagnostic_report(models::GlobalStats{}, LINUX_X86, std::nullopt, "");
    EXPECT_NE(report.find("\nActive Torrents: 0 (Downloading: 0, Seeding: 0)\n"),
              std::string::npos);
    EXPECT_NE(report.find("\nGlobal Speeds: Down 0.00 KB/s | Up 0.00 KB/s\n"), std::string::npos);
    // With no log path the line reads desconocido, and an empty tail leaves the report ending
    // right after the tail heading.
    EXPECT_NE(report.find("\nLog File Path: desconocido\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("==\n\nRecent Tracing Logs (last lines):\n"));
}

TEST(DiagnosticReport, TailIsKeptUnchangedAndPathMadeValidUtf8) {
    const std::string report = build_diagnostic_report(
        models::GlobalStats{}, LINUX_X86, std::filesystem::path("/data/\xFFx/zarnowel.log"),
        "last line without newline");
    // The invalid byte 0xFF in the path comes out as the UTF-8 encoding of U+FFFD, and the tail
    // gets no newline added.
    EXPECT_NE(report.find("\nLog File Path: /data/\xEF\xBF\xBDx/zarnowel.log\n"),
              std::string::npos);
    EXPECT_TRUE(report.ends_with(":\nlast line without newline"));
}

TEST(DiagnosticReport, RunningProgramReportUsesTheLogFile) {
    // diagnostic_report reads the program's own log path and tail, so logging must be set up first
    // for log_path to have a value.
    testing::ensure_test_logging();
    const std::string report = diagnostic_report(stats_of(1, 1, 0, 0.0, 0.0));
    ASSERT_TRUE(logging::log_path().has_value());
    EXPECT_NE(report.find("\nLog File Path: " + logging::log_path()->string() + "\n"),
              std::string::npos);
    EXPECT_NE(report.find("OS: " + std::string(build_platform().os) + " ("), std::string::npos);
    // The report is expected to end with exactly what read_log_file_tail(200) returns at that
    // moment.
    EXPECT_TRUE(report.ends_with("(last lines):\n" + logging::read_log_file_tail(200)));
}

}  // namespace
}  // namespace zarnowel::commands
