// Commands over a real engine in a fresh data folder (no DHT, UPnP or LSD; a free port): log lines,
// the statistics event after a successful change only, and answers as the engine's JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <nlohmann/json.hpp>

#include "bt/engine_session.hpp"
#include "commands/dispatcher.hpp"
#include "commands/engine_access.hpp"
#include "commands/window_control.hpp"
#include "engine/torrent_engine.hpp"
#include "models/app_config.hpp"
#include "models/records.hpp"
#include "runtime/tasks.hpp"
#include "unit/support/command_calls.hpp"
#include "unit/support/fake_host.hpp"
#include "unit/support/hung_folder.hpp"
#include "unit/support/store_files.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;

// The answer, or the error text marked as such, for comparisons that show what came back.
std::string shown(const Result<std::string>& answer) {
    // For example, an error "x" shows as "error: x", so a failed EXPECT_EQ prints what actually
    // came back.
    return answer.ok() ? answer.value() : "error: " + answer.error();
}

class CommandsOverEngine : public ::testing::Test {
  protected:
    // Each test gets a new engine in a fresh data folder under folder_.
    void SetUp() override {
        testing::ensure_test_logging();
        const bt::TestHooks hooks;
        auto created = engine::TorrentEngine::create(folder_ / "data", &hooks);
        // A failed creation stops the test before any call and prints the engine's reason.
        ASSERT_TRUE(created.ok()) << created.error();
        engine_ = *created;
        // FakeHost routes commands to this engine and records the events it emits and the paths it
        // opens.
        host_ = std::make_shared<FakeHost>(engine_);
    }

    Result<std::string> call(const std::string& name, json args = json::object()) {
        auto answer = testing::call_command(name, std::move(args), host_);
        // Every name used through this helper is expected to be dispatched.
        EXPECT_TRUE(answer.has_value()) << name;
        // An undispatched call becomes an error, so callers can still read error() or the value.
        return answer ? std::move(*answer) : Result<std::string>(Error{"not dispatched"});
    }

    // The IPC lines written since the last call of this function.
    std::vector<std::string> new_ipc_lines() {
        // The shared IPC log only grows, so the lines past seen_lines_ are the new ones.
        auto lines = testing::ipc_log_lines();
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_lines_),
                                       lines.end());
        // Moves the mark so that the next call returns only lines written after this one.
        seen_lines_ = lines.size();
        return fresh;
    }

    // A one-file torrent written next to its content; answers the .torrent path.
    fs::path make_torrent_file(const std::string& name = "clip") {
        // 40000 bytes with a piece size of 16384 makes three pieces, the last one 7232 bytes long.
        const auto content = folder_ / "seed" / (name + ".mkv");
        fs::create_directories(content.parent_path());
        std::ofstream(content, std::ios::binary) << std::string(40000, 'z');
        lt::file_storage files;
        lt::add_files(files, content.string());
        lt::create_torrent torrent(files, 16384);
        // add_files names the file relative to its folder, so the piece hashes are read from that
        // parent folder.
        lt::set_piece_hashes(torrent, content.parent_path().string());
        std::vector<char> bytes;
        // generate gives the torrent's entry, which is written out as bencoded bytes.
        lt::bencode(std::back_inserter(bytes), torrent.generate());
        const auto path = folder_ / (name + ".torrent");
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    testing_support::TempFolder folder_;
    std::shared_ptr<engine::TorrentEngine> engine_;
    std::shared_ptr<FakeHost> host_;
    // Set when the fixture is built, so lines written by earlier tests are never returned.
    std::size_t seen_lines_ = testing::ipc_log_lines().size();
};

TEST_F(CommandsOverEngine, ChangesWithoutTransfersStillEmitStats) {
    // No transfers exist, so each change touches nothing yet still emits statistics.
    for (const std::string name : {"pause_all", "resume_all"}) {
        SCOPED_TRACE(name);
        const auto before = host_->events().size();
        const auto answer = call(name);
        ASSERT_TRUE(answer.ok()) << answer.error();
        // A command with nothing to return answers the JSON text null.
        EXPECT_EQ(*answer, "null");
        // The event is out before the answer arrives.
        const auto events = host_->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().name, "torrent://stats");
        // The statistics list is empty because the engine holds no transfers.
        EXPECT_EQ(json::parse(events.back().payload)["torrents"], json::array());
    }
    // Neither command writes an IPC log line.
    EXPECT_TRUE(new_ipc_lines().empty());
}

TEST_F(CommandsOverEngine, FailedEmitIsIgnored) {
    // Every emit fails from here on, yet the command still answers with its own result.
    host_->fail_emits();
    const auto answer = call("pause_all");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "null");
}

struct FailingChange {
    std::string command;
    json args;
    // The single IPC line that the call is expected to write.
    std::string log_line;
};

TEST_F(CommandsOverEngine, FailedCallsLogFirstAndEmitNothing) {
    // No file exists at this path, so every add_torrent row fails after logging.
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
        // Each failed call writes exactly one line, before the engine refuses it.
        EXPECT_EQ(new_ipc_lines(), std::vector<std::string>{c.log_line});
    }
    // No failed change emits statistics.
    EXPECT_TRUE(host_->events().empty());

    // The engine's own text, unchanged.
    EXPECT_EQ(call("resume_torrent", {{"id", 42}}).error(), engine_->resume_torrent(42).error());
    EXPECT_EQ(call("get_torrent_detail", {{"id", 7}}).error(),
              engine_->get_torrent_detail(7).error());
}

TEST_F(CommandsOverEngine, ReadCommandsAnswerTheEngineRecords) {
    // With no transfers, the list is the empty JSON array.
    EXPECT_EQ(shown(call("list_torrents")), "[]");
    // Each read answer equals the engine's own record serialized with models::to_json.
    EXPECT_EQ(shown(call("get_global_stats")), models::to_json(engine_->get_global_stats()));
    EXPECT_EQ(shown(call("get_config")), models::to_json(engine_->get_config()));
    EXPECT_EQ(shown(call("get_trackers")), models::to_json(engine_->get_trackers()));

    const auto report = call("get_diagnostic_logs");
    ASSERT_TRUE(report.ok()) << report.error();
    // The report arrives as a single JSON string, not an object.
    const auto text = json::parse(*report);
    ASSERT_TRUE(text.is_string());
    EXPECT_TRUE(text.get<std::string>().starts_with("=== Zarnowel v0.6.0 Diagnostic Report ==="));

    // Reads write no IPC line and emit nothing.
    EXPECT_TRUE(new_ipc_lines().empty());
    EXPECT_TRUE(host_->events().empty());
}

TEST_F(CommandsOverEngine, SettingsAndTrackersNeverEmit) {
    // Starts from the engine's current settings so that only the fields below change.
    auto config = json::parse(models::to_json(engine_->get_config()));
    config["language"] = "es";
    config["theme"] = "light";
    config["download_limit_kbps"] = 100;
    // null is accepted for the upload limit and logs as None below.
    config["upload_limit_kbps"] = nullptr;
    config["sequential_download"] = true;
    const auto updated = call("update_config", {{"config", config}});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(*updated, "null");
    // The settings read back equal the ones sent, field for field.
    EXPECT_EQ(json::parse(shown(call("get_config"))), config);

    // An empty entry and a duplicate are included, and the log counts all 3 given.
    const auto saved = call(
        "save_trackers",
        {{"trackers",
          {"udp://tracker.example:1337/announce", "", "udp://tracker.example:1337/announce"}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, "null");

    const auto restored = call("reset_trackers");
    ASSERT_TRUE(restored.ok()) << restored.error();
    // Resetting answers the restored list, which matches the engine's own list afterwards.
    EXPECT_EQ(*restored, models::to_json(engine_->get_trackers()));
    EXPECT_GT(json::parse(*restored).size(), 1U);

    // There is one IPC line per call, in call order. None of these three calls emits an event.
    EXPECT_EQ(new_ipc_lines(),
              (std::vector<std::string>{
                  "IPC update_config: language=es, theme=light, down_limit=Some(100), "
                  "up_limit=None, seq=true",
                  "IPC save_trackers: 3 trackers provided", "IPC reset_trackers invoked"}));
    EXPECT_TRUE(host_->events().empty());
}

TEST_F(CommandsOverEngine, AddPauseDeleteEmitAfterEachSuccess) {
    const auto torrent = make_torrent_file();
    // Added paused, so the transfer moves no data during the test.
    const auto added = call("add_torrent", {{"source", torrent.string()},
                                            {"outputFolder", (folder_ / "downloads").string()},
                                            {"startPaused", true}});
    ASSERT_TRUE(added.ok()) << added.error();
    const auto id = json::parse(*added);
    // The answer is the new transfer's id, as an unsigned JSON number.
    ASSERT_TRUE(id.is_number_unsigned()) << *added;
    // The add is the first event. Resume, pause and the accepted file change add one each, making
    // 4 at the check below.
    ASSERT_EQ(host_->events().size(), 1U);
    EXPECT_EQ(json::parse(host_->events().back().payload)["total_torrents"], 1);

    EXPECT_EQ(shown(call("resume_torrent", {{"id", id}})), "null");
    EXPECT_EQ(shown(call("pause_torrent", {{"id", id}})), "null");
    // The file selection changes only once the engine has looked at the files on disk; a paused
    // transfer reads as paused while that check still runs, so the refusal itself is waited out.
    // A refused change emits nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The 30-second deadline bounds the retries, and the last answer is the one compared.
    auto selected = shown(call("update_torrent_files", {{"id", id}, {"selectedFiles", {0}}}));
    while (selected == "error: can't update initializing torrent" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        selected = shown(call("update_torrent_files", {{"id", id}, {"selectedFiles", {0}}}));
    }
    EXPECT_EQ(selected, "null");
    EXPECT_EQ(host_->events().size(), 4U);

    // Both the listing and the detail carry the id that the add returned.
    const auto rows = json::parse(shown(call("list_torrents")));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["id"], id);
    const auto detail = json::parse(shown(call("get_torrent_detail", {{"id", id}})));
    EXPECT_EQ(detail["summary"]["id"], id);

    // Deleting without files emits a fifth event, which now counts no transfers.
    EXPECT_EQ(shown(call("delete_torrent", {{"id", id}, {"deleteFiles", false}})), "null");
    ASSERT_EQ(host_->events().size(), 5U);
    EXPECT_EQ(json::parse(host_->events().back().payload)["total_torrents"], 0);
}

TEST_F(CommandsOverEngine, CallsRunConcurrently) {
    // Calls go straight to dispatch_command so that all 24 can be pending at once.
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < 24; ++i) {
        // std::function needs a copyable callable and std::promise is move-only, so the lambda
        // shares the promise through a shared_ptr.
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        answers.push_back(answer->get_future());
        // Even values of i read statistics and odd ones pause everything, so only the 12 pause_all
        // calls emit.
        commands::CommandCall call{
            i % 2 == 0 ? "get_global_stats" : "pause_all", json::object(),
            [answer](Result<std::string> result) { answer->set_value(std::move(result)); }};
        // dispatch_command returns whether the call was taken; the answer comes later through the
        // callback.
        ASSERT_TRUE(commands::dispatch_command(std::move(call), host_));
    }
    for (auto& answer : answers) {
        // A call that never answers fails here after 60 seconds instead of blocking the test.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(answer.get().ok());
    }
    EXPECT_EQ(host_->events().size(), 12U);
}

// A transfer whose folder hangs (every stat under it waits) holds back no answer about the
// others: deleting another with its files looks at every transfer's folder.
TEST_F(CommandsOverEngine, ADeleteAnswersWhileAnotherTransfersFolderHangs) {
    // Adds a paused transfer into its own folder and answers its id, or null when the add failed.
    auto add = [&](const std::string& name, const fs::path& folder) {
        const auto added = call("add_torrent", {{"source", make_torrent_file(name).string()},
                                                {"outputFolder", folder.string()},
                                                {"startPaused", true}});
        EXPECT_TRUE(added.ok()) << added.error();
        return added.ok() ? json::parse(*added) : json();
    };
    const auto hung = add("hung", folder_ / "share");
    const auto other = add("other", folder_ / "downloads");
    // The engine looks at the files of a transfer it adds; that look is over before the hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits, under one shared 30-second deadline, until each transfer has left its initial check,
    // using the file change itself as the probe.
    for (const auto& id : {hung, other}) {
        while (shown(call("update_torrent_files", {{"id", id}, {"selectedFiles", {0}}})) ==
                   "error: can't update initializing torrent" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // From here on, stats under share wait until let_go.
    testing_support::HungFolder hang(folder_ / "share");
    // Dispatches without waiting and answers a future for the reply.
    auto dispatch = [&](const std::string& name, json args) {
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        auto future = answer->get_future();
        commands::CommandCall call{name, std::move(args), [answer](Result<std::string> result) {
                                       answer->set_value(std::move(result));
                                   }};
        EXPECT_TRUE(commands::dispatch_command(std::move(call), host_));
        return future;
    };
    // Deleting with files makes the engine look at every transfer's folder, including the hung
    // one.
    auto deleted = dispatch("delete_torrent", {{"id", other}, {"deleteFiles", true}});
    EXPECT_EQ(deleted.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the delete waited for the folder that hangs";
    // A listing must also answer while the hang lasts.
    auto listed = dispatch("list_torrents", json::object());
    EXPECT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Releases the hang so the work still pending can finish before the fixture is torn down.
    hang.let_go();
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(shown(deleted.get()), "null");
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto rows = json::parse(shown(listed.get()));
    ASSERT_EQ(rows.size(), 1U);
    // Only the transfer in the hung folder remains.
    EXPECT_EQ(rows[0]["id"], hung);
}

// Counts the answers of calls dispatched without waiting for them. The count outlives the
// counter: calls that are still pending when a test ends may answer later.
class AnswerCounter {
  public:
    // Each callback holds its own copy of the shared state, so an answer that arrives after the
    // counter is gone still has somewhere to count.
    std::function<void(Result<std::string>)> reply() {
        return [state = state_](const Result<std::string>&) {
            std::lock_guard guard(state->lock);
            ++state->answered;
            state->changed.notify_all();
        };
    }
    // Waits up to 120 seconds; false means fewer answers had arrived by then.
    bool wait_for_count(int count) {
        std::unique_lock guard(state_->lock);
        return state_->changed.wait_for(guard, std::chrono::seconds(120),
                                        [&] { return state_->answered >= count; });
    }
    int answered() {
        std::lock_guard guard(state_->lock);
        return state_->answered;
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        // Every reply counts, whether it carries a value or an error.
        int answered = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A magnet link that nobody serves: its tracker is a closed port and the DHT is off.
std::string unserved_magnet(int n) {
    // Holds forty hex digits and the terminating null.
    char hash[41];
    // Zero-pads n + 1 to forty hex digits, so each n gives a distinct hash. For example, n = 9
    // gives 39 zeros followed by "a".
    std::snprintf(hash, sizeof hash, "%040x", n + 1);
    return std::string("magnet:?xt=urn:btih:") + hash + "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce";
}

// Starts previews of magnet links nobody serves; they wait for their metadata without a limit.
void start_unserved_previews(int count, const std::shared_ptr<FakeHost>& host,
                             AnswerCounter& previews) {
    // Each call is taken and left pending, and its reply only increments previews.
    for (int i = 0; i < count; ++i) {
        commands::CommandCall call{"preview_torrent", json{{"source", unserved_magnet(i)}},
                                   previews.reply()};
        ASSERT_TRUE(commands::dispatch_command(std::move(call), host));
    }
}

TEST_F(CommandsOverEngine, PendingPreviewsLeaveEveryOtherCommandFree) {
    AnswerCounter previews;
    // Leaves 64 previews pending for the whole test.
    start_unserved_previews(64, host_, previews);
    for (const std::string name : {"get_config", "get_global_stats", "pause_all"}) {
        SCOPED_TRACE(name);
        const auto answer = call(name);
        EXPECT_TRUE(answer.ok()) << answer.error();
    }
    // An add that needs a preview for its folder name waits like one, and holds nothing either.
    AnswerCounter add;
    // A magnet add also has to fetch metadata first, so it stays pending beside the previews.
    ASSERT_TRUE(commands::dispatch_command(
        commands::CommandCall{"add_torrent", json{{"source", unserved_magnet(1000)}}, add.reply()},
        host_));
    // The listing still answers while the add is pending.
    EXPECT_TRUE(call("list_torrents").ok());
    EXPECT_EQ(previews.answered(), 0) << "nobody serves the metadata";
    EXPECT_EQ(add.answered(), 0);
}

TEST_F(CommandsOverEngine, MixedCallsBesidePendingPreviewsAreAllAnswered) {
    AnswerCounter previews;
    start_unserved_previews(20, host_, previews);
    const auto torrent = make_torrent_file().string();
    // Thirteen calls of every kind. Id 0 may not exist, so the test checks only that each call
    // answers, not that it succeeds.
    const std::vector<std::pair<std::string, json>> mix = {
        {"get_config", json::object()},
        {"get_global_stats", json::object()},
        {"list_torrents", json::object()},
        {"get_trackers", json::object()},
        {"pause_all", json::object()},
        {"resume_all", json::object()},
        {"add_torrent", json{{"source", torrent}, {"startPaused", true}}},
        {"preview_torrent", json{{"source", torrent}}},
        {"get_torrent_detail", json{{"id", 0}}},
        {"pause_torrent", json{{"id", 0}}},
        {"resume_torrent", json{{"id", 0}}},
        {"delete_torrent", json{{"id", 0}, {"deleteFiles", false}}},
        {"get_diagnostic_logs", json::object()},
    };
    // 200 calls over 13 entries: the first five entries run 16 times each and the rest 15.
    constexpr int CALLS = 200;
    AnswerCounter answers;
    for (int i = 0; i < CALLS; ++i) {
        const auto& [name, args] = mix[static_cast<std::size_t>(i) % mix.size()];
        ASSERT_TRUE(
            commands::dispatch_command(commands::CommandCall{name, args, answers.reply()}, host_));
    }
    // Error answers count too, so this fails only if some call never answers within the 120-second
    // wait.
    EXPECT_TRUE(answers.wait_for_count(CALLS)) << answers.answered() << " of " << CALLS;
    // The previews started earlier are still waiting.
    EXPECT_EQ(previews.answered(), 0);
}

// The program's side of the window: close requests go through the real control pool.
class ClosingApp final : public commands::AppControl {
  public:
    explicit ClosingApp(std::shared_ptr<engine::TorrentEngine> engine)
        : engine_(std::move(engine)) {}

    // No window is found, so the close request is handled without one.
    std::shared_ptr<commands::AppWindow> find_window(std::string_view) override { return nullptr; }
    void exit_application(int code) override { exit_code_->set_value(code); }
    std::shared_ptr<commands::EngineAccess> shared_engine() override {
        return commands::engine_access(engine_);
    }
    void spawn_control_task(std::function<void()> job) override {
        runtime::spawn_control(std::move(job));
    }

    // get_future may be called only once per promise, so this may be called only once.
    std::future<int> exit_code() { return exit_code_->get_future(); }

  private:
    std::shared_ptr<engine::TorrentEngine> engine_;
    std::shared_ptr<std::promise<int>> exit_code_ = std::make_shared<std::promise<int>>();
};

TEST_F(CommandsOverEngine, CloseRequestEndsTheProgramWhileEveryTaskThreadIsBusy) {
    auto settings = engine_->get_config();
    // With closing to the tray turned off, the test expects a close request to end the program.
    settings.close_to_tray = false;
    ASSERT_TRUE(engine_->update_config(settings).ok());
    AnswerCounter previews;
    // 64 previews stay pending throughout.
    start_unserved_previews(64, host_, previews);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks at least four task threads, or one per hardware thread when there are more.
    // hardware_concurrency may report 0, which max raises to 4.
    for (unsigned i = 0; i < std::max(4U, std::thread::hardware_concurrency()); ++i) {
        runtime::spawn_task([released] { released.wait(); });
    }

    auto app = std::make_shared<ClosingApp>(engine_);
    auto code = app->exit_code();
    bool vetoed = false;
    // No window is passed. The veto callback records that the window's own close was held back.
    commands::handle_close_request(app, nullptr, [&vetoed] { vetoed = true; });
    EXPECT_TRUE(vetoed);
    // The exit must arrive even though every task thread is waiting on released.
    ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    // Frees the blocked tasks so they can end after the test.
    release.set_value();
}

}  // namespace
}  // namespace zarnowel
