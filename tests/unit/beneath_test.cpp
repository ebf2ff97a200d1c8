/*
 * Checks that opening, statting and folder-making calls resolve paths only within a folder
 * descriptor, using a fixture that builds one tree of files and links both inside and outside that
 * folder. Each open case runs through both open_beneath and open_beneath_by_walk, which share the
 * Open signature so one test body drives either. The open functions report failure as a negated
 * errno in place of a descriptor, while make_folders_beneath, stat_beneath and lstat_beneath
 * return zero or a positive errno. Every open case also checks that nothing named "made" appeared
 * beside the folder.
 */
#include "bt/disk/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logging_test_support.hpp"

namespace zarnowel::bt::disk {
namespace {

namespace fs = std::filesystem;
using logging::testing::TempDir;

using Open = int (*)(int, const std::string&, int, mode_t);

// A folder holding files and links of every kind, beside a file outside it.
//   root/f            "inside"          root/up      -> ..
//   root/dir/g        "below"           root/abs     -> <tmp> (absolute)
//   root/in           -> dir            root/out2    -> up
//   root/in2          -> in             root/dir/deep -> ../../outside
//   root/dir/back     -> ../f           root/loop    -> loop
//   <tmp>/outside     "outside"
class Beneath : public testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path() / "root";
        fs::create_directories(root_ / "dir");
        write(root_ / "f", "inside");
        write(root_ / "dir" / "g", "below");
        write(tmp_.path() / "outside", "outside");
        // A relative target resolves from the link's own folder, so "up" names the temporary
        // folder that holds root.
        fs::create_symlink("..", root_ / "up");
        fs::create_symlink(tmp_.path(), root_ / "abs");
        fs::create_symlink("dir", root_ / "in");
        fs::create_symlink("in", root_ / "in2");
        fs::create_symlink("up", root_ / "out2");
        fs::create_symlink("../f", root_ / "dir" / "back");
        fs::create_symlink("../../outside", root_ / "dir" / "deep");
        // Following this link never ends, which is what the ELOOP case expects.
        fs::create_symlink("loop", root_ / "loop");
        int error = 0;
        // open_folder reports failure through the error out-parameter, and ASSERT_TRUE ends SetUp
        // early, so a test body never runs with an empty folder_.
        folder_ = open_folder(root_.string(), error);
        ASSERT_TRUE(folder_) << error;
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    // pread reads from offset zero, so the result does not depend on the descriptor's position. A
    // failed read, such as on a directory, gives the empty string that the folder case expects.
    static std::string read(int fd) {
        char buf[64] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    TempDir tmp_;
    fs::path root_;
    Fd folder_;
};

struct OpenCase {
    const char* what;
    const char* path;
    int flags;
    // The content read, or empty when the open fails with `error`.
    const char* content;
    int error;
};

// Each row runs once per implementation, so these 16 rows make 32 tests.
const OpenCase kOpenCases[] = {
    {"plain file", "f", O_RDONLY, "inside", 0},
    {"file in a folder", "dir/g", O_RDONLY, "below", 0},
    {"dot-dot that stays inside", "dir/../f", O_RDONLY, "inside", 0},
    {"link to a folder inside", "in/g", O_RDONLY, "below", 0},
    {"link to a link inside", "in2/g", O_RDONLY, "below", 0},
    {"link climbing back inside", "dir/back", O_RDONLY, "inside", 0},
    // A mode given with flags that create nothing is ignored, as by open(2).
    {"folder opened as a folder", "in", O_RDONLY | O_DIRECTORY, "", 0},
    {"dot-dot out of the folder", "../outside", O_RDONLY, "", EXDEV},
    {"absolute path", "/etc/hostname", O_RDONLY, "", EXDEV},
    {"absolute link", "abs/outside", O_RDONLY, "", EXDEV},
    {"link to the parent", "up/outside", O_RDONLY, "", EXDEV},
    {"link to a link leading out", "out2/outside", O_RDONLY, "", EXDEV},
    {"final link leading out", "dir/deep", O_RDONLY, "", EXDEV},
    {"file made through a link leading out", "up/made", O_RDWR | O_CREAT, "", EXDEV},
    {"file made through an absolute link", "abs/made", O_RDWR | O_CREAT, "", EXDEV},
    {"link looping on itself", "loop", O_RDONLY, "", ELOOP},
};

class BeneathOpen : public Beneath,
                    public testing::WithParamInterface<std::tuple<OpenCase, bool>> {};

TEST_P(BeneathOpen, StaysInsideTheFolder) {
    auto [c, walk] = GetParam();
    Open open = walk ? open_beneath_by_walk : open_beneath;
    // The mode matters only for the O_CREAT rows, and both of those are expected to fail.
    Fd fd(open(folder_.get(), c.path, c.flags, 0666));
    if (c.error == 0) {
        // On failure the value is a negated errno, so printing its negation shows the errno.
        ASSERT_TRUE(fd) << c.what << ": " << -fd.get();
        EXPECT_EQ(read(fd.get()), c.content) << c.what;
    } else {
        EXPECT_EQ(fd.get(), -c.error) << c.what;
    }
    // Both up/made and abs/made would land at tmp_/made, so its absence shows that no row created
    // anything outside.
    EXPECT_FALSE(fs::exists(tmp_.path() / "made")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Paths, BeneathOpen,
                         testing::Combine(testing::ValuesIn(kOpenCases), testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).what;
                             for (auto& ch : name) {
                                 // Test names may hold only letters, digits and underscores. For
                                 // example, "dot-dot out of the folder" with walk false becomes
                                 // "dot_dot_out_of_the_folder_openat2".
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name + (std::get<1>(info.param) ? "_walk" : "_openat2");
                         });

TEST_F(Beneath, FoldersAreMadeOnlyInside) {
    // The link "in" resolves to dir, so the new folders appear under dir.
    EXPECT_EQ(make_folders_beneath(folder_.get(), "in/new/deeper"), 0);
    EXPECT_TRUE(fs::is_directory(root_ / "dir" / "new" / "deeper"));
    // Both escaping paths fail with EXDEV, and the check below confirms that nothing reached
    // tmp_/escaped.
    EXPECT_EQ(make_folders_beneath(folder_.get(), "up/escaped/deeper"), EXDEV);
    EXPECT_EQ(make_folders_beneath(folder_.get(), "abs/escaped"), EXDEV);
    EXPECT_FALSE(fs::exists(tmp_.path() / "escaped"));
}

TEST_F(Beneath, EntriesAreLookedAtWithoutLeaving) {
    struct stat st {};
    // stat_beneath follows the final link dir/back to the regular file root/f, while lstat_beneath
    // reports the link itself.
    EXPECT_EQ(stat_beneath(folder_.get(), "dir/back", st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(lstat_beneath(folder_.get(), "dir/back", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link itself is inside, what it points at is not.
    EXPECT_EQ(lstat_beneath(folder_.get(), "dir/deep", st), 0);
    EXPECT_EQ(stat_beneath(folder_.get(), "dir/deep", st), EXDEV);
    // A link earlier in the path is still followed and refused, even by lstat.
    EXPECT_EQ(lstat_beneath(folder_.get(), "up/outside", st), EXDEV);
    std::string name;
    // Unlike the stat calls, this one reports failure as a negated errno, like the open functions.
    EXPECT_EQ(open_parent_beneath(folder_.get(), "up/outside", name), -EXDEV);
}

// A folder opened through folders only is where its path names it: no link moved it.
TEST_F(Beneath, FoldersOnlyAreOpenedThroughFolders) {
    struct Case {
        const char* path;
        int error;
    };
    // Links are never followed here, so "in", "up" and "loop" all give ENOTDIR rather than
    // reaching their targets or looping. The empty path opens the folder itself, and "dir/.."
    // gives EXDEV.
    const Case cases[] = {
        {"dir", 0},      {"", 0},           {"./dir/.", 0}, {"in", ENOTDIR},  {"in/", ENOTDIR},
        {"up", ENOTDIR}, {"dir/..", EXDEV}, {"f", ENOTDIR}, {"none", ENOENT}, {"loop", ENOTDIR},
    };
    struct stat dir {};
    ASSERT_EQ(::stat((root_ / "dir").c_str(), &dir), 0);
    for (const auto& c : cases) {
        // Returns a descriptor or a negated errno.
        Fd fd(open_through_folders(folder_.get(), c.path));
        if (c.error != 0) {
            EXPECT_EQ(fd.get(), -c.error) << c.path;
            continue;
        }
        struct stat st {};
        ASSERT_TRUE(fd) << c.path << ": " << -fd.get();
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.path;
    }
}

}  // namespace
}  // namespace zarnowel::bt::disk
