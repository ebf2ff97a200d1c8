/*
 * Maps tray and window events onto the AppControl and AppWindow interfaces. Menu items show the
 * main window, quit, or spawn pause and resume jobs on the shared engine, and a left-button
 * release on the icon toggles the main window. A close request is vetoed at once, and a control
 * task later decides from the engine's settings. Handlers return quietly when the window or engine
 * is absent, except that a close is still vetoed.
 */
#include "commands/window_control.hpp"

#include <utility>

namespace zarnowel::commands {
namespace {

void show_and_focus(AppWindow& window) {
    (void)window.show_window();
    (void)window.focus_window();
}

// The member pointer lets one helper serve pause_all and resume_all; the task holds its own
// shared_ptr, keeping the engine alive, and drops the Result.
void spawn_engine_job(AppControl& app, Result<void> (EngineAccess::*operation)()) {
    auto engine = app.shared_engine();
    if (!engine) {
        return;
    }
    app.spawn_control_task(
        [engine = std::move(engine), operation] { (void)((*engine).*operation)(); });
}

}  // namespace

void handle_tray_menu_event(AppControl& app, std::string_view item_id) {
    if (item_id == "show") {
        if (auto window = app.find_window(MAIN_WINDOW)) {
            show_and_focus(*window);
        }
    } else if (item_id == "quit") {
        app.exit_application(0);
    } else if (item_id == "pause_all") {
        spawn_engine_job(app, &EngineAccess::pause_all);
    } else if (item_id == "resume_all") {
        spawn_engine_job(app, &EngineAccess::resume_all);
    }
}

void handle_tray_icon_event(AppControl& app, const TrayIconEvent& event) {
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up) {
        return;
    }
    auto window = app.find_window(MAIN_WINDOW);
    if (!window) {
        return;
    }
    const auto visible = window->window_visible();
    // If visibility cannot be read, the click is ignored.
    if (!visible) {
        return;
    }
    if (*visible) {
        (void)window->hide_window();
    } else {
        show_and_focus(*window);
    }
}

void handle_close_request(const std::shared_ptr<AppControl>& app, std::shared_ptr<AppWindow> window,
                          const std::function<void()>& veto_close) {
    auto engine = app->shared_engine();
    // The veto comes before the engine check, so without an engine the window simply stays open.
    veto_close();
    if (!engine) {
        return;
    }
    app->spawn_control_task([app, window = std::move(window), engine = std::move(engine)] {
        if (engine->get_config().close_to_tray) {
            (void)window->hide_window();
        } else {
            app->exit_application(0);
        }
    });
}

}  // namespace zarnowel::commands
