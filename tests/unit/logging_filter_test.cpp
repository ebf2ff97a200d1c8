/*
 * Tests the log filter. `LogFilter::from_directives` turns comma-separated items, each a bare
 * level or `target=level`, into a filter, and `enabled(level, target)` answers whether an event
 * passes it. The longest listed target that begins the event's target decides, and the bare level
 * covers every other target. `from_directives` skips items it cannot read, while `parse_strict`
 * and `from_environment` answer no filter at all. The environment tests unset the variable after
 * each case, so no value carries over into another test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "logging/filter.hpp"

namespace zarnowel::logging {
namespace {

// One probe: `expected` is what `enabled` must answer for this level and target.
struct FilterCase {
    Level level;
    std::string target;
    bool expected;
};

// Uses EXPECT rather than ASSERT so every case is checked even after one fails. The label and the
// level's numeric value identify the failing row in the message.
void expect_cases(const LogFilter& filter, std::initializer_list<FilterCase> cases,
                  const std::string& label) {
    for (const auto& c : cases) {
        EXPECT_EQ(filter.enabled(c.level, c.target), c.expected)
            << label << ": level " << static_cast<int>(c.level) << " target " << c.target;
    }
}

TEST(LoggingFilter, DefaultListGivesEachTargetItsLevel) {
    // The expectations below pin down the default list: `zarnowel` at debug, `libtorrent` at info,
    // `libtorrent::dht` at warn, a stricter entry under `dht::routing` that still lets errors
    // through, and `Gtk` at info. The `zarnowelish`, `libtorrentx` and `dhtx` rows show that a
    // target only has to begin with the listed text.
    const auto filter = LogFilter::from_directives(DEFAULT_LOG_DIRECTIVES);
    expect_cases(filter,
                 {
                     {Level::Debug, "zarnowel", true},
                     {Level::Trace, "zarnowel", false},
                     {Level::Debug, "zarnowel::engine", true},
                     {Level::Debug, "zarnowel::commands", true},
                     {Level::Info, "zarnowel::logging", true},
                     {Level::Info, "libtorrent", true},
                     {Level::Debug, "libtorrent", false},
                     {Level::Info, "libtorrent::tracker", true},
                     {Level::Info, "libtorrent::dht", false},
                     {Level::Warn, "libtorrent::dht", true},
                     {Level::Info, "libtorrent::dht::routing", false},
                     {Level::Error, "libtorrent::dht::routing", true},
                     {Level::Info, "Gtk", true},
                     {Level::Debug, "Gtk", false},
                     {Level::Debug, "zarnowelish", true},
                     {Level::Trace, "zarnowelish", false},
                     {Level::Debug, "libtorrentx", false},
                     {Level::Info, "libtorrentx", true},
                     {Level::Info, "libtorrent::dhtx", false},
                     {Level::Warn, "libtorrent::dhtx", true},
                 },
                 "default");
}

TEST(LoggingFilter, LongestCoveringTargetWinsWhateverTheOrder) {
    // Items are deliberately listed out of order. For `a::bc`, the entries `a` and `a::b` both
    // cover it, and the longer `a::b=off` wins, so even Error is dropped. `a::b::cd` falls under
    // `a::b::c=error` instead. `ab` begins with `a` and so passes at trace. `other` matches no
    // target and gets the bare `warn`.
    const auto filter = LogFilter::from_directives("a::b::c=error, a=trace, a::b=off, warn");
    expect_cases(filter,
                 {
                     {Level::Trace, "a", true},
                     {Level::Trace, "a::x", true},
                     {Level::Error, "a::b", false},
                     {Level::Error, "a::b::d", false},
                     {Level::Warn, "a::b::c", false},
                     {Level::Error, "a::b::c", true},
                     {Level::Error, "a::b::c::d", true},
                     {Level::Error, "a::bc", false},
                     {Level::Error, "a::b::cd", true},
                     {Level::Trace, "ab", true},
                     {Level::Info, "other", false},
                     {Level::Warn, "other", true},
                 },
                 "nested");
}

// Targets are matched as plain text, not by path segments.
TEST(LoggingFilter, DirectiveCoversEveryTargetItBeginsWith) {
    // `zar` is shorter than `zarn`, so only the bare `error` covers it. `Zarnowel` fails at trace
    // because target text is compared with its case intact.
    expect_cases(LogFilter::from_directives("error,zarn=trace"),
                 {{Level::Trace, "zarnowel", true},
                  {Level::Trace, "zarn", true},
                  {Level::Trace, "zar", false},
                  {Level::Error, "zar", true},
                  {Level::Trace, "Zarnowel", false}},
                 "plain prefix");
}

TEST(LoggingFilter, LevelNamesIgnoreCaseAndLaterItemsWin) {
    // Only level names ignore case. The target `Zarnowel` keeps its capital, so `zarnowel` is left
    // at the bare INFO.
    expect_cases(LogFilter::from_directives("INFO,Zarnowel=DeBuG"),
                 {{Level::Debug, "Zarnowel", true}, {Level::Debug, "zarnowel", false}}, "case");
    // A later item replaces an earlier one of the same kind: the bare `info` replaces `error`, and
    // `x=warn` replaces `x=trace`.
    expect_cases(LogFilter::from_directives("error,x=trace,info,x=warn"),
                 {{Level::Info, "y", true}, {Level::Info, "x", false}, {Level::Warn, "x", true}},
                 "repeat");
    // `off` as the bare level rejects even Error.
    expect_cases(LogFilter::from_directives("OFF"), {{Level::Error, "x", false}}, "off");
}

TEST(LoggingFilter, WithoutABareLevelOnlyNamedTargetsPass) {
    // With no bare level, a target that no item covers gets nothing, even at Error.
    expect_cases(LogFilter::from_directives("zarnowel=info"),
                 {{Level::Info, "zarnowel::engine", true}, {Level::Error, "libtorrent", false}},
                 "targets only");
    // An empty text gives a filter, but that filter lets nothing through.
    expect_cases(LogFilter::from_directives(""), {{Level::Error, "zarnowel", false}}, "empty");
}

TEST(LoggingFilter, DirectiveTextSkipsBadItemsButStrictParseRejectsThem) {
    const std::string bad_items[] = {
        "verbose",  "zarnowel",     "zarnowel=",      "=info",   "zarnowel=loud",
        "a b=info", "x=info=debug", "zar[span]=info", "warning",
    };
    for (const auto& bad : bad_items) {
        // Each bad item sits between two good ones. The Error/Warn probes show the `error` before
        // it still applies, and the `keep` probe shows the item after it is still read.
        const auto text = "error," + bad + ",keep=debug";
        expect_cases(LogFilter::from_directives(text),
                     {{Level::Error, "any", true},
                      {Level::Warn, "any", false},
                      {Level::Debug, "keep", true}},
                     text);
        // The same text, which the lenient parse accepted, makes the strict parse answer no
        // filter.
        EXPECT_FALSE(LogFilter::parse_strict(text).has_value()) << text;
    }
}

TEST(LoggingFilter, StrictParseAcceptsBlanksAndEmptyItems) {
    // Spaces around items and around `=`, an empty item between commas and a trailing comma are
    // all accepted.
    const auto filter =
        LogFilter::parse_strict(" info , zarnowel = debug ,, libtorrent::dht=warn,");
    ASSERT_TRUE(filter.has_value());
    expect_cases(*filter,
                 {{Level::Debug, "zarnowel::engine", true},
                  {Level::Info, "libtorrent::dht", false},
                  {Level::Info, "other", true},
                  {Level::Debug, "other", false}},
                 "blanks");
}

class LoggingFilterEnvironment : public ::testing::Test {
  protected:
    // Unsetting after each test keeps a value set here from reaching later tests in the same
    // process.
    void TearDown() override { ::unsetenv(LOG_FILTER_ENV_VAR); }
};

TEST_F(LoggingFilterEnvironment, ValidValueReplacesTheDefaultsWhole) {
    ::setenv(LOG_FILTER_ENV_VAR, "warn,libtorrent::dht=debug", 1);
    // The variable's list replaces the defaults entirely. That is why `zarnowel` loses the debug
    // level the defaults give it.
    const auto filter = LogFilter::from_environment();
    ASSERT_TRUE(filter.has_value());
    expect_cases(*filter,
                 {{Level::Debug, "libtorrent::dht", true},
                  {Level::Info, "libtorrent", false},
                  {Level::Debug, "zarnowel", false},
                  {Level::Warn, "zarnowel", true}},
                 "environment");
}

TEST_F(LoggingFilterEnvironment, EmptyValueIsAValidListThatLetsNothingPass) {
    ::setenv(LOG_FILTER_ENV_VAR, "", 1);
    // Set but empty is not the same as unset: it yields a filter, and that filter passes nothing.
    const auto filter = LogFilter::from_environment();
    ASSERT_TRUE(filter.has_value());
    EXPECT_FALSE(filter->enabled(Level::Error, "zarnowel"));
}

TEST_F(LoggingFilterEnvironment, UnsetInvalidTextOrBadItemsGiveNoFilter) {
    ::unsetenv(LOG_FILTER_ENV_VAR);
    EXPECT_FALSE(LogFilter::from_environment().has_value());
    // Both an item with an unknown level and byte values the parser refuses make the whole value
    // give no filter.
    for (const char* value : {"info,zarnowel=chatty", "loud", "info,\xff=debug", "\xc3"}) {
        ::setenv(LOG_FILTER_ENV_VAR, value, 1);
        EXPECT_FALSE(LogFilter::from_environment().has_value()) << value;
    }
}

}  // namespace
}  // namespace zarnowel::logging
