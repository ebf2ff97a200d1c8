/*
 * Tests the rules for where a torrent's files may go. `output_folder_refusal` answers a reason
 * when the given folder may not hold them, and `child_folder_refusal` does the same for a name
 * placed under a base folder. HOME is pinned to `/home/u`, so the home-folder cases depend on that
 * value. `..` and `.` are resolved by text, with no lookup on disk.
 */
#include "bt/output_folder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/support/scoped_env.hpp"

namespace zarnowel::bt {
namespace {

struct FolderCase {
    // Matched as a substring of the returned reason, not as the whole reason.
    const char* folder;
    // A part of the reason; empty when the folder may hold a torrent's files.
    const char* refused;
};

TEST(OutputFolderRefusal, Table) {
    zarnowel::testing::ScopedEnvVar home("HOME", "/home/u");
    const FolderCase cases[] = {
        {"/home/u/Downloads/Show", ""},
        {"/home/u/Downloads/Show/", ""},
        {"/srv/dl/Show", ""},
        {"/home/uu", ""},
        {"/dl", ""},
        // Written by earlier versions from an output folder given with "..": still its own.
        {"/home/u/work/../dl/Show", ""},
        {"Downloads/Show", "not an absolute path"},
        {"", "not an absolute path"},
        {"/", "no folder of its own"},
        {"//", "no folder of its own"},
        {"/home/u/Downloads/..", "no folder of its own"},
        {"/home/u/Downloads/../", "no folder of its own"},
        {"/home/u/Downloads/.", "no folder of its own"},
        {"/home/u", "the home folder or a folder above it"},
        {"/home/u/", "the home folder or a folder above it"},
        {"/home", "the home folder or a folder above it"},
        {"/home/u/Downloads/../../u", "the home folder or a folder above it"},
        {"/home/./u", "the home folder or a folder above it"},
    };
    for (const auto& c : cases) {
        auto refusal = output_folder_refusal(c.folder);
        // An empty reason means the folder must be accepted. `value_or` prints any unexpected
        // reason.
        if (*c.refused == '\0') {
            EXPECT_FALSE(refusal) << c.folder << ": " << refusal.value_or("");
        } else {
            // ASSERT stops this test before the reason is dereferenced.
            ASSERT_TRUE(refusal) << c.folder;
            EXPECT_NE(refusal->find(c.refused), std::string::npos) << c.folder << ": " << *refusal;
        }
    }
}

TEST(ChildFolderRefusal, OnlyASingleComponentOfItsOwn) {
    zarnowel::testing::ScopedEnvVar home("HOME", "/home/u");
    const std::pair<const char*, bool> cases[] = {
        {"Show", false}, {"..", true}, {".", true}, {"", true}, {"a/b", true}, {"/", true},
    };
    for (const auto& [name, refused] : cases) {
        EXPECT_EQ(child_folder_refusal("/home/u/Downloads", name).has_value(), refused) << name;
    }
    EXPECT_FALSE(child_folder_refusal("/home/u/Downloads/", "Show"));
    // `/home` plus `u` forms the home folder, which is refused.
    EXPECT_TRUE(child_folder_refusal("/home", "u"));
}

}  // namespace
}  // namespace zarnowel::bt
