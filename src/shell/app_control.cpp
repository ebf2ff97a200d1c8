/*
 * Adapts the shell's window and application handles to the commands layer's AppWindow and
 * AppControl interfaces, so that the decisions in window_control act on the real shell. Each
 * handler builds fresh adapters for the event it handles. ShellAppWindow forwards every call to
 * the ShellWindow it wraps. ShellAppControl wraps window lookup, exit, engine access and work
 * posted to the control pool. Tray icon events are translated field by field into the commands'
 * event type, and a close request gets a callback that vetoes the close.
 */
#include "shell/app_control.hpp"

#include <memory>
#include <utility>

#include "commands/window_control.hpp"
#include "runtime/tasks.hpp"

namespace zarnowel::shell {
namespace {

class ShellAppWindow final : public commands::AppWindow {
  public:
    explicit ShellAppWindow(ShellWindow window) : window_(std::move(window)) {}

    Result<void> show_window() override { return window_.show_window(); }
    Result<void> hide_window() override { return window_.hide_window(); }
    Result<void> focus_window() override { return window_.focus_window(); }
    Result<bool> window_visible() override { return window_.window_visible(); }

  private:
    ShellWindow window_;
};

class ShellAppControl final : public commands::AppControl {
  public:
    explicit ShellAppControl(ShellHandle shell) : shell_(std::move(shell)) {}

    // Answers null when the shell has no window with that label. Otherwise each call wraps the
    // found window in a new adapter.
    std::shared_ptr<commands::AppWindow> find_window(std::string_view label) override {
        auto window = shell_->find_window(label);
        if (!window) {
            return nullptr;
        }
        return std::make_shared<ShellAppWindow>(std::move(*window));
    }

    void exit_application(int code) override { shell_->exit_application(code); }

    std::shared_ptr<commands::EngineAccess> shared_engine() override {
        return commands::engine_access(shell_->shared_engine());
    }

    // Posts to the control pool, so this work does not wait behind command tasks on the task pool.
    void spawn_control_task(std::function<void()> job) override {
        runtime::spawn_control(std::move(job));
    }

  private:
    ShellHandle shell_;
};

// Each kind and each button maps to the counterpart with the same name in the commands' type.
commands::TrayIconEvent to_command_event(const TrayIconEvent& event) {
    using Reported = commands::TrayIconEvent;
    Reported reported;
    switch (event.kind) {
        case TrayIconEvent::Kind::Click:
            reported.kind = Reported::Kind::Click;
            break;
        case TrayIconEvent::Kind::DoubleClick:
            reported.kind = Reported::Kind::DoubleClick;
            break;
        case TrayIconEvent::Kind::Enter:
            reported.kind = Reported::Kind::Enter;
            break;
        case TrayIconEvent::Kind::Move:
            reported.kind = Reported::Kind::Move;
            break;
        case TrayIconEvent::Kind::Leave:
            reported.kind = Reported::Kind::Leave;
            break;
    }
    switch (event.button) {
        case MouseButton::Left:
            reported.button = Reported::Button::Left;
            break;
        case MouseButton::Right:
            reported.button = Reported::Button::Right;
            break;
        case MouseButton::Middle:
            reported.button = Reported::Button::Middle;
            break;
    }
    // Only Up is checked for, and any other state is reported as Down.
    reported.state =
        event.state == ButtonState::Up ? Reported::ButtonState::Up : Reported::ButtonState::Down;
    return reported;
}

}  // namespace

void handle_window_event(const ShellWindow& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested) {
        return;
    }
    // A window that no longer has a shell is left to close without any decision.
    auto shell = window.shell();
    if (!shell) {
        return;
    }
    // The veto callback captures `event` by reference, so it may only be called before this
    // function returns.
    commands::handle_close_request(std::make_shared<ShellAppControl>(shell),
                                   std::make_shared<ShellAppWindow>(window),
                                   [&event] { event.veto_close(); });
}

void handle_tray_menu_event(const ShellHandle& shell, const std::string& item_id) {
    // The adapter lives on the stack and is passed by reference, so it exists only for the
    // duration of this call.
    ShellAppControl app(shell);
    commands::handle_tray_menu_event(app, item_id);
}

void handle_tray_icon_event(const ShellHandle& shell, const TrayIconEvent& event) {
    ShellAppControl app(shell);
    commands::handle_tray_icon_event(app, to_command_event(event));
}

}  // namespace zarnowel::shell
