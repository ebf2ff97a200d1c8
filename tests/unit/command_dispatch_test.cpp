// The dispatcher and the argument decoding of every command, without a running engine: names are
// matched exactly, arguments are read in table order, and a rejected call logs and emits nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/torrent_engine.hpp"
#include "unit/support/command_calls.hpp"
#include "unit/support/fake_host.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel {
namespace {

using nlohmann::json;
using testing::call_command;
using testing::FakeHost;

class CommandDispatch : public ::testing::Test {
  protected:
    // Sets up logging so the IPC log lines that the tests count can be read.
    void SetUp() override { testing::ensure_test_logging(); }

    // An engine value that was never started: good for every call that fails before the engine.
    std::shared_ptr<FakeHost> host_with_idle_engine() {
        // The host holds the engine. The not-registered test instead builds a host with no engine
        // at all.
        return std::make_shared<FakeHost>(std::make_shared<engine::TorrentEngine>());
    }
};

TEST_F(CommandDispatch, NamesMatchExactly) {
    const auto host = host_with_idle_engine();
    // Changes in case, leading or trailing spaces, prefixes, longer names and a dash in place of
    // an underscore must all miss. The last name is "get_config" plus a NUL byte, eleven
    // characters in all, so a lookup that stopped at the NUL would match it.
    for (const std::string& name : std::vector<std::string>{
             "Get_config", "GET_CONFIG", "get_config ", " get_config", "", "get", "get_configs",
             "open-directory", std::string("get_config\0", 11)}) {
        SCOPED_TRACE("name: [" + name + "]");
        // An empty optional means no command took the call; an error answer still counts as taken.
        EXPECT_FALSE(call_command(name, json::object(), host).has_value());
    }
    // This call is taken even though its path is missing, because the name is matched before
    // arguments are read. The answer is therefore an error, but it is present.
    EXPECT_TRUE(call_command("open_directory", json::object(), host).has_value());
}

// The twenty names, each answered by a task of its own.
TEST_F(CommandDispatch, EveryCommandIsRegistered) {
    // With no engine at all, the calls are only expected to find their handler.
    const auto host = std::make_shared<FakeHost>();
    for (const std::string name :
         {"add_torrent",    "preview_torrent",      "pause_torrent",       "resume_torrent",
          "delete_torrent", "update_torrent_files", "pause_all",           "resume_all",
          "list_torrents",  "get_global_stats",     "get_torrent_detail",  "get_config",
          "update_config",  "get_trackers",         "save_trackers",       "reset_trackers",
          "open_directory", "play_video",           "get_diagnostic_logs", "send_support_ticket"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(call_command(name, json::object(), host).has_value());
    }
}

TEST_F(CommandDispatch, EngineCommandsBeforeTheEngineIsRegistered) {
    const auto host = std::make_shared<FakeHost>();
    // The IPC log is shared across tests, so only lines written after this count matter.
    const auto logged_before = testing::ipc_log_lines().size();
    // This is the full list of twenty names except open_directory and send_support_ticket.
    for (const std::string name :
         {"add_torrent", "preview_torrent", "pause_torrent", "resume_torrent", "delete_torrent",
          "update_torrent_files", "pause_all", "resume_all", "list_torrents", "get_global_stats",
          "get_torrent_detail", "get_config", "update_config", "get_trackers", "save_trackers",
          "reset_trackers", "play_video", "get_diagnostic_logs"}) {
        SCOPED_TRACE(name);
        // The engine is read before any argument, so even unreadable arguments give this text.
        const auto answer = call_command(name, json{{"id", "not a number"}}, host);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error(),
                  "state not managed for field `engine` on command `" + name + "`");
    }
    // A call refused for want of an engine writes no IPC line and emits no event.
    EXPECT_EQ(testing::ipc_log_lines().size(), logged_before);
    EXPECT_TRUE(host->events().empty());
}

// key names the argument the error points at, and reason is the decoder's text for it.
struct ArgumentCase {
    std::string command;
    json args;
    std::string key;
    std::string reason;
};

// Builds the text for an absent required key. For example, missing("open_directory", "path") gives
// "command open_directory missing required key path".
std::string missing(const std::string& command, const std::string& key) {
    return "command " + command + " missing required key " + key;
}

TEST_F(CommandDispatch, UnreadableArgumentsAreRejectedInTableOrder) {
    // Only the first unreadable argument in a command's own order is reported. add_torrent with
    // startPaused "no" and sequential 1 names startPaused, and delete_torrent with only
    // deleteFiles "x" names the missing id. Keys match case-sensitively, and arguments that are
    // not an object read as missing keys. Any floating value is refused where an integer is
    // expected, even 2.0. 18446744073709551616 is one past the largest unsigned 64-bit value, so
    // the parser stores it as a float. The last two send_support_ticket rows show that logs may be
    // left out but imagePaths may not.
    const std::vector<ArgumentCase> cases = {
        {"add_torrent", json::object(), "source", missing("add_torrent", "source")},
        {"add_torrent", {{"source", 5}}, "source", "invalid type: integer `5`, expected a string"},
        {"add_torrent", {{"source", nullptr}}, "source", "invalid type: null, expected a string"},
        {"add_torrent",
         {{"source", "m"}, {"outputFolder", 7}},
         "outputFolder",
         "invalid type: integer `7`, expected a string"},
        {"add_torrent",
         {{"source", "m"}, {"selectedFiles", {1, -2}}},
         "selectedFiles",
         "invalid value: integer `-2`, expected usize"},
        {"add_torrent",
         {{"source", "m"}, {"selectedFiles", "1,2"}},
         "selectedFiles",
         "invalid type: string \"1,2\", expected a sequence"},
        {"add_torrent",
         {{"source", "m"}, {"startPaused", "no"}, {"sequential", 1}},
         "startPaused",
         "invalid type: string \"no\", expected a boolean"},
        {"add_torrent",
         {{"source", "m"}, {"sequential", 1}},
         "sequential",
         "invalid type: integer `1`, expected a boolean"},
        {"preview_torrent", {{"path", "x"}}, "source", missing("preview_torrent", "source")},
        {"pause_torrent", json::object(), "id", missing("pause_torrent", "id")},
        {"pause_torrent", json::array({1}), "id", missing("pause_torrent", "id")},
        {"pause_torrent", {{"Id", 1}}, "id", missing("pause_torrent", "id")},
        {"pause_torrent", {{"id", "3"}}, "id", "invalid type: string \"3\", expected usize"},
        {"pause_torrent", {{"id", -1}}, "id", "invalid value: integer `-1`, expected usize"},
        {"pause_torrent",
         {{"id", 1.5}},
         "id",
         "invalid type: floating point `1.5`, expected usize"},
        {"pause_torrent",
         {{"id", 2.0}},
         "id",
         "invalid type: floating point `2.0`, expected usize"},
        {"pause_torrent",
         {{"id", -0.5}},
         "id",
         "invalid type: floating point `-0.5`, expected usize"},
        {"pause_torrent",
         {{"id", 1e-7}},
         "id",
         "invalid type: floating point `0.0000001`, expected usize"},
        {"pause_torrent",
         {{"id", json::parse("18446744073709551616")}},
         "id",
         "invalid type: floating point `18446744073709552000.0`, expected usize"},
        {"pause_torrent", {{"id", nullptr}}, "id", "invalid type: null, expected usize"},
        {"resume_torrent", {{"id", true}}, "id", "invalid type: boolean `true`, expected usize"},
        {"resume_torrent", {{"id", json::object()}}, "id", "invalid type: map, expected usize"},
        {"delete_torrent", {{"id", 1}}, "deleteFiles", missing("delete_torrent", "deleteFiles")},
        {"delete_torrent", {{"deleteFiles", "x"}}, "id", missing("delete_torrent", "id")},
        {"delete_torrent",
         {{"id", 1}, {"deleteFiles", "yes"}},
         "deleteFiles",
         "invalid type: string \"yes\", expected a boolean"},
        {"update_torrent_files",
         {{"id", 1}},
         "selectedFiles",
         missing("update_torrent_files", "selectedFiles")},
        {"update_torrent_files",
         {{"id", 1}, {"selectedFiles", nullptr}},
         "selectedFiles",
         "invalid type: null, expected a sequence"},
        {"update_torrent_files",
         {{"id", 1}, {"selectedFiles", {1, "2"}}},
         "selectedFiles",
         "invalid type: string \"2\", expected usize"},
        {"get_torrent_detail",
         {{"id", json::array()}},
         "id",
         "invalid type: sequence, expected usize"},
        {"update_config", json::object(), "config", missing("update_config", "config")},
        {"save_trackers", json::object(), "trackers", missing("save_trackers", "trackers")},
        {"save_trackers",
         {{"trackers", {"udp://a:1", 2}}},
         "trackers",
         "invalid type: integer `2`, expected a string"},
        {"open_directory", json::object(), "path", missing("open_directory", "path")},
        {"open_directory",
         {{"path", false}},
         "path",
         "invalid type: boolean `false`, expected a string"},
        {"play_video", {{"id", 1}}, "fileId", missing("play_video", "fileId")},
        {"play_video",
         {{"id", 1}, {"fileId", 1e30}},
         "fileId",
         "invalid type: floating point `1000000000000000000000000000000.0`, expected usize"},
        {"send_support_ticket", json::object(), "message",
         missing("send_support_ticket", "message")},
        {"send_support_ticket",
         {{"message", "m"}, {"userEmail", 3}},
         "userEmail",
         "invalid type: integer `3`, expected a string"},
        {"send_support_ticket",
         {{"message", "m"}, {"logs", "l"}},
         "includeLogs",
         missing("send_support_ticket", "includeLogs")},
        {"send_support_ticket",
         {{"message", "m"}, {"includeLogs", true}, {"logs", 1}},
         "logs",
         "invalid type: integer `1`, expected a string"},
        {"send_support_ticket",
         {{"message", "m"}, {"includeLogs", false}},
         "imagePaths",
         missing("send_support_ticket", "imagePaths")},
    };

    // The engine exists but was never started, so each call passes the engine check and fails only
    // on its arguments.
    const auto host = host_with_idle_engine();
    const auto logged_before = testing::ipc_log_lines().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const auto answer = call_command(c.command, c.args, host);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->ok());
        // The text names the key and the command, then gives the decoder's reason. For example:
        // "invalid args `id` for command `pause_torrent`: invalid type: null, expected usize".
        EXPECT_EQ(answer->error(),
                  "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.reason);
    }
    // Rejected calls write no log line, emit nothing and, for open_directory, open nothing.
    EXPECT_EQ(testing::ipc_log_lines().size(), logged_before);
    EXPECT_TRUE(host->events().empty());
    EXPECT_TRUE(host->opened().empty());
}

// A command that ends in an exception is answered with the command's name and the exception's
// text; the task and the dispatcher carry on.
TEST_F(CommandDispatch, ACommandThatThrowsIsAnsweredWithItsText) {
    // open_directory is answered here without any engine.
    const auto host = std::make_shared<FakeHost>();
    host->throw_on_open("the opener broke");
    const auto answer = call_command("open_directory", {{"path", "/"}}, host);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "command open_directory failed: the opener broke");
    // The open was attempted and recorded before it threw.
    EXPECT_EQ(host->opened(), std::vector<std::filesystem::path>{"/"});
    // A second call is still taken, so the throw did not stop the dispatcher.
    EXPECT_TRUE(call_command("open_directory", {{"path", "/"}}, host).has_value());
}

// The settings record is read by its own reader; its reason is passed on unchanged.
TEST_F(CommandDispatch, UnreadableSettingsRecord) {
    const auto host = host_with_idle_engine();
    // A number, an empty object and an object holding only download_dir are each refused by the
    // settings reader.
    for (const auto& config : {json(5), json::object(), json{{"download_dir", "/d"}}}) {
        SCOPED_TRACE(config.dump());
        const auto answer = call_command("update_config", {{"config", config}}, host);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->ok());
        // Only the prefix is fixed; the rest is the reader's own reason, which differs from case
        // to case.
        EXPECT_TRUE(
            answer->error().starts_with("invalid args `config` for command `update_config`: "))
            << answer->error();
    }
    // For the empty object, the reason names download_dir as the first missing field.
    const auto answer = call_command("update_config", {{"config", json::object()}}, host);
    EXPECT_EQ(answer->error(),
              "invalid args `config` for command `update_config`: missing field `download_dir`");
}

// A record nested far deeper than a thread's stack could follow is refused, not followed.
TEST_F(CommandDispatch, DeeplyNestedSettingsRecord) {
    // Builds 20000 levels of {"download_dir": ...} nested inside config.
    constexpr std::size_t depth = 20000;
    std::string text = R"({"config":)";
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"download_dir":)";
    }
    // There is one closing brace per nested level plus one for the outer arguments object, so the
    // text parses.
    text += "null" + std::string(depth + 1, '}');
    // Parsed without recursion and moved, never copied: copies of a value recurse.
    auto args = json::parse(text);
    const auto answer = call_command("update_config", std::move(args), host_with_idle_engine());
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    // The reader refuses the depth with its own reason instead of following it.
    EXPECT_EQ(answer->error(),
              "invalid args `config` for command `update_config`: recursion limit exceeded");
}

}  // namespace
}  // namespace zarnowel
