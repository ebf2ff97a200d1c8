// These tests install the process-wide facility, which happens once per process: each needs a
// process of its own (ctest runs every test case separately) and skips itself otherwise.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "unit/logging_test_support.hpp"

namespace zarnowel::logging {
namespace {

using testing::printed_by;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// The exact first banner text, which the tests match and measure.
constexpr std::string_view BANNER = "=== Zarnowel v0.6.0 logging initialized ===";
// Matches the timestamp shape that `format_log_line` writes.
constexpr std::string_view TIME = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Splits on newlines. A final newline adds no empty entry, and a last line without one is still
// kept. For example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    const auto content = read_file(path);
    std::size_t start = 0;
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        lines.push_back(content.substr(start, end - start));
        start = end == std::string::npos ? content.size() : end + 1;
    }
    return lines;
}

// The whole line must match. `level_and_rest` starts at the level column, so a leading space in "
// INFO" makes two spaces after the time.
bool matches(const std::string& line, const std::string& level_and_rest) {
    return std::regex_match(line, std::regex(std::string(TIME) + " " + level_and_rest));
}

// Puts a backslash before each regex metacharacter, so a banner or path is matched literally. `$&`
// stands for the matched character.
std::string escaped(std::string_view text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

class LoggingInit : public ::testing::Test {
  protected:
    // The filter variable is cleared so the defaults apply. Installation happens once per process,
    // so any earlier install in this process makes the test skip.
    void SetUp() override {
        ::unsetenv("ZARNOWEL_LOG");
        if (log_path().has_value()) {
            GTEST_SKIP() << "the log facility is already installed in this process";
        }
    }
    void TearDown() override { ::unsetenv("ZARNOWEL_LOG"); }

    fs::path log_file() const { return dir_.path() / "data" / "logs" / "zarnowel.log"; }

    // Answers what installation printed to standard output.
    std::string init() {
        return printed_by([&] { init_logging(dir_.path() / "data"); });
    }

    TempDir dir_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// With nothing installed, events are dropped and every reader answers empty.
TEST_F(LoggingInit, BeforeInitEverythingIsDroppedAndReadersAnswerEmpty) {
    EXPECT_EQ(printed_by([] { log_error(TARGET_ROOT, "nobody hears this"); }), "");
    EXPECT_FALSE(log_enabled(Level::Error, TARGET_ROOT));
    EXPECT_TRUE(get_recent_logs().empty());
    EXPECT_EQ(read_log_file_tail(200), "");
    EXPECT_FALSE(log_path().has_value());
}

TEST_F(LoggingInit, CreatesTheLogFolderAndWritesTheThreeBannerLines) {
    const auto printed = init();
    ASSERT_EQ(log_path(), log_file());
    const auto lines = file_lines(log_file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(matches(lines[0], " INFO zarnowel::logging: " + escaped(BANNER))) << lines[0];
    EXPECT_TRUE(
        matches(lines[1], " INFO zarnowel::logging: Log file: " + escaped(quoted(log_file()))))
        << lines[1];
    EXPECT_TRUE(matches(lines[2], R"( INFO zarnowel::logging: System: linux \(x86_64\))"))
        << lines[2];
    // The in-memory ring holds the same three lines as the file, and stdout received exactly the
    // file's text.
    EXPECT_EQ(get_recent_logs(), lines);
    EXPECT_EQ(printed, read_file(log_file()));
}

TEST_F(LoggingInit, DefaultFilterAppliesWhenTheVariableIsUnset) {
    init();
    EXPECT_TRUE(log_enabled(Level::Debug, TARGET_ENGINE));
    EXPECT_FALSE(log_enabled(Level::Trace, TARGET_ENGINE));
    EXPECT_TRUE(log_enabled(Level::Info, "libtorrent::tracker"));
    EXPECT_FALSE(log_enabled(Level::Info, "libtorrent::dht"));
    EXPECT_TRUE(log_enabled(Level::Warn, "libtorrent::dht"));
    printed_by([] {
        write_log_event(Level::Debug, TARGET_COMMANDS, "kept");
        write_log_event(Level::Debug, "libtorrent::dht", "dropped");
    });
    const auto lines = get_recent_logs();
    // Three banner lines plus `kept`. The debug event for `libtorrent::dht` fails the default warn
    // level and is dropped.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(matches(lines[3], "DEBUG zarnowel::commands: kept")) << lines[3];
}

TEST_F(LoggingInit, ValidVariableReplacesTheDefaultsWhole) {
    ::setenv("ZARNOWEL_LOG", "error", 1);
    // With only `error` allowed, the INFO banner lines are filtered out as well, so nothing prints
    // and the file holds only the later error.
    EXPECT_EQ(init(), "");
    EXPECT_FALSE(log_enabled(Level::Debug, TARGET_ROOT));
    printed_by([] {
        log_warn(TARGET_ROOT, "dropped");
        log_error(TARGET_ROOT, "kept");
    });
    const auto lines = file_lines(log_file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches(lines[0], "ERROR zarnowel: kept")) << lines[0];
}

TEST_F(LoggingInit, VariableThatDoesNotParseFallsBackToTheDefaults) {
    ::setenv("ZARNOWEL_LOG", "error,zarnowel=chatty", 1);
    init();
    // An unreadable value falls back to the defaults, not to an empty filter, so the banners still
    // appear.
    EXPECT_TRUE(log_enabled(Level::Debug, TARGET_ROOT));
    EXPECT_FALSE(log_enabled(Level::Info, "libtorrent::dht"));
    EXPECT_EQ(file_lines(log_file()).size(), 3u);
}

TEST_F(LoggingInit, SecondCallKeepsTheFirstSinksAndNamesItsOwnPath) {
    init();
    printed_by([&] { init_logging(dir_.path() / "other"); });
    EXPECT_EQ(log_path(), log_file());
    const auto lines = file_lines(log_file());
    // The second call writes its own three banner lines into the first file. Their `Log file` line
    // names the second path, and nothing is written at that second path.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(
        matches(lines[4], " INFO zarnowel::logging: Log file: " +
                              escaped(quoted(dir_.path() / "other" / "logs" / "zarnowel.log"))))
        << lines[4];
    EXPECT_EQ(read_file(dir_.path() / "other" / "logs" / "zarnowel.log"), "");
    EXPECT_EQ(get_recent_logs().size(), 6u);
}

TEST_F(LoggingInit, UncreatableFolderLeavesRingAndStdout) {
    // A plain file stands where the data folder should be, so the logs folder cannot be made.
    write_file(dir_.path() / "data", "a file where the folder should be");
    init();
    const auto printed = printed_by([] { log_info(TARGET_ROOT, "still captured"); });
    EXPECT_NE(printed.find("still captured"), std::string::npos);
    const auto ring = get_recent_logs();
    // Three banner lines plus the new one. Without a file, the tail is the ring joined by
    // newlines, with no final newline.
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_EQ(read_log_file_tail(200), joined(ring));
}

TEST_F(LoggingInit, TailReadsTheFileAndFallsBackToTheRingWhenItIsGone) {
    init();
    EXPECT_EQ(read_log_file_tail(200), read_file(log_file()));
    const auto lines = file_lines(log_file());
    // A tail of 2 gives the last two lines joined by one newline, without the file's final
    // newline.
    EXPECT_EQ(read_log_file_tail(2), lines[1] + "\n" + lines[2]);

    fs::remove(log_file());
    printed_by([] { log_info(TARGET_ROOT, "after removal"); });
    const auto ring = get_recent_logs();
    // The line logged after removal reaches the ring. The tail then answers from the ring, because
    // the file is gone.
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(read_log_file_tail(200), joined(ring));
}

TEST_F(LoggingInit, MessagesThatAreNotUtf8ReachOnlyStdout) {
    init();
    const auto printed = printed_by([] { log_warn(TARGET_ENGINE, "file \xff\xfe name"); });
    // The message is printed with its bytes unchanged, but the ring and the file stay at the three
    // banner lines.
    EXPECT_NE(printed.find("WARN zarnowel::engine: file \xff\xfe name\n"), std::string::npos);
    EXPECT_EQ(get_recent_logs().size(), 3u);
    EXPECT_EQ(file_lines(log_file()).size(), 3u);
}

TEST_F(LoggingInit, GlibRecordsComeOutAsEventsUnderTheSameFilter) {
    init();
    printed_by([] {
        g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s", "trouble");
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "plain message");
        g_log("Gtk", G_LOG_LEVEL_DEBUG, "too chatty");
    });
    const auto lines = get_recent_logs();
    // The WARNING record passes, and so does the MESSAGE record. The `Gtk` debug record is below
    // the default `Gtk` info level and is dropped.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(matches(lines[3], " WARN Gtk: widget trouble")) << lines[3];
    // A record with no domain is shown under the target `glib`, and MESSAGE maps to INFO.
    EXPECT_TRUE(matches(lines[4], " INFO glib: plain message")) << lines[4];
}

// The size rule seen from start-up: a log file prepared so that the first banner line brings it
// to `size_after_first_banner` bytes.
class LoggingInitRotation : public LoggingInit,
                            public ::testing::WithParamInterface<std::uintmax_t> {};

TEST_P(LoggingInitRotation, RotatesOnTheLineThatReachesFiveMebibytes) {
    const std::uintmax_t size_after_first_banner = GetParam();
    // The timestamp prefix has the same length for any date, so this date stands in for the real
    // one. The `+ 1` counts the newline.
    const std::uintmax_t first_banner_bytes =
        std::string_view("2026-01-01T00:00:00.000000Z  INFO zarnowel::logging: ").size() +
        BANNER.size() + 1;
    fs::create_directories(log_file().parent_path());
    // One filler line is sized so the file totals `size_after_first_banner` bytes once the first
    // banner line is appended.
    write_file(log_file(),
               std::string(size_after_first_banner - first_banner_bytes - 1, 'x') + "\n");

    init();
    const auto rotated = log_file().parent_path() / "zarnowel.log.old";
    ASSERT_TRUE(fs::exists(rotated));
    const auto old_content = read_file(rotated);
    // Searching back from `size() - 2` skips the final newline, so the substring is the whole last
    // line including its newline.
    const auto last_old_line =
        old_content.substr(old_content.rfind('\n', old_content.size() - 2) + 1);
    const auto new_lines = file_lines(log_file());
    // One byte short of 5 MiB (5'242'880 bytes): the banner does not reach the limit, so the `Log
    // file` line is written too and crosses it. The file is then rotated, and only the `System`
    // line goes to the new file.
    if (size_after_first_banner < 5'242'880) {
        EXPECT_EQ(fs::file_size(rotated), size_after_first_banner + last_old_line.size());
        EXPECT_TRUE(matches(last_old_line, " INFO zarnowel::logging: Log file: .*\n"));
        ASSERT_EQ(new_lines.size(), 1u);
        EXPECT_TRUE(matches(new_lines[0], " INFO zarnowel::logging: System: .*"));
    } else {
        // The banner brings the file exactly to 5 MiB. Rotation follows that line, and the next
        // two lines start the new file.
        EXPECT_EQ(fs::file_size(rotated), size_after_first_banner);
        EXPECT_TRUE(matches(last_old_line, " INFO zarnowel::logging: " + escaped(BANNER) + "\n"));
        ASSERT_EQ(new_lines.size(), 2u);
        EXPECT_TRUE(matches(new_lines[0], " INFO zarnowel::logging: Log file: .*"));
    }
}

// One byte below the limit and exactly at it.
INSTANTIATE_TEST_SUITE_P(SizeRule, LoggingInitRotation,
                         ::testing::Values(std::uintmax_t{5'242'879}, std::uintmax_t{5'242'880}));

}  // namespace
}  // namespace zarnowel::logging
