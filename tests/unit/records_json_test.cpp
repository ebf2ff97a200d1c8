// Compact JSON of the transfer records, byte for byte, and the video-suffix test.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "models/records.hpp"

namespace zarnowel::models {
namespace {

// Builds one row that hits every hard case of the writer at once: the largest value std::uint64_t
// holds as id, a name with a quote, a backslash, a tab, a newline, non-ASCII letters, DEL and a
// control byte, a NaN progress, infinite speeds, and no eta or error. Several tests nest this same
// row, so a change in any escape rule shows up in every record that contains a summary.
TorrentSummary tricky_summary() {
    TorrentSummary s;
    s.id = 18446744073709551615ULL;
    s.info_hash = "0123456789abcdef0123456789abcdef01234567";
    s.name = "Say \"hi\"\\\t\n Привет é/\x7f\x01";
    s.state = "downloading";
    s.progress = std::nan("");
    s.progress_bytes = 0;
    s.total_bytes = 1048576;
    s.uploaded_bytes = 7;
    s.download_speed = std::numeric_limits<double>::infinity();
    s.upload_speed = -std::numeric_limits<double>::infinity();
    s.eta = std::nullopt;
    s.seeders = 3;
    s.leechers = 4;
    s.peers_connected = 5;
    s.ratio = 0.0;
    s.save_path = "/home/u/Descargas";
    s.error = std::nullopt;
    s.file_count = 2;
    s.has_video = true;
    return s;
}

constexpr const char* TRICKY_SUMMARY_JSON =
    "{\"id\":18446744073709551615,\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\","
    "\"name\":\"Say \\\"hi\\\"\\\\\\t\\n Привет é/\x7f\\u0001\",\"state\":\"downloading\","
    "\"progress\":null,\"progress_bytes\":0,\"total_bytes\":1048576,\"uploaded_bytes\":7,"
    "\"download_speed\":null,\"upload_speed\":null,\"eta\":null,\"seeders\":3,\"leechers\":4,"
    "\"peers_connected\":5,\"ratio\":0.0,\"save_path\":\"/home/u/Descargas\",\"error\":null,"
    "\"file_count\":2,\"has_video\":true}";

// Comparing bytes pins key order and spacing. Parsing the same text with nlohmann::json then
// proves it is valid JSON and that the escaped name reads back equal to the original.
TEST(RecordsJson, SummaryWithTrickyValuesIsByteExactAndValid) {
    const std::string text = to_json(tricky_summary());
    EXPECT_EQ(text, TRICKY_SUMMARY_JSON);
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["name"], tricky_summary().name);
    EXPECT_TRUE(parsed["eta"].is_null());
}

// Only substrings are checked, so this test holds whatever the other fields print. The trailing
// commas show that eta and error are followed by further keys, and "1.0" shows that a whole ratio
// keeps its fraction.
TEST(RecordsJson, SummaryWithEtaAndError) {
    TorrentSummary s;
    s.state = "error";
    s.progress = 42.5;
    s.ratio = 1.0;
    s.eta = "1h 2m";
    s.error = "disk full";
    const std::string text = to_json(s);
    EXPECT_NE(text.find("\"progress\":42.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"eta\":\"1h 2m\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"ratio\":1.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"error\":\"disk full\","), std::string::npos) << text;
}

// A default record prints zero speeds as "0.0", counts as bare integers and the empty row list as
// "[]".
TEST(RecordsJson, EmptyGlobalStats) {
    EXPECT_EQ(to_json(GlobalStats{}),
              "{\"total_download_speed\":0.0,\"total_upload_speed\":0.0,\"active_downloads\":0,"
              "\"active_seeds\":0,\"total_torrents\":0,\"torrents\":[]}");
}

// The rows nested in GlobalStats are byte for byte the text of a lone summary. A bare vector of
// summaries prints as a JSON array of the same rows, and an empty vector prints as "[]".
TEST(RecordsJson, GlobalStatsAndListingNestRows) {
    GlobalStats stats;
    stats.total_download_speed = 1536.25;
    stats.total_torrents = 2;
    stats.torrents = {tricky_summary(), tricky_summary()};
    const std::string row = TRICKY_SUMMARY_JSON;
    EXPECT_EQ(to_json(stats),
              "{\"total_download_speed\":1536.25,\"total_upload_speed\":0.0,\"active_downloads\":0,"
              "\"active_seeds\":0,\"total_torrents\":2,\"torrents\":[" +
                  row + "," + row + "]}");
    EXPECT_EQ(to_json(stats.torrents), "[" + row + "," + row + "]");
    EXPECT_EQ(to_json(std::vector<TorrentSummary>{}), "[]");
}

// The FileInfoItem aggregate order maps to the keys id, filename, length, progress_bytes, included
// and is_video. Booleans and the piece_states vector print as JSON true and false.
TEST(RecordsJson, DetailWithEveryList) {
    TorrentDetail d;
    d.summary = tricky_summary();
    d.files = {FileInfoItem{0, "dir/a.mkv", 10, 5, true, true},
               FileInfoItem{1, "b.txt", 0, 0, false, false}};
    d.pieces_total = 3;
    d.pieces_completed = 1;
    d.piece_length = 16384;
    d.piece_states = {true, false, false};
    d.trackers = {TrackerInfoItem{"udp://t:1/announce", "Working"}};
    d.peers = {PeerInfoItem{"127.0.0.1:6881", "aria2/1.36", 100.5, 0.0}};
    EXPECT_EQ(to_json(d),
              std::string("{\"summary\":") + TRICKY_SUMMARY_JSON +
                  ",\"files\":[{\"id\":0,\"filename\":\"dir/a.mkv\",\"length\":10,"
                  "\"progress_bytes\":5,\"included\":true,\"is_video\":true},{\"id\":1,"
                  "\"filename\":\"b.txt\",\"length\":0,\"progress_bytes\":0,\"included\":false,"
                  "\"is_video\":false}],\"pieces_total\":3,\"pieces_completed\":1,"
                  "\"piece_length\":16384,\"piece_states\":[true,false,false],\"trackers\":[{"
                  "\"url\":\"udp://t:1/announce\",\"status\":\"Working\"}],\"peers\":[{\"addr\":"
                  "\"127.0.0.1:6881\",\"client\":\"aria2/1.36\",\"down_speed\":100.5,"
                  "\"up_speed\":0.0}]}");
    // Only the text from ",\"files\"" onward is compared, since the summary prefix is covered
    // above. Every list of a default detail prints as [] and every count as 0.
    TorrentDetail empty;
    EXPECT_EQ(to_json(empty).substr(to_json(empty).find(",\"files\"")),
              ",\"files\":[],\"pieces_total\":0,\"pieces_completed\":0,\"piece_length\":0,"
              "\"piece_states\":[],\"trackers\":[],\"peers\":[]}");
}

// In the preview, trackers are plain strings and print as a JSON string array. A vector<string>
// escapes each element the same way, so an embedded quote becomes \" and an empty element becomes
// "".
TEST(RecordsJson, PreviewAndTextList) {
    TorrentMetadataPreview p;
    p.name = "Ubuntu";
    p.total_size = 5;
    p.info_hash = "ab";
    p.files = {FileInfoItem{0, "x", 5, 0, true, false}};
    p.trackers = {"udp://a:1/announce", "http://b/announce"};
    EXPECT_EQ(to_json(p),
              "{\"name\":\"Ubuntu\",\"total_size\":5,\"info_hash\":\"ab\",\"files\":[{\"id\":0,"
              "\"filename\":\"x\",\"length\":5,\"progress_bytes\":0,\"included\":true,"
              "\"is_video\":false}],\"trackers\":[\"udp://a:1/announce\",\"http://b/announce\"]}");
    EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
    EXPECT_EQ(to_json(std::vector<std::string>{"a\"", ""}), "[\"a\\\"\",\"\"]");
}

// Pairs raw input bytes with the exact quoted JSON text expected for them.
struct TextCase {
    std::string in;
    std::string out;
};

TEST(RecordsJson, TextEscapesAndInvalidUtf8) {
    const std::vector<TextCase> cases = {
        {"plain", "\"plain\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\b\f\r\x1f\x0b", "\"\\b\\f\\r\\u001f\\u000b\""},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"日本語 🎬", "\"日本語 🎬\""},
        // Invalid sequences become U+FFFD, one per maximal ill-formed part.
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xe2\x82", "\"\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"ok\xf0\x9f\x8e", "\"ok\xEF\xBF\xBD\""},
    };
    // PrintToString shows a failing input with its raw bytes escaped, so the failure is readable.
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(TrackerInfoItem{c.in, ""}), "{\"url\":" + c.out + ",\"status\":\"\"}")
            << testing::PrintToString(c.in);
    }
}

// Every special byte at every position of a longer text, where plain runs are scanned in words.
TEST(RecordsJson, SpecialBytesAtEveryPosition) {
    const std::vector<TextCase> specials = {
        {"\"", "\\\""},   {"\\", "\\\\"}, {"\n", "\\n"},           {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"}, {"é", "é"},     {"\xff", "\xEF\xBF\xBD"}};
    for (const auto& special : specials) {
        // at runs from 0 through 24 inclusive, so the special lands before the first 'a', after
        // the last 'a' and at every offset between. For example, at 8 it follows exactly eight
        // 'a's in both input and output.
        for (std::size_t at = 0; at <= 24; ++at) {
            std::string in(24, 'a');
            std::string out = in;
            in.insert(at, special.in);
            out.insert(at, special.out);
            EXPECT_EQ(to_json(std::vector<std::string>{in}), "[\"" + out + "\"]")
                << testing::PrintToString(in);
        }
    }
}

// Pairs a double with the exact text expected for it in a JSON number position.
struct DoubleCase {
    double in;
    std::string out;
};

// Whole values keep ".0", even when negative. 100/3 prints enough digits to read back the same
// double. 1e300 and the smallest subnormal print in exponent form without ".0". NaN and both
// infinities print as null.
TEST(RecordsJson, Doubles) {
    const std::vector<DoubleCase> cases = {
        {0.0, "0.0"},
        {5.0, "5.0"},
        {-3.0, "-3.0"},
        {0.1, "0.1"},
        {100.0 / 3.0, "33.333333333333336"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(PeerInfoItem{"", "", c.in, 0.0}),
                  "{\"addr\":\"\",\"client\":\"\",\"down_speed\":" + c.out + ",\"up_speed\":0.0}");
    }
}

// The fixed seed 7 makes the 20000 draws the same on every run. Random 64-bit patterns copied into
// a double cover every exponent, including subnormals. NaN and the infinities are skipped because
// they print as null. The is_number_float check shows that even whole values carry a fraction or
// exponent, so a parser never reads them back as integers.
TEST(RecordsJson, FiniteDoublesReadBackExactly) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t raw = bits(random);
        double value = 0;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        const auto parsed = nlohmann::json::parse(to_json(PeerInfoItem{"", "", value, 0.0}));
        ASSERT_TRUE(parsed["down_speed"].is_number_float());
        EXPECT_EQ(parsed["down_speed"].get<double>(), value);
    }
}

// Pairs a file name with whether it should count as a video.
struct VideoCase {
    std::string name;
    bool video;
};

// The function-local static is built once and shared by both locale runs. The cases show that only
// the final suffix counts, matched without regard to case, and that ".ts" alone counts but bare
// "ts" does not. A further suffix, a trailing space or a newline defeats the match, and so does a
// video suffix on a folder. Bad bytes before the suffix are ignored. The explicit lengths keep
// embedded NULs in the name, so only what follows the last NUL decides.
const std::vector<VideoCase>& video_cases() {
    static const std::vector<VideoCase> cases = {
        {"movie.mp4", true},
        {"Movie.MKV", true},
        {"MOVIE.DIVX", true},
        {"a.WebM", true},
        {"clip.ts", true},
        {".ts", true},
        {"ts", false},
        {"movie.mkv.part", false},
        {"movie.mkv ", false},
        {"Season 1/Episode 2.m2ts", true},
        {"folder.mp4/readme.txt", false},
        {"", false},
        {"x.mpeg", true},
        {"x.3GP", true},
        {"x.avi\n", false},
        {"Фильм.MP4", true},
        {"ÉTÉ.MOV", true},
        {"Película.AVI", true},
        {"ΚΑΛΗΣΠΕΡΑΣ.MOV", true},
        // Full Unicode lower-casing of the text before the suffix does not disturb the ending.
        {"İstanbul.FLV", true},
        // The full mapping turns U+0130 into "i" and a combining dot, which ends in no suffix.
        {"x.AVİ", false},
        // The Kelvin sign lower-cases to "k".
        {"x.M\u212AV", true},
        {"bad\xff.mkv", true},
        {"bad.mk\xff", false},
        {std::string("a.txt\0.mp4", 10), true},
        {std::string("a.mp4\0", 6), false},
    };
    return cases;
}

// The label names the locale, so failures from the two runs can be told apart.
void expect_video_cases(const std::string& label) {
    for (const auto& c : video_cases()) {
        EXPECT_EQ(is_video_extension(c.name), c.video)
            << label << ": " << testing::PrintToString(c.name);
    }
}

TEST(IsVideoExtension, Table) {
    expect_video_cases("C locale");
}

// Compiles the Turkish locale into a scratch folder, as the system may not carry it, and runs the
// table with the process in it: there "I" lower-cases to a dotless "ı".
TEST(IsVideoExtension, SameUnderATurkishLocale) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal; it returns null on failure.
    char folder_template[] = "/tmp/zarnowel-locale-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    const std::string command =
        "localedef -i tr_TR -f UTF-8 '" + (folder / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    // The exit status is stored instead of asserted now, so the cleanup below still runs when
    // localedef is absent or fails.
    const int built = std::system(command.c_str());
    ::setenv("LOCPATH", folder.c_str(), 1);
    // glibc looks in LOCPATH, so the compiled locale is found in the scratch folder. setlocale
    // returns null if it still cannot load the locale; the table is then skipped, and the
    // assertion at the end reports the failure.
    const char* set = std::setlocale(LC_ALL, "tr_TR.UTF-8");
    if (set != nullptr) {
        // g_utf8_strdown follows the current locale. Getting the dotless "ı" from "I" proves the
        // Turkish rules are in effect before the table runs under them.
        gchar* dotless = g_utf8_strdown("I", -1);
        EXPECT_STREQ(dotless, "ı") << "the locale is not in effect";
        g_free(dotless);
        expect_video_cases("tr_TR.UTF-8");
    }
    // Restoring the C locale and dropping LOCPATH before removing the folder keeps later tests in
    // this process from running under Turkish rules.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    // The assertions come last, so even when they fail the locale has already been reset and the
    // folder removed.
    ASSERT_EQ(built, 0) << "localedef could not build tr_TR.UTF-8";
    ASSERT_NE(set, nullptr) << "tr_TR.UTF-8 could not be set";
}

}  // namespace
}  // namespace zarnowel::models
