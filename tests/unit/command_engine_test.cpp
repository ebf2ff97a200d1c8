// Commands over a real engine in a fresh data folder (no DHT, UPnP or LSD; a free port): log lines,
// the statistics event after a successful change only, and answers as the engine's JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <nlohmann/json.hpp>

#include "bt/engine_session.hpp"
#include "commands/dispatcher.hpp"
#include "engine/torrent_engine.hpp"
#include "models/app_config.hpp"
#include "models/records.hpp"
#include "unit/support/command_calls.hpp"
#include "unit/support/fake_host.hpp"
#include "unit/support/store_files.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;

// The answer, or the error text marked as such, for comparisons that show what came back.
std::string shown(const Result<std::string>& answer) {
    return answer.ok() ? answer.value() : "error: " + answer.error();
}

class CommandsOverEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_test_logging();
        const bt::TestHooks hooks;
        auto created = engine::TorrentEngine::create(folder_ / "data", &hooks);
        ASSERT_TRUE(created.ok()) << created.error();
        engine_ = *created;
        host_ = std::make_shared<FakeHost>(engine_);
    }

    Result<std::string> call(const std::string& name, json args = json::object()) {
        auto answer = testing::call_command(name, std::move(args), host_);
        EXPECT_TRUE(answer.has_value()) << name;
        return answer ? std::move(*answer) : Result<std::string>(Error{"not dispatched"});
    }

    // The IPC lines written since the last call of this function.
    std::vector<std::string> new_ipc_lines() {
        auto lines = testing::ipc_log_lines();
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_lines_),
                                       lines.end());
        seen_lines_ = lines.size();
        return fresh;
    }

    // A one-file torrent written next to its content; answers the .torrent path.
    fs::path make_torrent_file() {
        const auto content = folder_ / "seed" / "clip.mkv";
        fs::create_directories(content.parent_path());
        std::ofstream(content, std::ios::binary) << std::string(40000, 'z');
        lt::file_storage files;
        lt::add_files(files, content.string());
        lt::create_torrent torrent(files, 16384);
        lt::set_piece_hashes(torrent, content.parent_path().string());
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), torrent.generate());
        const auto path = folder_ / "clip.torrent";
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    testing_support::TempFolder folder_;
    std::shared_ptr<engine::TorrentEngine> engine_;
    std::shared_ptr<FakeHost> host_;
    std::size_t seen_lines_ = testing::ipc_log_lines().size();
};

TEST_F(CommandsOverEngine, ChangesWithoutTransfersStillEmitStats) {
    for (const std::string name : {"pause_all", "resume_all"}) {
        SCOPED_TRACE(name);
        const auto before = host_->events().size();
        const auto answer = call(name);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, "null");
        // The event is out before the answer arrives.
        const auto events = host_->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().name, "torrent://stats");
        EXPECT_EQ(json::parse(events.back().payload)["torrents"], json::array());
    }
    EXPECT_TRUE(new_ipc_lines().empty());
}

TEST_F(CommandsOverEngine, FailedEmitIsIgnored) {
    host_->fail_emits();
    const auto answer = call("pause_all");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "null");
}

struct FailingChange {
    std::string command;
    json args;
    std::string log_line;
};

TEST_F(CommandsOverEngine, FailedCallsLogFirstAndEmitNothing) {
    const auto missing = (folder_ / "missing.torrent").string();
    const std::vector<FailingChange> cases = {
        {"pause_torrent", {{"id", 99}}, "IPC pause_torrent ID: 99"},
        {"pause_torrent",
         {{"id", json::parse("18446744073709551615")}},
         "IPC pause_torrent ID: 18446744073709551615"},
        {"resume_torrent", {{"id", 42}}, "IPC resume_torrent ID: 42"},
        {"delete_torrent",
         {{"id", 5}, {"deleteFiles", true}},
         "IPC delete_torrent ID: 5, delete_files=true"},
        {"update_torrent_files",
         {{"id", 99}, {"selectedFiles", {3, 3, 5}}},
         "IPC update_torrent_files for torrent ID 99: 3 files selected"},
        {"add_torrent",
         {{"source", missing}},
         "IPC add_torrent: start_paused=None, sequential=None, output_folder=None"},
        {"add_torrent",
         {{"source", missing},
          {"outputFolder", "/srv/dl"},
          {"startPaused", false},
          {"sequential", nullptr}},
         "IPC add_torrent: start_paused=Some(false), sequential=None, "
         "output_folder=Some(\"/srv/dl\")"},
        {"add_torrent",
         {{"source", missing}, {"outputFolder", "a\"b\\c\nd"}, {"sequential", true}},
         "IPC add_torrent: start_paused=None, sequential=Some(true), "
         "output_folder=Some(\"a\\\"b\\\\c\\nd\")"},
        {"play_video", {{"id", 1}, {"fileId", 2}}, "IPC play_video: torrent ID 1, file ID 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.ok());
        EXPECT_FALSE(answer.error().empty());
        EXPECT_EQ(new_ipc_lines(), std::vector<std::string>{c.log_line});
    }
    EXPECT_TRUE(host_->events().empty());

    // The engine's own text, unchanged.
    EXPECT_EQ(call("resume_torrent", {{"id", 42}}).error(), engine_->resume_torrent(42).error());
    EXPECT_EQ(call("get_torrent_detail", {{"id", 7}}).error(),
              engine_->get_torrent_detail(7).error());
}

TEST_F(CommandsOverEngine, ReadCommandsAnswerTheEngineRecords) {
    EXPECT_EQ(shown(call("list_torrents")), "[]");
    EXPECT_EQ(shown(call("get_global_stats")), models::to_json(engine_->get_global_stats()));
    EXPECT_EQ(shown(call("get_config")), models::to_json(engine_->get_config()));
    EXPECT_EQ(shown(call("get_trackers")), models::to_json(engine_->get_trackers()));

    const auto report = call("get_diagnostic_logs");
    ASSERT_TRUE(report.ok()) << report.error();
    const auto text = json::parse(*report);
    ASSERT_TRUE(text.is_string());
    EXPECT_TRUE(text.get<std::string>().starts_with("=== Zarnowel v0.6.0 Diagnostic Report ==="));

    EXPECT_TRUE(new_ipc_lines().empty());
    EXPECT_TRUE(host_->events().empty());
}

TEST_F(CommandsOverEngine, SettingsAndTrackersNeverEmit) {
    auto config = json::parse(models::to_json(engine_->get_config()));
    config["language"] = "es";
    config["theme"] = "light";
    config["download_limit_kbps"] = 100;
    config["upload_limit_kbps"] = nullptr;
    config["sequential_download"] = true;
    const auto updated = call("update_config", {{"config", config}});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(*updated, "null");
    EXPECT_EQ(json::parse(shown(call("get_config"))), config);

    const auto saved = call(
        "save_trackers",
        {{"trackers",
          {"udp://tracker.example:1337/announce", "", "udp://tracker.example:1337/announce"}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, "null");

    const auto restored = call("reset_trackers");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(*restored, models::to_json(engine_->get_trackers()));
    EXPECT_GT(json::parse(*restored).size(), 1U);

    EXPECT_EQ(new_ipc_lines(),
              (std::vector<std::string>{
                  "IPC update_config: language=es, theme=light, down_limit=Some(100), "
                  "up_limit=None, seq=true",
                  "IPC save_trackers: 3 trackers provided", "IPC reset_trackers invoked"}));
    EXPECT_TRUE(host_->events().empty());
}

TEST_F(CommandsOverEngine, AddPauseDeleteEmitAfterEachSuccess) {
    const auto torrent = make_torrent_file();
    const auto added = call("add_torrent", {{"source", torrent.string()},
                                            {"outputFolder", (folder_ / "downloads").string()},
                                            {"startPaused", true}});
    ASSERT_TRUE(added.ok()) << added.error();
    const auto id = json::parse(*added);
    ASSERT_TRUE(id.is_number_unsigned()) << *added;
    ASSERT_EQ(host_->events().size(), 1U);
    EXPECT_EQ(json::parse(host_->events().back().payload)["total_torrents"], 1);

    EXPECT_EQ(shown(call("resume_torrent", {{"id", id}})), "null");
    EXPECT_EQ(shown(call("pause_torrent", {{"id", id}})), "null");
    // The file selection changes only once the engine has looked at the files on disk; a paused
    // transfer reads as paused while that check still runs, so the refusal itself is waited out.
    // A refused change emits nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto selected = shown(call("update_torrent_files", {{"id", id}, {"selectedFiles", {0}}}));
    while (selected == "error: can't update initializing torrent" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        selected = shown(call("update_torrent_files", {{"id", id}, {"selectedFiles", {0}}}));
    }
    EXPECT_EQ(selected, "null");
    EXPECT_EQ(host_->events().size(), 4U);

    const auto rows = json::parse(shown(call("list_torrents")));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["id"], id);
    const auto detail = json::parse(shown(call("get_torrent_detail", {{"id", id}})));
    EXPECT_EQ(detail["summary"]["id"], id);

    EXPECT_EQ(shown(call("delete_torrent", {{"id", id}, {"deleteFiles", false}})), "null");
    ASSERT_EQ(host_->events().size(), 5U);
    EXPECT_EQ(json::parse(host_->events().back().payload)["total_torrents"], 0);
}

TEST_F(CommandsOverEngine, CallsRunConcurrently) {
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < 24; ++i) {
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        answers.push_back(answer->get_future());
        commands::CommandCall call{
            i % 2 == 0 ? "get_global_stats" : "pause_all", json::object(),
            [answer](Result<std::string> result) { answer->set_value(std::move(result)); }};
        ASSERT_TRUE(commands::dispatch_command(std::move(call), host_));
    }
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(answer.get().ok());
    }
    EXPECT_EQ(host_->events().size(), 12U);
}

}  // namespace
}  // namespace zarnowel
