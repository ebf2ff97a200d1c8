#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "logging/quote.hpp"

namespace zarnowel::logging {
namespace {

struct QuoteCase {
    std::string input;
    std::string expected;
};

TEST(LoggingQuote, TextsTakeTheirQuotedForm) {
    // The apostrophe and other printable text stay as they are. The NUL case builds its string
    // with an explicit length of 8 so the embedded zero is kept.
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\dir\file)", R"("C:\\dir\\file")"},
        {"it's", R"("it's")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("nul\0byte", 8), R"("nul\u{0}byte")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1 \xc2\x85", R"("c1 \u{85}")"},
        {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},
        {"soft\xc2\xadhyphen", R"("soft\u{ad}hyphen")"},
        {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
        {"line\xe2\x80\xa8sep", R"("line\u{2028}sep")"},
        {"bom\xef\xbb\xbf", R"("bom\u{feff}")"},
        {"private\xf3\xb0\x80\x80", R"("private\u{f0000}")"},
        // Marks that only extend the character before them: a combining accent, an enclosing
        // circle, a Bengali vowel sign and a half-width voicing mark that extend their letter.
        {"Ame\xcc\x81lie", R"("Ame\u{301}lie")"},
        {"1\xe2\x83\x9d", R"("1\u{20dd}")"},
        {"\xe0\xa6\x95\xe0\xa6\xbe", "\"\xe0\xa6\x95\\u{9be}\""},
        {"\xef\xbd\xb6\xef\xbe\x9e", "\"\xef\xbd\xb6\\u{ff9e}\""},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac\""},
        {"bad\xff", R"("bad\xFF")"},
        {"cut\xe2\x82", R"("cut\xE2\x82")"},
        {"cut\xe2\x82x", R"("cut\xE2\x82x")"},
        {"overlong\xc0\xaf", R"("overlong\xC0\xAF")"},
        {"surrogate\xed\xa0\x80", R"("surrogate\xED\xA0\x80")"},
        {"lone\x80\xbf", R"("lone\x80\xBF")"},
        {"too big\xf4\x90\x80\x80", R"("too big\xF4\x90\x80\x80")"},
    };
    for (const auto& c : cases) {
        // The explicit `string_view` makes the call take the text form, not the path or optional
        // form.
        EXPECT_EQ(quoted(std::string_view(c.input)), c.expected) << c.input;
    }
}

TEST(LoggingQuote, PathsUseTheirBytes) {
    EXPECT_EQ(quoted(std::filesystem::path("/home/u/.local/share/zarnowel/logs/zarnowel.log")),
              R"("/home/u/.local/share/zarnowel/logs/zarnowel.log")");
    // The byte that is not UTF-8 in the path is escaped the same way as in text.
    EXPECT_EQ(quoted(std::filesystem::path("/tmp/we\"ird\\\n\xfe")), R"("/tmp/we\"ird\\\n\xFE")");
}

TEST(LoggingQuote, OptionalTextsAreNoneOrSome) {
    EXPECT_EQ(quoted(std::optional<std::string>()), "None");
    // An empty value is still `Some`, with empty quotes, which keeps it apart from `None`.
    EXPECT_EQ(quoted(std::optional<std::string>("")), R"(Some(""))");
    EXPECT_EQ(quoted(std::optional<std::string>("a\"b")), R"(Some("a\"b"))");
}

}  // namespace
}  // namespace zarnowel::logging
