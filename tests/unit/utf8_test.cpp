/*
 * Checks the UTF-8 helpers used by logging. to_valid_utf8 swaps invalid bytes for U+FFFD marks,
 * is_valid_utf8 must agree with it, and trim_white_space removes Unicode white space from both
 * ends only.
 */
#include "logging/utf8.hpp"

#include <gtest/gtest.h>

namespace zarnowel::logging {
namespace {

// A truncated sequence gets one mark in total. Bytes that cannot belong to any valid sequence each
// get their own mark, so overlong, surrogate and too-high forms give one per byte. Input counts as
// valid exactly when conversion leaves it unchanged.
TEST(Utf8, ReplacesEachMaximalInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain é ✓ 😀", "plain é ✓ 😀"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x9C", fffd},  // truncated three-byte sequence: one mark
        {"\xE2\x9C"
         "x",
         fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                        // overlong lead byte
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_valid_utf8(input), expected);
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\r\n hola \n"), "hola");
    EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"),
              "x y");  // NBSP, U+3000, U+2028
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space stays
    // An invalid byte is not white space, so it survives trimming untouched.
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace zarnowel::logging
