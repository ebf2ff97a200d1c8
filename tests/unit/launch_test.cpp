/*
 * These tests cover launching programs. spawn_process must pass each argument through unchanged,
 * leave no inherited descriptor in the child, report a missing program in the system's wording,
 * and leave no finished child for this process to collect. open_with_default_app must report a
 * missing file the same way. The scripts used as players write their result to a ".tmp" file and
 * then rename it into place, so wait_for_text never reads a half-written result.
 */
#include "engine/launch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "logging_test_support.hpp"

namespace zarnowel::engine {
namespace {

namespace fs = std::filesystem;
using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;

// How long a child that never does what is awaited is waited for.
constexpr auto kNever = std::chrono::seconds(60);

// Waits until the file holds text; empty when it never does.
std::string wait_for_text(const fs::path& path) {
    // Polls every 10 ms until the deadline. Any empty read keeps the loop going, so only the
    // script's rename into place can end the wait early.
    for (auto deadline = std::chrono::steady_clock::now() + kNever;
         std::chrono::steady_clock::now() < deadline;) {
        auto text = read_file(path);
        if (!text.empty()) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty answer fails the callers' equality checks, and in the descriptor test it makes
    // std::stoi throw.
    return {};
}

TEST(SpawnProcess, PassesArgumentsWithoutAShell) {
    TempDir tmp;
    // The program's own path holds a space and a semicolon, so a shell would split it and run
    // "echo x" instead of finding the file.
    auto player = tmp.path() / "fake player; echo x";
    auto out = tmp.path() / "argv.txt";
    // The script prints each argument it received on a line of its own.
    write_file(player, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                           out.string() + ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" +
                           out.string() + "\"\n");
    ::chmod(player.c_str(), 0755);
    // The argument holds spaces, a command substitution and single quotes. If a shell evaluated
    // it, touch would create "pwned" in the current directory.
    std::string arg = tmp.path() / "My Show $(touch pwned) 'q'.mkv";
    ASSERT_TRUE(spawn_process(player.string(), {arg}).ok());
    // Exactly one line equal to arg means it arrived as a single argument, unchanged.
    EXPECT_EQ(wait_for_text(out), arg + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// The engine's listening socket is not close-on-exec; a player still running after the program
// quit must not keep the port from the next start.
TEST(SpawnProcess, PlayerHoldsNoDescriptorOfTheProgram) {
    TempDir tmp;
    // The socket is created without SOCK_CLOEXEC, so an exec'd child inherits it unless
    // spawn_process itself keeps it out.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the system picks a free port. getsockname then
    // writes the chosen port back into address for the second bind.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto player = tmp.path() / "player";
    auto pid_file = tmp.path() / "pid";
    // The script records its pid and then execs sleep, so that same pid stays alive holding
    // whatever descriptors it inherited.
    write_file(player, "#!/bin/sh\necho $$ > \"" + pid_file.string() + ".tmp\"\nmv \"" +
                           pid_file.string() + ".tmp\" \"" + pid_file.string() +
                           "\"\nexec sleep 600\n");
    ::chmod(player.c_str(), 0755);
    ASSERT_TRUE(spawn_process(player.string(), {"video.mkv"}).ok());
    // The listener is closed only once the child is known to be running, so any inherited copy
    // already exists by then.
    const pid_t pid = std::stoi(wait_for_text(pid_file));
    ::close(listener);

    // Binding the same port can only succeed when no process still holds the old listening socket
    // open.
    int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "the running player still holds the port: " << std::strerror(errno);
    ::close(again);
    ::kill(pid, SIGKILL);
}

// An absolute path and a bare name that resolves nowhere must both give the same system text.
TEST(SpawnProcess, MissingProgramAnswersSystemText) {
    auto missing = spawn_process("/nonexistent/player", {"x"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto bare = spawn_process("zarnowel-no-such-player", {"x"});
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error(), "No such file or directory (os error 2)");
}

// "true" exits at once, leaving a finished child behind.
TEST(SpawnProcess, FinishedPlayerIsReaped) {
    ASSERT_TRUE(spawn_process("true", {}).ok());
    // The reaper collects the child; no child is left for this process to wait for.
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + kNever;
         !gone && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // ECHILD from waitpid(-1) means this process has no child left, running or unwaited.
        gone = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }
    EXPECT_TRUE(gone);
}

// The file is missing, so the call must fail with the system's message.
TEST(OpenWithDefaultApp, MissingFileAnswersSystemText) {
    auto opened = open_with_default_app("/nonexistent/video.mkv");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zarnowel::engine
