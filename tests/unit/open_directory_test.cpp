// open_directory: a folder opens itself, a file opens the folder that holds it, and a path that
// cannot be read opens nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "unit/support/command_calls.hpp"
#include "unit/support/fake_host.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_command;
using testing::FakeHost;

// Each test gets a folder named after the process id and the test name, holding `videos/clip.mkv`.
// TearDown removes it afterwards.
class OpenDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_test_logging();
        root_ = fs::temp_directory_path() /
                ("zarnowel-open-dir-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "videos");
        std::ofstream(root_ / "videos" / "clip.mkv") << "x";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The outer EXPECT checks that `call_command` produced an answer at all. The command's own
    // success or error is the returned Result.
    Result<std::string> open(const std::string& path) {
        auto answer = call_command("open_directory", {{"path", path}}, host_);
        EXPECT_TRUE(answer.has_value());
        return std::move(*answer);
    }

    fs::path root_;
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(OpenDirectory, FolderOpensItself) {
    const auto folder = (root_ / "videos").string();
    const auto answer = open(folder);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // On success the command answers the JSON text `null`, records one open and sends no event.
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(host_->opened(), std::vector<fs::path>{folder});
    EXPECT_EQ(testing::ipc_log_lines().back(), "IPC open_directory: " + folder);
    EXPECT_TRUE(host_->events().empty());
}

TEST_F(OpenDirectory, FileOpensItsFolder) {
    const auto answer = open((root_ / "videos" / "clip.mkv").string());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(host_->opened(), std::vector<fs::path>{root_ / "videos"});
}

TEST_F(OpenDirectory, LinkIsFollowed) {
    fs::create_directory_symlink(root_ / "videos", root_ / "link");
    ASSERT_TRUE(open((root_ / "link").string()).ok());
    fs::create_symlink(root_ / "videos" / "clip.mkv", root_ / "clip-link");
    ASSERT_TRUE(open((root_ / "clip-link").string()).ok());
    // A folder link is opened as the link's own path, not its target. A file link opens the folder
    // holding the link (`root_`), not the target's folder.
    EXPECT_EQ(host_->opened(), (std::vector<fs::path>{root_ / "link", root_}));
}

TEST_F(OpenDirectory, BareFileNameOpensTheWorkingFolder) {
    const auto previous = fs::current_path();
    fs::current_path(root_ / "videos");
    const auto answer = open("clip.mkv");
    // The working folder is restored before any assertion can end the test. A bare file name opens
    // its parent, `.`.
    fs::current_path(previous);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(host_->opened(), std::vector<fs::path>{"."});
}

TEST_F(OpenDirectory, UnreadablePathsOpenNothing) {
    fs::create_symlink(root_ / "gone", root_ / "dangling");
    // A missing path, the empty string, a path that goes through a file, a dangling link and a
    // path with an embedded NUL all get the same error, and none of them is opened.
    for (const auto& path :
         {(root_ / "missing").string(), std::string(),
          (root_ / "videos" / "clip.mkv" / "inner").string(), (root_ / "dangling").string(),
          root_.string() + std::string("\0/videos", 8)}) {
        SCOPED_TRACE(path.c_str());
        const auto answer = open(path);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "La ruta especificada no existe");
    }
    EXPECT_TRUE(host_->opened().empty());
}

TEST_F(OpenDirectory, OpenerFailureIsReported) {
    host_->fail_opens("no handler for inode/directory");
    const auto answer = open(root_.string());
    ASSERT_FALSE(answer.ok());
    // The host's failure text is appended after the command's own prefix.
    EXPECT_EQ(answer.error(), "Error al abrir directorio: no handler for inode/directory");
}

}  // namespace
}  // namespace zarnowel
