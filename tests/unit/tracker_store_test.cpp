// "trackers.txt": the built-in list, start-up loading, the save filter, reset and failed writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/tracker_store.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::engine {
namespace {

using testing_support::has_log_line;
using testing_support::read_file;
using testing_support::ReadOnlyFile;
using testing_support::TempFolder;
using testing_support::write_file;
using List = std::vector<std::string>;

// Builds text in the shape the store writes: entries separated by '\n' with no newline after the
// last one. For example, {"a", "b"} gives "a\nb" and an empty list gives "".
std::string joined(const List& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += (i == 0 ? "" : "\n") + list[i];
    }
    return out;
}

TEST(DefaultTrackers, Composition) {
    const List& list = default_trackers();
    ASSERT_EQ(list.size(), 220U);
    const auto starting = [&](std::string_view scheme) {
        return std::count_if(list.begin(), list.end(),
                             [&](const std::string& t) { return t.rfind(scheme, 0) == 0; });
    };
    EXPECT_EQ(starting("udp://"), 136);
    EXPECT_EQ(starting("http://"), 82);
    EXPECT_EQ(starting("https://"), 2);
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 212U);
    const auto announce_php = std::count_if(list.begin(), list.end(), [](const std::string& t) {
        // The length check keeps compare's start position in range. An entry that is exactly
        // "/announce.php" is not counted.
        return t.size() > 13 && t.compare(t.size() - 13, 13, "/announce.php") == 0;
    });
    EXPECT_EQ(announce_php, 1);
}

// Each test works on trackers.txt inside its own TempFolder. SetUp runs ensure_logging before each
// test, and the has_log_line checks below depend on it.
class TrackerStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { testing_support::ensure_logging(); }

    TempFolder folder;
    std::filesystem::path file = folder / "trackers.txt";
};

// With no file present, load falls back to the built-in list and writes it out. Joining 220
// entries gives 219 newlines and no trailing one.
TEST_F(TrackerStoreTest, FirstStartWritesTheBuiltInList) {
    const auto store = TrackerStore::load(file);
    EXPECT_EQ(store->get(), default_trackers());
    const std::string text = read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 219);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text, joined(default_trackers()));
}

struct LoadCase {
    std::string content;
    List expected;  // empty: the built-in list, and the file is rewritten with it
};

// Loading trims each line, including CR, tab, U+3000 and NBSP, and drops blank lines and lines
// whose trimmed text starts with '#'. A '#' later in a line stays, and so do duplicates and any
// scheme such as ftp or a bare "x". The last case pairs a good first line with bytes that are not
// valid UTF-8, and that rejects the whole file.
TEST_F(TrackerStoreTest, LoadingRules) {
    const std::vector<LoadCase> cases = {
        {"  udp://a:1/announce \r\n\r\nhttp://b/announce\r\n",
         {"udp://a:1/announce", "http://b/announce"}},
        {"# mine\n\t# indented comment\nftp://c/x\n\xE3\x80\x80wss://d/\xC2\xA0\n",
         {"ftp://c/x", "wss://d/"}},
        {"x\nx\n#\n x # not a comment", {"x", "x", "x # not a comment"}},
        {"no-newline-at-end", {"no-newline-at-end"}},
        {"", {}},
        {"\n  \n\r\n\t\n", {}},
        {"# one\n   # two\n\n", {}},
        {"udp://a:1/announce\n\xff\xfe\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file, c.content);
        const auto store = TrackerStore::load(file);
        // An empty expected list marks the fallback: the built-in list is loaded and the file is
        // overwritten with it.
        if (c.expected.empty()) {
            EXPECT_EQ(store->get(), default_trackers());
            EXPECT_EQ(read_file(file), joined(default_trackers()));
        } else {
            EXPECT_EQ(store->get(), c.expected);
            // A usable file is left byte for byte as it was, with its CRLFs, comments and trailing
            // newline.
            EXPECT_EQ(read_file(file), c.content);
        }
    }
}

// A directory at the path and a path whose parent folder does not exist both give the built-in
// list rather than a failure.
TEST_F(TrackerStoreTest, UnreadablePathGivesTheBuiltInList) {
    std::filesystem::create_directory(file);
    EXPECT_EQ(TrackerStore::load(file)->get(), default_trackers());
    EXPECT_EQ(TrackerStore::load(folder / "no" / "trackers.txt")->get(), default_trackers());
}

TEST_F(TrackerStoreTest, SaveFilter) {
    const auto store = TrackerStore::load(file);
    const List given = {"udp://a:1/announce",
                        "  http://b/announce\t",
                        "\xE2\x80\x83https://c/announce\xE3\x80\x80",
                        "wss://d",
                        "udp://",
                        "udp://a:1/announce",
                        "UDP://e:1/announce",
                        "Http://f/announce",
                        "ftp://g/announce",
                        "",
                        "   ",
                        "tracker.example:80",
                        "udp:/h"};
    const List kept = {
        "udp://a:1/announce", "http://b/announce", "https://c/announce", "wss://d", "udp://",
        "udp://a:1/announce"};
    ASSERT_TRUE(store->save(given).ok());
    EXPECT_EQ(store->get(), kept);
    EXPECT_EQ(read_file(file), joined(kept));
    EXPECT_TRUE(has_log_line("INFO", logging::TARGET_ENGINE, "Saved 6 master trackers"));
    // Reloading gives back the same six, because loading keeps anything saving can write.
    EXPECT_EQ(TrackerStore::load(file)->get(), kept);
}

// Saving writes through the link into its target rather than replacing the link with a regular
// file.
TEST_F(TrackerStoreTest, SymbolicLinkStaysALink) {
    const auto real = folder / "kept-elsewhere.txt";
    write_file(real, "udp://a:1/announce");
    std::filesystem::create_symlink(real, file);
    const auto store = TrackerStore::load(file);
    ASSERT_TRUE(store->save({"http://b/announce"}).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_file(real), "http://b/announce");
}

// When every entry is filtered out, the list in memory becomes empty and the file is written with
// no content.
TEST_F(TrackerStoreTest, SavingNothingWritesAnEmptyFile) {
    const auto store = TrackerStore::load(file);
    ASSERT_TRUE(store->save({"ftp://x", " "}).ok());
    EXPECT_TRUE(store->get().empty());
    EXPECT_EQ(read_file(file), "");
    EXPECT_TRUE(has_log_line("INFO", logging::TARGET_ENGINE, "Saved 0 master trackers"));
    // The empty file brings the built-in list back at the next start.
    EXPECT_EQ(TrackerStore::load(file)->get(), default_trackers());
}

// Reset returns the built-in list, makes it the current list and rewrites the file. The log line
// reports the count of 220.
TEST_F(TrackerStoreTest, Reset) {
    write_file(file, "udp://mine:1/announce");
    const auto store = TrackerStore::load(file);
    const auto reset = store->reset();
    ASSERT_TRUE(reset.ok()) << reset.error();
    EXPECT_EQ(*reset, default_trackers());
    EXPECT_EQ(store->get(), default_trackers());
    EXPECT_EQ(read_file(file), joined(default_trackers()));
    EXPECT_TRUE(
        has_log_line("INFO", logging::TARGET_ENGINE, "Reset master trackers list to 220 defaults"));
}

// If the file cannot be written, save and reset return errors with fixed prefixes, but the list in
// memory still changes: first to the new list, then to the defaults. The file keeps its old text,
// so the next load reads the old list. The test is skipped where ReadOnlyFile cannot lock the
// file.
TEST_F(TrackerStoreTest, ReadOnlyFileKeepsItsContentAndTheNewList) {
    write_file(file, "udp://old:1/announce");
    const auto store = TrackerStore::load(file);
    ReadOnlyFile read_only(file);
    if (!read_only.ok()) {
        GTEST_SKIP() << "no way to make a file read-only for this user here";
    }
    const auto saved = store->save({"http://new/announce"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind("Failed to save trackers to disk: ", 0), 0U) << saved.error();
    EXPECT_EQ(store->get(), List{"http://new/announce"});
    EXPECT_EQ(read_file(file), "udp://old:1/announce");

    const auto reset = store->reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().rfind("Failed to reset trackers: ", 0), 0U) << reset.error();
    EXPECT_EQ(store->get(), default_trackers());
    EXPECT_EQ(read_file(file), "udp://old:1/announce");
    EXPECT_EQ(TrackerStore::load(file)->get(), List{"udp://old:1/announce"});
}

// A folder that takes no new file while the file itself is writable: the file is rewritten in
// place.
TEST_F(TrackerStoreTest, SaveInAFolderThatTakesNoNewFile) {
    write_file(file, "udp://old:1/announce");
    const auto store = TrackerStore::load(file);
    ReadOnlyFile locked(folder.path());
    if (!locked.ok()) {
        GTEST_SKIP() << "no way to make a folder read-only for this user here";
    }
    // Two entries are written joined by a single '\n', the same shape as a normal save.
    const auto saved = store->save({"http://new/announce", "udp://other:2/announce"});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(file), "http://new/announce\nudp://other:2/announce");
}

// Replacing the file with a directory after loading makes every write fail. The returned error is
// the prefix plus the OS reason. The ERROR log line uses its own wording for save and for reset
// and names the path through logging::quoted.
TEST_F(TrackerStoreTest, FailedWriteTextsAndLogLines) {
    const auto store = TrackerStore::load(file);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const std::string reason = "Is a directory (os error 21)";

    const auto saved = store->save({"udp://x:1/announce"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Failed to save trackers to disk: " + reason);
    EXPECT_TRUE(
        has_log_line("ERROR", logging::TARGET_ENGINE,
                     "Failed to write trackers file " + logging::quoted(file) + ": " + reason));

    const auto reset = store->reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "Failed to reset trackers: " + reason);
    EXPECT_TRUE(
        has_log_line("ERROR", logging::TARGET_ENGINE,
                     "Failed to reset trackers file " + logging::quoted(file) + ": " + reason));
}

}  // namespace
}  // namespace zarnowel::engine
