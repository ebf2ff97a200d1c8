// The tray menu, clicks on the tray icon and close requests of the window: what each of them does
// to the window, the transfers and the process. The window shell supplies the application and the
// window behind the two interfaces below and calls these handlers on its event-loop thread; they
// never wait for the engine themselves.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "commands/engine_access.hpp"
#include "runtime/result.hpp"

namespace zarnowel::commands {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TRAY_TOOLTIP = "Zarnowel";

struct TrayMenuEntry {
    std::string_view id;
    std::string_view text;
};

// The tray menu, top to bottom.
inline constexpr std::array<TrayMenuEntry, 4> TRAY_MENU{{
    {"show", "Show Zarnowel"},
    {"pause_all", "Pause All"},
    {"resume_all", "Resume All"},
    {"quit", "Quit Zarnowel"},
}};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };

    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

class AppWindow {
  public:
    virtual ~AppWindow() = default;

    virtual Result<void> show_window() = 0;
    virtual Result<void> hide_window() = 0;
    virtual Result<void> focus_window() = 0;
    virtual Result<bool> window_visible() = 0;
};

class AppControl {
  public:
    virtual ~AppControl() = default;

    // The window with this label, or null when there is none.
    virtual std::shared_ptr<AppWindow> find_window(std::string_view label) = 0;
    // Ends the event loop and the process with `code`.
    virtual void exit_application(int code) = 0;
    // The shared engine; null before the setup hook has registered it.
    virtual std::shared_ptr<EngineAccess> shared_engine() = 0;
    // Runs `job` as a detached task beside the command tasks, never queued behind them.
    virtual void spawn_control_task(std::function<void()> job) = 0;
};

// An item of the tray menu was chosen.
void handle_tray_menu_event(AppControl& app, std::string_view item_id);

// The tray icon reported a pointer event; the release of the left button toggles the window.
void handle_tray_icon_event(AppControl& app, const TrayIconEvent& event);

// The window asked to close: `veto_close` keeps it open at once, then a task reads the settings and
// either hides the window (closing to the tray) or ends the program with exit code 0.
void handle_close_request(const std::shared_ptr<AppControl>& app, std::shared_ptr<AppWindow> window,
                          const std::function<void()>& veto_close);

}  // namespace zarnowel::commands
