// The settings record: its two JSON forms, its two readers and its defaults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "models/app_config.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::models {

// Records compare through their compact JSON, so they are equal exactly when they serialize the
// same. PrintTo makes gtest show a failing record as that JSON.
bool operator==(const AppConfig& a, const AppConfig& b) {
    return to_json(a) == to_json(b);
}
void PrintTo(const AppConfig& c, std::ostream* out) {
    *out << to_json(c);
}

namespace {

using testing_support::TempFolder;

using testing_support::set_user_download_folder;

// Every field differs from its default, and the folder holds quotes and non-ASCII letters, so
// escaping is exercised too.
AppConfig sample() {
    AppConfig c;
    c.download_dir = "/home/ana/Películas \"new\"";
    c.download_limit_kbps = 100;
    c.upload_limit_kbps = std::nullopt;
    c.close_to_tray = false;
    c.auto_start_seeding = true;
    c.notify_on_finished = false;
    c.language = "es";
    c.theme = "light";
    c.external_player_path = "/usr/bin/mpv";
    c.sequential_download = true;
    c.prioritize_first_last_pieces = true;
    return c;
}

// The default record with a chosen folder; language and theme are set to the values
// default_language() and default_theme() are checked against below.
AppConfig defaults_with(std::string download_dir) {
    AppConfig c;
    c.download_dir = std::move(download_dir);
    c.language = "en";
    c.theme = "dark";
    return c;
}

// The exact pretty form: two-space indent, fields in declaration order, null for unset optionals,
// and no trailing newline.
constexpr const char* DEFAULT_FILE =
    "{\n"
    "  \"download_dir\": \"./downloads\",\n"
    "  \"download_limit_kbps\": null,\n"
    "  \"upload_limit_kbps\": null,\n"
    "  \"close_to_tray\": true,\n"
    "  \"auto_start_seeding\": true,\n"
    "  \"notify_on_finished\": true,\n"
    "  \"language\": \"en\",\n"
    "  \"theme\": \"dark\",\n"
    "  \"external_player_path\": null,\n"
    "  \"sequential_download\": false,\n"
    "  \"prioritize_first_last_pieces\": false\n"
    "}";

TEST(AppConfigJson, PrettyAndCompactForms) {
    EXPECT_EQ(to_pretty_json(defaults_with("./downloads")), DEFAULT_FILE);
    EXPECT_EQ(to_json(sample()),
              "{\"download_dir\":\"/home/ana/Películas \\\"new\\\"\",\"download_limit_kbps\":100,"
              "\"upload_limit_kbps\":null,\"close_to_tray\":false,\"auto_start_seeding\":true,"
              "\"notify_on_finished\":false,\"language\":\"es\",\"theme\":\"light\","
              "\"external_player_path\":\"/usr/bin/mpv\",\"sequential_download\":true,"
              "\"prioritize_first_last_pieces\":true}");
    // Both ends of the limit range: 0 is written as 0, not null, and the largest u64 as its full
    // decimal.
    AppConfig zero = sample();
    zero.download_limit_kbps = 0;
    zero.upload_limit_kbps = 18446744073709551615ULL;
    EXPECT_NE(to_pretty_json(zero).find("  \"download_limit_kbps\": 0,\n  \"upload_limit_kbps\": "
                                        "18446744073709551615,\n"),
              std::string::npos);
}

TEST(AppConfigDefaults, DownloadFolderFromTheDesktop) {
    EXPECT_EQ(default_language(), "en");
    EXPECT_EQ(default_theme(), "dark");
    // Each set_user_download_folder changes what the next make_default reads; with no folder, the
    // relative "./downloads" is used.
    testing_support::in_fresh_process([] {
        set_user_download_folder(std::nullopt);
        EXPECT_EQ(AppConfig::make_default(), defaults_with("./downloads"));
        set_user_download_folder("/srv/Descargas");
        EXPECT_EQ(AppConfig::make_default(), defaults_with("/srv/Descargas"));
        set_user_download_folder(
            "/srv/D\xff"
            "l");
        EXPECT_EQ(AppConfig::make_default().download_dir, "/srv/D\xEF\xBF\xBDl");
    });
}

// A reader case: the text, and either the record or the error text of the text reader. The value
// reader (given the same text decoded) answers the same without the position, unless the case
// says otherwise; `decoded` is false where decoding cannot express the case.
struct ReaderCase {
    // The input given to the text reader.
    std::string text;
    // The record expected back, or the text reader's full error including its position.
    std::variant<AppConfig, std::string> expected;
    // Set where the value reader's message differs from the text error with the position cut off.
    std::optional<std::string> value_error = std::nullopt;
    // False where nlohmann::json::parse would refuse the text or lose what the case tests, such as
    // a duplicate key, a byte-order mark, trailing text or an invalid byte.
    bool decoded = true;
};

const std::string FULL =
    R"({"download_dir":"/home/ana/Películas \"new\"","download_limit_kbps":100,)"
    R"("upload_limit_kbps":null,"close_to_tray":false,"auto_start_seeding":true,)"
    R"("notify_on_finished":false,"language":"es","theme":"light",)"
    R"("external_player_path":"/usr/bin/mpv","sequential_download":true,)"
    R"("prioritize_first_last_pieces":true})";
// The four fields the readers require, without braces, so cases can add fields before or after
// them.
const std::string REQUIRED =
    R"("download_dir":"/d","close_to_tray":true,"auto_start_seeding":false,)"
    R"("notify_on_finished":true)";

AppConfig required_only() {
    AppConfig c = defaults_with("/d");
    c.auto_start_seeding = false;
    return c;
}

AppConfig with_limit(std::optional<std::uint64_t> limit) {
    AppConfig c = required_only();
    c.download_limit_kbps = limit;
    return c;
}

// " at line 1 column N" for the last byte of the first `token` in a one-line text.
std::string at_end(const std::string& text, const std::string& token) {
    return " at line 1 column " + std::to_string(text.find(token) + token.size());
}

std::string limit_text(const std::string& value) {
    return "{" + REQUIRED + R"(,"download_limit_kbps":)" + value + "}";
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
    // Example: depth 3 gives {"a":{"a":{}}}, where the loop adds two openings, then "{}" and two
    // closing braces.
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "{}" + std::string(depth - 1, '}');
}

std::vector<ReaderCase> reader_cases() {
    // Arrays fill fields in declaration order. The six- and eleven-element forms are read, while
    // five and twelve elements are refused further down.
    const std::string six = R"(["/d",null,5,true,false,true])";
    AppConfig six_record = defaults_with("/d");
    six_record.upload_limit_kbps = 5;
    six_record.auto_start_seeding = false;
    const std::string eleven = R"(["/d",1,2,false,false,false,"fr","x","/p",true,false])";
    AppConfig eleven_record = defaults_with("/d");
    eleven_record.download_limit_kbps = 1;
    eleven_record.upload_limit_kbps = 2;
    eleven_record.close_to_tray = false;
    eleven_record.auto_start_seeding = false;
    eleven_record.notify_on_finished = false;
    eleven_record.language = "fr";
    eleven_record.theme = "x";
    eleven_record.external_player_path = "/p";
    eleven_record.sequential_download = true;
    const std::string twelve = R"(["/d",1,2,false,false,false,"fr","x","/p",true,false,0])";
    const std::string no_tray =
        R"({"download_dir":"/d","auto_start_seeding":true,"notify_on_finished":true})";
    const std::string dup = "{" + REQUIRED + R"(,"download_dir":"/e"})";
    // Unknown keys are skipped, even when repeated, deeply nested, or a differently cased copy of
    // a known name.
    const std::string unknown =
        "{" + REQUIRED + R"(,"extra":{"a":[1,{"b":null}]},"extra":1,"Close_To_Tray":5})";
    const std::string five = R"(["/d",null,null,true,true])";
    const std::string player = "{" + REQUIRED + R"(,"external_player_path":5})";
    const std::string tray_null = R"({"download_dir":"/d","close_to_tray":null})";
    const std::string lang_null = "{" + REQUIRED + R"(,"language":null})";
    const std::string dir_number = R"({"download_dir":7})";
    const std::string pretty_missing = "{\n  \"download_dir\": \"/d\"\n}";
    // Far deeper than any stack holds when read recursively, hidden under a key nobody reads.
    const std::string deep_object = nested_objects(20000);
    // The reader's limit is 128 levels. The outer object is level one, so the error falls at the
    // 128th brace of deep_object; each {"a": opening is 5 bytes, which puts that brace 5 * 127
    // bytes into deep_object, plus 1 for counting columns from 1.
    const std::string deep_extra = "{" + REQUIRED + R"(,"extra":)" + deep_object + "}";
    // In the 128-bracket case, the first element (127 nested arrays) spans indices 1 to 254 and is
    // refused for not being a string at column 255; with 129 brackets, the 129th bracket hits the
    // limit at column 129.
    return {
        {FULL, sample()},
        {DEFAULT_FILE, defaults_with("./downloads")},
        {"{" + REQUIRED + "}", required_only()},
        {" \t\r\n{" + REQUIRED + "}\n\n ", required_only()},
        {unknown, required_only(), std::nullopt, false},
        {six, six_record},
        {eleven, eleven_record},
        {limit_text("0"), with_limit(0)},
        {limit_text("18446744073709551615"), with_limit(18446744073709551615ULL)},
        {limit_text("null"), with_limit(std::nullopt)},
        {no_tray,
         "missing field `close_to_tray` at line 1 column " + std::to_string(no_tray.size())},
        {"{}", "missing field `download_dir` at line 1 column 2"},
        {pretty_missing, "missing field `close_to_tray` at line 3 column 1"},
        {limit_text("1.5"),
         "invalid type: floating point `1.5`, expected u64" + at_end(limit_text("1.5"), "1.5")},
        {limit_text("1e2"),
         "invalid type: floating point `100.0`, expected u64" + at_end(limit_text("1e2"), "1e2")},
        {limit_text("-1"),
         "invalid value: integer `-1`, expected u64" + at_end(limit_text("-1"), "-1")},
        {limit_text("\"100\""),
         "invalid type: string \"100\", expected u64" + at_end(limit_text("\"100\""), "\"100\"")},
        {limit_text("true"),
         "invalid type: boolean `true`, expected u64" + at_end(limit_text("true"), "kbps\":true")},
        {limit_text("18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected u64" +
             at_end(limit_text("18446744073709551616"), "18446744073709551616")},
        {limit_text("-0"),
         "invalid type: floating point `-0.0`, expected u64" + at_end(limit_text("-0"), "-0"),
         std::nullopt, false},
        {limit_text("[]"), "invalid type: sequence, expected u64" + at_end(limit_text("[]"), "[]")},
        {dup, "duplicate field `download_dir`" + at_end(dup, R"(,"download_dir")"), std::nullopt,
         false},
        {player, "invalid type: integer `5`, expected a string" + at_end(player, ":5")},
        {tray_null, "invalid type: null, expected a boolean" + at_end(tray_null, "null")},
        {lang_null, "invalid type: null, expected a string" + at_end(lang_null, "null")},
        {dir_number, "invalid type: integer `7`, expected a string" + at_end(dir_number, "7")},
        {five, "invalid length 5, expected struct AppConfig with 11 elements at line 1 column " +
                   std::to_string(five.size())},
        {"[]", "invalid length 0, expected struct AppConfig with 11 elements at line 1 column 2"},
        {twelve, "trailing characters" + at_end(twelve, ",0"),
         "invalid length 12, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
        {"\"a\\\"b\"",
         "invalid type: string \"a\\\"b\", expected struct AppConfig at line 1 "
         "column 6"},
        {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
        {"{" + REQUIRED + "} x", "trailing characters" + at_end("{" + REQUIRED + "} x", "} x"),
         std::nullopt, false},
        {"\xEF\xBB\xBF{" + REQUIRED + "}", "expected value at line 1 column 1", std::nullopt,
         false},
        {"{" + REQUIRED + ",\"language\":\"\xff\"}", "stream did not contain valid UTF-8",
         std::nullopt, false},
        {"", "EOF while parsing a value at line 1 column 0", std::nullopt, false},
        {"{" + REQUIRED + ",}", "trailing comma" + at_end("{" + REQUIRED + ",}", ",}"),
         std::nullopt, false},
        {std::string(128, '[') + std::string(128, ']'),
         "invalid type: sequence, expected a string at line 1 column 255"},
        {std::string(129, '[') + std::string(129, ']'),
         "recursion limit exceeded at line 1 column 129"},
        {deep_extra, "recursion limit exceeded at line 1 column " +
                         std::to_string(deep_extra.find(deep_object) + 5 * 127 + 1)},
    };
}

std::string without_position(const std::string& error) {
    const auto at = error.find(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// Each case goes through the text reader; cases that decode are also parsed with nlohmann and
// given to the value reader, which must agree on the record or return value_error, else the
// positionless text error.
TEST(AppConfigReaders, TextAndDecodedValue) {
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.text);
        const auto from_text = app_config_from_json_text(c.text);
        if (const auto* record = std::get_if<AppConfig>(&c.expected)) {
            ASSERT_TRUE(from_text.ok()) << from_text.error();
            EXPECT_EQ(*from_text, *record);
        } else {
            // On an unexpected success, the failure message shows the record that was read.
            ASSERT_FALSE(from_text.ok()) << to_json(*from_text);
            EXPECT_EQ(from_text.error(), std::get<std::string>(c.expected));
        }
        if (!c.decoded) {
            continue;
        }
        const auto from_value = app_config_from_json_value(nlohmann::json::parse(c.text));
        if (const auto* record = std::get_if<AppConfig>(&c.expected)) {
            ASSERT_TRUE(from_value.ok()) << from_value.error();
            EXPECT_EQ(*from_value, *record);
        } else {
            ASSERT_FALSE(from_value.ok());
            EXPECT_EQ(from_value.error(),
                      c.value_error.value_or(without_position(std::get<std::string>(c.expected))));
        }
    }
}

TEST(AppConfigReaders, WrittenFormsReadBack) {
    // A folder with a tab, a control byte and a backslash, no player path, and a zero upload limit
    // must come back unchanged from both written forms and from the value reader.
    AppConfig odd = sample();
    odd.download_dir = std::string("tab\there\x01 \\ ñ", 13);
    odd.external_player_path = std::nullopt;
    odd.upload_limit_kbps = 0;
    for (const auto& text : {to_json(odd), to_pretty_json(odd)}) {
        const auto read = app_config_from_json_text(text);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, odd);
    }
    const auto value = app_config_from_json_value(nlohmann::json::parse(to_json(odd)));
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, odd);
}

TEST(AppConfigReaders, ValueBuiltInCode) {
    // Built in code rather than parsed: a negative limit is refused with the same message as in
    // text, without a position, and a limit of 0 is kept as a set value rather than treated as
    // unset.
    nlohmann::json value = {{"download_dir", "/d"},        {"close_to_tray", true},
                            {"auto_start_seeding", false}, {"notify_on_finished", true},
                            {"download_limit_kbps", 0},    {"upload_limit_kbps", -3}};
    EXPECT_EQ(app_config_from_json_value(value).error(),
              "invalid value: integer `-3`, expected u64");
    value["upload_limit_kbps"] = 7;
    const auto read = app_config_from_json_value(value);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->download_limit_kbps, std::optional<std::uint64_t>(0));
    EXPECT_EQ(read->upload_limit_kbps, std::optional<std::uint64_t>(7));
}

}  // namespace
}  // namespace zarnowel::models
