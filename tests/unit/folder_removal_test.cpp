/*
 * Tests the engine's folder-removal helpers. transfer_sharing_folder reports which transfer's
 * folder is the same as, inside or around a given folder. remove_download_folder deletes a tree
 * without following links and logs a warning when it fails. dispose_of_folder refuses to remove a
 * download folder, a folder above one, or the home folder. Failures are seen only through the
 * recent-log ring, so logging is initialised before each call whose warning is checked, and every
 * case builds its own tree in a fresh temporary folder.
 */
#include "engine/folder_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "logging_test_support.hpp"
#include "unit/support/read_only_mount.hpp"
#include "unit/support/scoped_env.hpp"

namespace zarnowel::engine {
namespace {

namespace fs = std::filesystem;
using logging::testing::TempDir;

// The cases show the match works on resolved paths compared by component: a link, a ".." step or a
// trailing separator still match, while "Showcase" does not match "Show" although its name starts
// with it.
TEST(TransferSharingFolder, SameInsideOrAround) {
    TempDir tmp;
    auto base = tmp.path();
    auto show = base / "Show";
    fs::create_directories(show / "Extras");
    fs::create_directories(base / "Showcase");
    fs::create_directory_symlink(show, base / "link");

    struct Case {
        const char* what;
        fs::path other;
        bool shared;
    };
    const Case cases[] = {
        {"same folder", show, true},
        {"same folder, trailing separator", show.string() + "/", true},
        {"same folder through a link", base / "link", true},
        {"same folder, dotted", base / "x" / ".." / "Show", true},
        {"inside it", show / "Extras", true},
        {"around it", base, true},
        {"sibling with a common prefix", base / "Showcase", false},
        {"folder that does not exist", base / "Gone", false},
    };
    for (const auto& c : cases) {
        // Each entry pairs a transfer id with its folder, and a match yields that id, here 7.
        auto found = transfer_sharing_folder(show, {{7, c.other}});
        EXPECT_EQ(found.has_value(), c.shared) << c.what;
        if (found) {
            EXPECT_EQ(*found, 7u);
        }
    }
    EXPECT_FALSE(transfer_sharing_folder(show, {}).has_value());
    // The first entry does not share the folder, so the lookup moves past it and yields 2.
    EXPECT_EQ(transfer_sharing_folder(show, {{1, base / "Showcase"}, {2, show}}), 2u);
}

// Matches a substring of any recent log line, since the warnings are checked only through the log
// ring.
bool ring_has(const std::string& needle) {
    auto lines = logging::get_recent_logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
}

TEST(RemoveDownloadFolder, RemovesTreeWithoutFollowingLinks) {
    TempDir tmp;
    auto keep = tmp.path() / "keep";
    fs::create_directories(keep);
    std::ofstream(keep / "precious.bin") << "data";
    auto folder = tmp.path() / "Show";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "a.mkv") << "video";
    // The link inside the tree points at "keep", so removing the tree must drop the link and leave
    // precious.bin where it is.
    fs::create_directory_symlink(keep, folder / "sub" / "link-to-keep");

    remove_download_folder(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(keep / "precious.bin"));

    // A link standing in place of the folder goes as a link.
    fs::create_directory_symlink(keep, tmp.path() / "alias");
    remove_download_folder(tmp.path() / "alias");
    // symlink_status looks at the link itself; plain exists would follow it to "keep", which is
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "alias")));
    EXPECT_TRUE(fs::exists(keep / "precious.bin"));

    // A folder that is gone already: nothing happens.
    remove_download_folder(tmp.path() / "never-there");
}

TEST(RemoveDownloadFolder, FailureIsLoggedAsWarning) {
    TempDir logs;
    TempDir tmp;
    auto folder = tmp.path() / "ro";
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "f") << "x";
    // Root ignores permission bits, so a read-only bind mount makes the removal fail.
    const auto code = testing_support::in_read_only_folder(folder, {}, [&] {
        logging::init_logging(logs.path());
        remove_download_folder(folder);
        bool logged = ring_has("WARN zarnowel::engine: Failed to completely delete folder \"" +
                               folder.string() + "\": Read-only file system (os error 30)");
        // Passes only if the warning was logged and the file inside the folder survived the failed
        // removal.
        return logged && fs::exists(folder / "inner" / "f") ? 0 : 1;
    });
    if (!code) {
        GTEST_SKIP() << "no permission to make a mount namespace";
    }
    EXPECT_EQ(*code, 0);
}

// The folder removal never takes a download folder, a folder above one or the home folder,
// whichever folder the torrent named; a torrent's own folder inside either goes.
TEST(DisposeOfFolder, NeverADownloadFolderOrTheHomeFolder) {
    TempDir logs;
    logging::init_logging(logs.path());
    struct Case {
        const char* what;
        const char* folder;
        const char* kept_as;  // the warning's reason; none when the folder goes
    };
    const Case cases[] = {
        {"own folder in the download folder", "srv/dl/Show", nullptr},
        {"own folder in the home folder", "home/Show", nullptr},
        {"the download folder", "srv/dl", "it is the download folder"},
        {"the download folder, trailing separator", "srv/dl/", "it is the download folder"},
        {"the download folder, dotted", "srv/dl/Show/..", "it is the download folder"},
        {"above the download folder", "srv", "it is the download folder"},
        {"the home folder", "home", "it is the home folder or holds it"},
        {"the home folder, dotted", "srv/../home", "it is the home folder or holds it"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // Both own folders get a kept.bin, so a removal that reaches too far shows up as a missing
        // file.
        for (const char* folder : {"srv/dl/Show", "home/Show"}) {
            fs::create_directories(tmp.path() / folder);
            std::ofstream(tmp.path() / folder / "kept.bin") << "data";
        }
        std::ofstream(tmp.path() / "home" / ".bashrc") << "the user's own";
        // HOME points at the temporary home so the home-folder rule is checked against it.
        zarnowel::testing::ScopedEnvVar home("HOME", (tmp.path() / "home").string());
        auto folder = tmp.path() / c.folder;
        // The third argument is the list of download folders the removal must leave alone.
        dispose_of_folder(folder, {}, {tmp.path() / "srv" / "dl"});
        // The own folder under home may go, but the user's .bashrc beside it must survive.
        if (!c.kept_as) {
            EXPECT_FALSE(fs::exists(folder)) << c.what;
            EXPECT_TRUE(fs::exists(tmp.path() / "home" / ".bashrc")) << c.what;
            continue;
        }
        EXPECT_TRUE(fs::exists(tmp.path() / "srv/dl/Show/kept.bin")) << c.what;
        EXPECT_TRUE(fs::exists(tmp.path() / "home/Show/kept.bin")) << c.what;
        // The "srv" case expects the download-folder reason because srv holds srv/dl.
        EXPECT_TRUE(ring_has("Failed to completely delete folder " + logging::quoted(folder) +
                             ": " + c.kept_as))
            << c.what;
    }
}

}  // namespace
}  // namespace zarnowel::engine
