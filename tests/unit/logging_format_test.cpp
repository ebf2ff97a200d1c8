/*
 * Tests `format_log_line`, which builds one log line in this order: the UTC time with six
 * fractional digits and a trailing `Z`, then the level right-aligned in five columns, then the
 * target, a colon and the unchanged message, ending in a newline. Fixed times check the exact
 * text. A live `now()` is checked only against the line's shape.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "logging/line_format.hpp"

namespace zarnowel::logging {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(LoggingFormat, LineHoldsUtcTimeLevelTargetAndMessage) {
    // 89us becomes the fraction `.000089`, padded to six digits.
    const auto time = sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89us;
    EXPECT_EQ(format_log_line(time, Level::Info, "zarnowel::engine", "Session started"),
              "2026-03-04T05:06:07.000089Z  INFO zarnowel::engine: Session started\n");
}

TEST(LoggingFormat, LevelsAreRightAlignedInFiveColumns) {
    // The last microsecond of a year stays in that year, with no rounding into the next second.
    const auto time = sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 999999us;
    const std::pair<Level, std::string> cases[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    // The four-letter levels get one leading space, so the line always has a space, a five-column
    // level and another space after the `Z`.
    for (const auto& [level, column] : cases) {
        EXPECT_EQ(format_log_line(time, level, "t", "m"),
                  "1999-12-31T23:59:59.999999Z " + column + " t: m\n");
    }
}

TEST(LoggingFormat, NowMatchesTheLineShapeAndKeepsTheMessageAsItIs) {
    const auto line = format_log_line(std::chrono::system_clock::now(), Level::Warn, "zarnowel",
                                      "a \"quoted\" message\twith tab");
    // The raw string holds a literal tab and ends on a real newline. Quotes and tabs must
    // therefore pass through without escaping.
    const std::regex shape(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN zarnowel: a "quoted" message	with tab
)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LoggingFormat, EmptyMessageStillGivesALine) {
    const auto time = sys_days{std::chrono::year{2026} / 1 / 1};
    // An empty message still gets the colon, the trailing space and the newline.
    EXPECT_EQ(format_log_line(time, Level::Error, "zarnowel::commands", ""),
              "2026-01-01T00:00:00.000000Z ERROR zarnowel::commands: \n");
}

TEST(LoggingFormat, SubMicrosecondPartsAreCutNotRounded) {
    // 1'999'999'999ns is 1.999999999 s after the epoch. Its fraction is cut to .999999, where
    // rounding would have given 2.000000.
    const auto time = std::chrono::system_clock::time_point{} + 1'999'999'999ns;
    EXPECT_EQ(format_log_line(time, Level::Info, "t", "m"),
              "1970-01-01T00:00:01.999999Z  INFO t: m\n");
}

}  // namespace
}  // namespace zarnowel::logging
