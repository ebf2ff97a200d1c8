/*
 * Tests redact_sensitive_info, which replaces the home path with "/home/[REDACTED]" and then each
 * match of the user name with "[USER]". The home and user name are either passed in or read from
 * HOME and USERNAME. The home pass runs first, so the user-name pass scans the text it produced
 * and can match inside the placeholder itself.
 */
#include "commands/redaction.hpp"

#include <gtest/gtest.h>

#include "unit/support/scoped_env.hpp"

namespace zarnowel::commands {
namespace {

// Each case gives a home and a user name as optionals; nullopt means the value is not set at all,
// as opposed to set to an empty or blank text.
struct RedactionCase {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> username;
    std::string input;
    std::string expected;
};

// Matching is exact bytes, non-overlapping and left to right, so "aaaaa" with user name "aaa"
// gives one "[USER]" and then "aa". User names shorter than three bytes are ignored. An empty or
// blank home is ignored, but a home with a leading space is used exactly as given.
TEST(Redaction, ReplacesHomeThenUserName) {
    const std::vector<RedactionCase> cases = {
        {"home path", "/home/user1", std::nullopt, "log at /home/user1/.local/share/x/logs",
         "log at /home/[REDACTED]/.local/share/x/logs"},
        {"every occurrence", "/home/u", std::nullopt, "/home/u/a and /home/u/b",
         "/home/[REDACTED]/a and /home/[REDACTED]/b"},
        {"case-sensitive", "/home/user1", std::nullopt, "/HOME/USER1/x", "/HOME/USER1/x"},
        {"blank home changes nothing", "   ", std::nullopt, "a   b", "a   b"},
        {"empty home changes nothing", "", std::nullopt, "abc", "abc"},
        {"home used untrimmed", " /h", std::nullopt, "x /h/y /h",
         "x/home/[REDACTED]/y/home/[REDACTED]"},
        {"single-slash home", "/", std::nullopt, "a/b/", "a/home/[REDACTED]b/home/[REDACTED]"},
        {"two-byte user name changes nothing", std::nullopt, "ab", "ab cab", "ab cab"},
        {"three-byte user name anywhere", std::nullopt, "abc", "abc xabcx abcabc",
         "[USER] x[USER]x [USER][USER]"},
        {"user name inside the home placeholder", "/home/bob", "RED", "/home/bob/x",
         "/home/[[USER]ACTED]/x"},
        {"user name scans after home step", "/srv/alice", "home", "/srv/alice home",
         "/[USER]/[REDACTED] [USER]"},
        {"non-overlapping left to right", std::nullopt, "aaa", "aaaaa", "[USER]aa"},
        {"nothing set", std::nullopt, std::nullopt, "/home/x", "/home/x"},
    };
    for (const RedactionCase& c : cases) {
        EXPECT_EQ(redact_sensitive_info(c.input, c.home, c.username), c.expected) << c.label;
    }
}

// Each block sets or clears both variables through ScopedEnvVar. In the last block the values are
// not valid UTF-8, and the text comes back unchanged.
TEST(Redaction, ReadsHomeAndUserNameFromTheEnvironment) {
    {
        testing::ScopedEnvVar home("HOME", "/home/carol");
        testing::ScopedEnvVar user("USERNAME", "carol");
        EXPECT_EQ(redact_sensitive_info("/home/carol/f carol"), "/home/[REDACTED]/f [USER]");
    }
    {
        testing::ScopedEnvVar home("HOME", std::nullopt);
        testing::ScopedEnvVar user("USERNAME", std::nullopt);
        EXPECT_EQ(redact_sensitive_info("/home/carol/f carol"), "/home/carol/f carol");
    }
    {
        testing::ScopedEnvVar home("HOME", "/home/\xff");
        testing::ScopedEnvVar user("USERNAME", "d\xfe\xfe");
        EXPECT_EQ(redact_sensitive_info("/home/\xff d\xfe\xfe"), "/home/\xff d\xfe\xfe");
    }
}

}  // namespace
}  // namespace zarnowel::commands
