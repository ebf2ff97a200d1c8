/*
 * Drives the tray-menu, tray-icon and close-request handlers against fakes that record each call,
 * in order, in one Journal owned by FakeApp. spawn_control_task only queues the job, so every test
 * checks what happens during the event separately from what happens after run_tasks. Flags on the
 * fakes remove the window, make window actions fail, make visibility unknown or leave the engine
 * unregistered.
 */
#include "commands/window_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarnowel::commands {
namespace {

using Journal = std::vector<std::string>;

// Each action records its name and returns an error when fail_actions is set. window_visible
// records "visible?" and returns an error when visible is nullopt.
class FakeWindow final : public AppWindow {
  public:
    explicit FakeWindow(Journal& journal) : journal_(journal) {}

    Result<void> show_window() override { return act("show"); }
    Result<void> hide_window() override { return act("hide"); }
    Result<void> focus_window() override { return act("focus"); }
    Result<bool> window_visible() override {
        journal_.push_back("visible?");
        if (!visible) {
            return Error{"window not found"};
        }
        return *visible;
    }

    std::optional<bool> visible = true;
    bool fail_actions = false;

  private:
    Result<void> act(const char* what) {
        journal_.push_back(what);
        if (fail_actions) {
            return Error{"window not found"};
        }
        return {};
    }

    Journal& journal_;
};

// Only get_config, pause_all and resume_all record calls. pause_all always fails, and the expected
// journals show nothing further happens after it.
class FakeEngine final : public EngineAccess {
  public:
    explicit FakeEngine(Journal& journal) : journal_(journal) {}

    models::GlobalStats get_global_stats() override { return {}; }
    std::vector<models::TorrentId> completed_downloads() override { return {}; }
    // Returns settings as they are at call time, so a test can change close_to_tray between the
    // event and the task.
    models::AppConfig get_config() override {
        journal_.push_back("get_config");
        return settings;
    }
    Result<void> pause_torrent(models::TorrentId) override { return {}; }
    Result<void> pause_all() override {
        journal_.push_back("pause_all");
        return Error{"engine busy"};
    }
    Result<void> resume_all() override {
        journal_.push_back("resume_all");
        return {};
    }

    models::AppConfig settings;

  private:
    Journal& journal_;
};

class FakeApp final : public AppControl {
  public:
    // The fakes hold a reference to journal. It is declared before window and engine, so it is
    // built first; moving it below them would hand over a reference to an unbuilt vector.
    FakeApp()
        : window(std::make_shared<FakeWindow>(journal)),
          engine(std::make_shared<FakeEngine>(journal)) {}

    std::shared_ptr<AppWindow> find_window(std::string_view label) override {
        journal.push_back("find " + std::string(label));
        // Returns nullptr when window_present is false, which stands for a missing main window.
        return window_present ? window : nullptr;
    }
    void exit_application(int code) override { journal.push_back("exit " + std::to_string(code)); }
    std::shared_ptr<EngineAccess> shared_engine() override {
        return engine_registered ? engine : nullptr;
    }
    void spawn_control_task(std::function<void()> job) override {
        journal.push_back("spawn");
        tasks.push_back(std::move(job));
    }

    // The queue is moved out and cleared before any job runs, so jobs queued while running land in
    // a fresh list and wait for the next call.
    void run_tasks() {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& job : pending) {
            job();
        }
    }

    Journal journal;
    std::shared_ptr<FakeWindow> window;
    std::shared_ptr<FakeEngine> engine;
    bool window_present = true;
    bool engine_registered = true;
    std::vector<std::function<void()>> tasks;
};

// Ids are matched exactly and case-sensitively, and unknown ids do nothing. "show" acts at once,
// while pause_all and resume_all only queue a task that calls the engine.
TEST(TrayMenu, EachItemDoesItsOneThing) {
    struct Case {
        const char* id;
        Journal on_event;
        Journal after_tasks;
    };
    const Case cases[] = {
        {"show", {"find main", "show", "focus"}, {}},
        {"quit", {"exit 0"}, {}},
        {"pause_all", {"spawn"}, {"pause_all"}},
        {"resume_all", {"spawn"}, {"resume_all"}},
        {"Show", {}, {}},
        {"QUIT", {}, {}},
        {"", {}, {}},
        {"hide", {}, {}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        handle_tray_menu_event(app, c.id);
        EXPECT_EQ(app.journal, c.on_event) << c.id;
        app.journal.clear();
        app.run_tasks();
        EXPECT_EQ(app.journal, c.after_tasks) << c.id;
    }
}

// A missing window stops "show" right after the lookup. Failing actions do not stop it, and focus
// is still tried after show fails.
TEST(TrayMenu, ShowIgnoresAMissingWindowAndFailures) {
    FakeApp gone;
    gone.window_present = false;
    handle_tray_menu_event(gone, "show");
    EXPECT_EQ(gone.journal, (Journal{"find main"}));

    FakeApp failing;
    failing.window->fail_actions = true;
    handle_tray_menu_event(failing, "show");
    EXPECT_EQ(failing.journal, (Journal{"find main", "show", "focus"}));
}

// Without a registered engine nothing is queued at all, so the engine check comes before spawning.
TEST(TrayMenu, PauseAndResumeBeforeTheEngineIsRegisteredDoNothing) {
    FakeApp app;
    app.engine_registered = false;
    handle_tray_menu_event(app, "pause_all");
    handle_tray_menu_event(app, "resume_all");
    EXPECT_TRUE(app.journal.empty());
}

// Only a left-button release of kind Click toggles. With the default visible window, a toggle
// hides it.
TEST(TrayIcon, OnlyTheLeftButtonReleaseToggles) {
    using E = TrayIconEvent;
    struct Case {
        const char* what;
        E event;
        bool toggles;
    };
    const Case cases[] = {
        {"left release", {E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
        {"left press", {E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
        {"right release", {E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
        {"middle release", {E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
        {"double click", {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
        {"enter", {E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
        {"move", {E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
        {"leave", {E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        FakeApp app;
        handle_tray_icon_event(app, c.event);
        EXPECT_EQ(app.journal, (c.toggles ? Journal{"find main", "visible?", "hide"} : Journal{}))
            << c.what;
    }
}

TEST(TrayIcon, ToggleShowsAndFocusesAHiddenWindowAndIgnoresErrors) {
    // The tests rely on a default-constructed TrayIconEvent counting as a toggling left release.
    const TrayIconEvent release{};
    struct Case {
        const char* what;
        bool present;
        std::optional<bool> visible;
        Journal expected;
    };
    // An error from the visibility query ends the toggle, and no show or hide follows.
    const Case cases[] = {
        {"shown", true, true, {"find main", "visible?", "hide"}},
        {"hidden", true, false, {"find main", "visible?", "show", "focus"}},
        {"visibility unknown", true, std::nullopt, {"find main", "visible?"}},
        {"no window", false, true, {"find main"}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.window_present = c.present;
        app.window->visible = c.visible;
        handle_tray_icon_event(app, release);
        EXPECT_EQ(app.journal, c.expected) << c.what;
    }
}

// The veto callback runs and the task is queued before the handler returns. The task reads the
// config and then either hides the window or exits with code 0.
TEST(CloseRequest, VetoFirstThenTheTaskHidesOrExits) {
    for (const bool close_to_tray : {true, false}) {
        auto app = std::make_shared<FakeApp>();
        app->engine->settings.close_to_tray = close_to_tray;
        handle_close_request(app, app->window, [&app] { app->journal.push_back("veto"); });
        EXPECT_EQ(app->journal, (Journal{"veto", "spawn"})) << "the handler never waits";
        app->journal.clear();
        app->run_tasks();
        EXPECT_EQ(app->journal, (close_to_tray ? Journal{"get_config", "hide"}
                                               : Journal{"get_config", "exit 0"}));
    }
}

// close_to_tray is changed after the event, and the exit shows the task reads the config only when
// it runs.
TEST(CloseRequest, TheSettingIsReadWhenTheTaskRuns) {
    auto app = std::make_shared<FakeApp>();
    app->engine->settings.close_to_tray = true;
    handle_close_request(app, app->window, [] {});
    app->engine->settings.close_to_tray = false;
    app->journal.clear();
    app->run_tasks();
    EXPECT_EQ(app->journal, (Journal{"get_config", "exit 0"}));
}

// Without an engine the close is still vetoed, but no window lookup happens and nothing is queued,
// so the window simply stays open.
TEST(CloseRequest, BeforeTheEngineIsRegisteredTheWindowStaysOpen) {
    auto app = std::make_shared<FakeApp>();
    app->engine_registered = false;
    bool vetoed = false;
    handle_close_request(app, app->window, [&vetoed] { vetoed = true; });
    EXPECT_TRUE(vetoed);
    EXPECT_TRUE(app->journal.empty());
}

}  // namespace
}  // namespace zarnowel::commands
