// "config.json": start-up loading, updates and failed writes.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "engine/settings_store.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "unit/support/read_only_mount.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::engine {
namespace {

using models::AppConfig;
using testing_support::has_log_line;
using testing_support::read_file;
using testing_support::ReadOnlyFile;
using testing_support::set_user_download_folder;
using testing_support::TempFolder;
using testing_support::write_file;

// The exact file written on a first start with no user download folder: two-space indent, keys in
// this order, and unset limits and player path as null.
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

// The four keys every valid file in these tests carries. The first invalid case below drops
// close_to_tray and falls back to the defaults.
const std::string REQUIRED =
    R"("download_dir":"/d","close_to_tray":false,"auto_start_seeding":true,)"
    R"("notify_on_finished":true)";

// Each test gets its own TempFolder holding config.json. Logging is set up first so that
// has_log_line can find the lines the store writes.
class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { testing_support::ensure_logging(); }

    TempFolder folder;
    std::filesystem::path config = folder / "config.json";
};

// The pretty JSON of AppConfig::make_default(). Its download_dir depends on the user download
// folder in effect, so tests compare against this instead of DEFAULT_FILE.
std::string defaults_file() {
    return models::to_pretty_json(AppConfig::make_default());
}

TEST_F(SettingsStoreTest, FirstStartWritesTheDefaults) {
    // in_fresh_process runs the body with the user download folder cleared, which gives the
    // "./downloads" default seen in DEFAULT_FILE.
    testing_support::in_fresh_process([&] {
        set_user_download_folder(std::nullopt);
        const auto store = SettingsStore::load(config);
        EXPECT_EQ(read_file(config), DEFAULT_FILE);
        EXPECT_EQ(models::to_pretty_json(store->get()), DEFAULT_FILE);
        EXPECT_EQ(store->path(), config);
    });
}

TEST_F(SettingsStoreTest, FirstStartWithUserDownloadFolder) {
    set_user_download_folder((folder / "Descargas").string());
    const auto store = SettingsStore::load(config);
    EXPECT_EQ(store->get().download_dir, (folder / "Descargas").string());
    EXPECT_NE(read_file(config).find("\"download_dir\": \"" + (folder / "Descargas").string()),
              std::string::npos);
}

// The parent folder does not exist, so the defaults cannot be written; load still returns a store
// holding them instead of failing.
TEST_F(SettingsStoreTest, UnwritableDataFolderStillGivesTheDefaults) {
    const auto store = SettingsStore::load(folder / "missing-folder" / "config.json");
    EXPECT_EQ(models::to_pretty_json(store->get()), defaults_file());
}

// Each content is broken one way: a required key missing, a fractional, negative or string limit,
// a duplicated key, an extra closing brace, stray bytes before the opening brace, a value that is
// not UTF-8, an empty file, or an array. Each one loads as the defaults.
TEST_F(SettingsStoreTest, InvalidFilesGiveTheDefaultsAndStayUnchanged) {
    set_user_download_folder("/srv/Downloads");
    const std::vector<std::string> contents = {
        R"({"download_dir":"/d","auto_start_seeding":true,"notify_on_finished":true})",
        "{" + REQUIRED + R"(,"download_limit_kbps":1.5})",
        "{" + REQUIRED + R"(,"download_limit_kbps":-1})",
        "{" + REQUIRED + R"(,"download_limit_kbps":"100"})",
        "{" + REQUIRED + R"(,"theme":"a","theme":"b"})",
        "{" + REQUIRED + "}}",
        "\xEF\xBB\xBF{" + REQUIRED + "}",
        "{" + REQUIRED + ",\"language\":\"\xff\"}",
        "",
        "[1,2]",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        write_file(config, content);
        const auto store = SettingsStore::load(config);
        AppConfig expected = AppConfig::make_default();
        EXPECT_EQ(models::to_json(store->get()), models::to_json(expected));
        // The defaults take download_dir from the user folder set above, and the file is left byte
        // for byte as it was, so a bad file is never overwritten at start-up.
        EXPECT_EQ(store->get().download_dir, "/srv/Downloads");
        EXPECT_EQ(read_file(config), content);
    }
}

// A folder at the config path cannot be read as a file; load gives the defaults and leaves the
// folder in place.
TEST_F(SettingsStoreTest, UnreadableFileGivesTheDefaults) {
    std::filesystem::create_directory(config);
    const auto store = SettingsStore::load(config);
    EXPECT_EQ(models::to_pretty_json(store->get()), defaults_file());
    EXPECT_TRUE(std::filesystem::is_directory(config));
}

// An unknown key is tolerated and a missing optional key takes its default, as theme does here.
// The rewrite is built from the record alone, so the unknown key is gone afterward.
TEST_F(SettingsStoreTest, ExtraKeysAreReadAndDroppedAtTheNextUpdate) {
    write_file(config, "{" + REQUIRED + R"(,"window":{"w":3},"language":"es"})");
    const auto store = SettingsStore::load(config);
    AppConfig loaded = store->get();
    EXPECT_EQ(loaded.download_dir, "/d");
    EXPECT_FALSE(loaded.close_to_tray);
    EXPECT_EQ(loaded.language, "es");
    EXPECT_EQ(loaded.theme, "dark");
    ASSERT_TRUE(store->update(loaded, nullptr).ok());
    EXPECT_EQ(read_file(config), models::to_pretty_json(loaded));
}

TEST_F(SettingsStoreTest, UpdateAppliesWritesAndLogs) {
    const auto store = SettingsStore::load(config);
    AppConfig next = store->get();
    next.download_limit_kbps = 0;
    next.upload_limit_kbps = 100;
    next.language = "fr";
    std::vector<std::string> applied;
    // The callback runs inside update, after the stored record has changed; it is called exactly
    // once, with the new record.
    const auto result = store->update(next, [&](const AppConfig& c) {
        // The new record is in force before the engine is told.
        applied.push_back(models::to_json(c));
        EXPECT_EQ(models::to_json(store->get()), models::to_json(c));
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(applied, std::vector<std::string>{models::to_json(next)});
    EXPECT_EQ(models::to_json(store->get()), models::to_json(next));
    EXPECT_EQ(read_file(config), models::to_pretty_json(next));
    // A limit of 0 is written as 0, not turned into null as an unset limit would be.
    EXPECT_NE(read_file(config).find("\"download_limit_kbps\": 0,"), std::string::npos);
    EXPECT_TRUE(
        has_log_line("INFO", logging::TARGET_ENGINE, "Updated app configuration successfully"));
    // The file is replaced whole: no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
    // A new load reads the same record back, which proves the written file is a complete, valid
    // config.
    EXPECT_EQ(models::to_json(SettingsStore::load(config)->get()), models::to_json(next));
}

// When the write fails, update still runs the callback and keeps the new record in memory, but
// reports an error. The file keeps the defaults, so a fresh load still sees the dark theme.
TEST_F(SettingsStoreTest, UpdateOfReadOnlyFileKeepsTheFileAndTheNewRecord) {
    const auto store = SettingsStore::load(config);
    ReadOnlyFile read_only(config);
    // When this user has no way to make the file read-only, the test skips instead of failing.
    if (!read_only.ok()) {
        GTEST_SKIP() << "no way to make a file read-only for this user here";
    }
    AppConfig next = store->get();
    next.theme = "light";
    bool applied = false;
    const auto result = store->update(next, [&](const AppConfig&) { applied = true; });
    ASSERT_FALSE(result.ok());
    // The message must start with the "Failed to save configuration: " prefix and carry the OS
    // error number.
    EXPECT_EQ(result.error().rfind("Failed to save configuration: ", 0), 0U) << result.error();
    EXPECT_NE(result.error().find(" (os error "), std::string::npos) << result.error();
    EXPECT_TRUE(applied);
    EXPECT_EQ(store->get().theme, "light");
    EXPECT_EQ(read_file(config), defaults_file());
    EXPECT_EQ(SettingsStore::load(config)->get().theme, "dark");
}

// A folder that takes no new file while the file itself is writable: the file is rewritten in
// place.
TEST_F(SettingsStoreTest, UpdateInAFolderThatTakesNoNewFile) {
    // With the folder read-only, no new file can be created beside config.json, yet update still
    // succeeds by writing over the existing file.
    const auto store = SettingsStore::load(config);
    ReadOnlyFile locked(folder.path());
    if (!locked.ok()) {
        GTEST_SKIP() << "no way to make a folder read-only for this user here";
    }
    AppConfig next = store->get();
    next.theme = "light";
    const auto result = store->update(next, nullptr);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(config), models::to_pretty_json(next));
    EXPECT_EQ(SettingsStore::load(config)->get().theme, "light");
}

// The same on a read-only file system whose config.json is a writable mount of its own.
TEST_F(SettingsStoreTest, UpdateInAReadOnlyFileSystemWithAWritableFile) {
    const auto store = SettingsStore::load(config);
    AppConfig next = store->get();
    next.theme = "light";
    // The body runs with the folder mounted read-only and config.json as a writable mount of its
    // own. The returned optional is empty when no mount namespace can be made. The body returns 2
    // when the probe does not show EROFS, 1 when the save fails or the file differs, and 0 on
    // success.
    const auto code = testing_support::in_read_only_folder(folder.path(), {config}, [&] {
        // The folder refuses new files with EROFS.
        if (::open((folder / "probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EROFS) {
            return 2;
        }
        const bool saved = store->update(next, nullptr).ok();
        return saved && read_file(config) == models::to_pretty_json(next) ? 0 : 1;
    });
    if (!code) {
        GTEST_SKIP() << "no permission to make a mount namespace";
    }
    EXPECT_EQ(*code, 0);
    // A second check from outside the namespace shows the write reached the real file.
    EXPECT_EQ(read_file(config), models::to_pretty_json(next));
}

// A folder replaces config.json after load, so the write fails. Both the returned text and the
// ERROR log line are checked exactly, with the path as logging::quoted prints it.
TEST_F(SettingsStoreTest, FailedWriteTextsAndLogLine) {
    const auto store = SettingsStore::load(config);
    std::filesystem::remove(config);
    std::filesystem::create_directory(config);
    const auto result = store->update(store->get(), nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to save configuration: Is a directory (os error 21)");
    EXPECT_TRUE(has_log_line("ERROR", logging::TARGET_ENGINE,
                             "Failed to write configuration file " + logging::quoted(config) +
                                 ": Is a directory (os error 21)"));
}

// Eight threads each run twenty get-change-update rounds. Whatever record ends up in memory must
// equal the file, so memory and disk are updated in the same order.
TEST_F(SettingsStoreTest, ConcurrentUpdatesLeaveMemoryAndFileAlike) {
    const auto store = SettingsStore::load(config);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                AppConfig next = store->get();
                next.download_limit_kbps = static_cast<std::uint64_t>(t * 100 + i);
                EXPECT_TRUE(store->update(next, nullptr).ok());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(read_file(config), models::to_pretty_json(store->get()));
}

}  // namespace
}  // namespace zarnowel::engine
