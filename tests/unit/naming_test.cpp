#include "engine/naming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/utf8.hpp"

namespace zarnowel::engine {
namespace {

struct MagnetCase {
    std::string text;
    std::optional<std::string> name;
};

TEST(ExtractMagnetName, Table) {
    const MagnetCase cases[] = {
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Big%20Buck+Bunny",
         "Big Buck Bunny"},
        {"magnet:?dn=&dn=Show", "Show"},
        {"magnet:?dn=%20%20&dn=Show", "Show"},
        {"magnet:?DN=Upper", std::nullopt},
        {"magnet:?DN=Upper&dn=lower", "lower"},
        {"magnet:?dn=+Spaced+", " Spaced "},
        {"magnet:?dn=A%26B%3DC&tr=x", "A&B=C"},
        {"magnet:?xt=urn:btih:aa&tr&dn=AfterBareKey", "AfterBareKey"},
        {"magnet:?dn=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"magnet:?xt=urn:btih:aa", std::nullopt},
        {"magnet:", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
        {"magnet:?dn=first&dn=second", "first"},
        // A "%" without two hex digits is kept, bytes that are not UTF-8 read as U+FFFD, and a
        // decoded NUL is an ordinary character: none of these loses the display name.
        {"magnet:?dn=100%", "100%"},
        {"magnet:?dn=50%_Off%2", "50%_Off%2"},
        {"magnet:?dn=%zzShow", "%zzShow"},
        {"magnet:?dn=%FFab",
         "\xEF\xBF\xBD"
         "ab"},
        {"magnet:?dn=a%00b", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_magnet_name(c.text), c.name) << c.text;
    }
}

TEST(SanitizeFolderName, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"  ..a<b>:c?..  ", "a_b__c_"},
        {"...", "Torrent_Download"},
        {" . ", "Torrent_Download"},
        {". a .", "a"},
        {"\tname", "_name"},
        {"name\n", "name_"},
        {"", "Torrent_Download"},
        {"a/b\\c|d*e\"f", "a_b_c_d_e_f"},
        {"\xC2\xA0 Movie \xC2\xA0", "Movie"},  // U+00A0 is trimmed, not mapped
        {"x\xC2\x85y", "x_y"},                 // U+0085 is a control character
        {"x\x7Fy", "x_y"},
        {"Big Buck Bunny", "Big Buck Bunny"},
        {"..", "Torrent_Download"},
        {".", "Torrent_Download"},
        {"\xE3\x80\x80.\xE3\x80\x80", "Torrent_Download"},  // ideographic spaces and a dot
        // Trimmed until nothing changes: white space inside the dots comes to an end in turn,
        // so no name ends as "." or "..", which would be the base folder or the one above it.
        {". .. .", "Torrent_Download"},
        {". . .", "Torrent_Download"},
        {".\xC2\xA0..\xC2\xA0.", "Torrent_Download"},
        {".\xE3\x80\x80..\xE3\x80\x80.", "Torrent_Download"},
        {" . \xC2\xA0. ", "Torrent_Download"},
        {". .. Show . ..", "Show"},
        // Names that need nothing keep every character, dots and spaces inside included.
        {"My.Show", "My.Show"},
        {"a .. b", "a .. b"},
        {"Season 1 (2020)", "Season 1 (2020)"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_folder_name(in), out) << in;
    }
}

TEST(PathFileStem, Table) {
    const MagnetCase cases[] = {
        {"/tmp/My.Show.torrent", "My.Show"},
        {"/t/.torrent", ".torrent"},
        {"/t/file", "file"},
        {"/t/file.", "file"},
        {"/t/dir/", "dir"},
        {"/t/dir/.", "dir"},
        {"relative.torrent", "relative"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/t/..", std::nullopt},
        {".", std::nullopt},
        {"/t/bad\xFF.torrent", std::nullopt},
        {"Magnet:?xt=urn:btih:aa", "Magnet:?xt=urn:btih:aa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_file_stem(c.text), c.name) << c.text;
    }
}

TEST(IsBlank, UnicodeWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("   "));
    EXPECT_TRUE(is_blank("\t\r\n\xC2\xA0\xE2\x80\x83"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xFF"));
    EXPECT_EQ(logging::trim_white_space("\xE2\x80\x83 a b \xC2\xA0"), "a b");
}

}  // namespace
}  // namespace zarnowel::engine
