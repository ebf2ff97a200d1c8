// The window shell: one GTK window whose content is a WebKit web view showing the embedded front
// end, the bridge between the page and the command layer, and the desktop services the program
// uses (opener, file dialogs, notifications).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/host.hpp"
#include "runtime/result.hpp"

namespace zarnowel::shell {

inline constexpr std::string_view PRODUCT_NAME = "Zarnowel";
inline constexpr std::string_view APP_VERSION = "0.6.0";
// Reverse-domain identifier; names the per-user data folder.
inline constexpr std::string_view APP_IDENTIFIER = "com.zarnowel.app";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The program's own URI scheme, and the page the main window starts with.
inline constexpr std::string_view APP_SCHEME = "zarnowel";
inline constexpr std::string_view START_URL = "zarnowel://localhost/index.html";

// An image of 8-bit RGBA pixels, rows top to bottom.
struct AppIcon {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = false;
    bool fullscreen = false;
    bool file_drop = false;
};

// What the page may reach: the bridge answers only pages of these windows, and the opener
// accepts only addresses with these schemes.
struct Permissions {
    std::vector<std::string> bridge_windows;
    std::vector<std::string> opener_schemes;
};

// The fixed configuration handed to the shell at start-up.
struct ShellContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    // Empty when the program carries no usable icon.
    std::optional<AppIcon> default_icon;
    Permissions permissions;
};

// Builds the configuration with the embedded icon. Throws only on memory exhaustion.
ShellContext build_shell_context();

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share) joined with `identifier`.
Result<std::filesystem::path> app_data_folder(std::string_view identifier);

enum class Plugin { Opener, Dialog, Notification };

inline Plugin opener_plugin() {
    return Plugin::Opener;
}
inline Plugin dialog_plugin() {
    return Plugin::Dialog;
}
inline Plugin notification_plugin() {
    return Plugin::Notification;
}

class Shell;
using ShellHandle = std::shared_ptr<Shell>;

// A window looked up by label. Every operation may be called from any thread; the work is done on
// the event-loop thread. Operations on a window that no longer exists answer an error.
class ShellWindow {
  public:
    ShellWindow(std::weak_ptr<Shell> shell, std::string label);

    const std::string& label() const { return label_; }
    ShellHandle shell() const { return shell_.lock(); }

    Result<void> show_window() const;
    Result<void> hide_window() const;
    Result<void> focus_window() const;
    Result<bool> window_visible() const;

  private:
    std::weak_ptr<Shell> shell_;
    std::string label_;
};

class WindowEvent {
  public:
    enum class Kind { CloseRequested, Focused, Unfocused };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    // Keeps the window open; only meaningful for a close request.
    void veto_close() { vetoed_ = true; }
    bool vetoed() const { return vetoed_; }

  private:
    Kind kind_;
    bool vetoed_ = false;
};

using SetupHook = std::function<Result<void>(const ShellHandle&)>;
using PageReadyHandler = std::function<void(const ShellHandle&)>;
using WindowEventHandler = std::function<void(const ShellWindow&, WindowEvent&)>;
using CommandDispatcher =
    std::function<bool(commands::CommandCall, std::shared_ptr<commands::Host>)>;

class ShellBuilder {
  public:
    ShellBuilder& add_shell_plugin(Plugin plugin);
    ShellBuilder& set_setup_hook(SetupHook hook);
    // Called on the event-loop thread for every window event; without a handler a close request
    // closes the window and ends the program with exit code 0.
    ShellBuilder& set_window_event_handler(WindowEventHandler handler);
    ShellBuilder& set_command_dispatcher(CommandDispatcher dispatcher);
    // Called on the event-loop thread once per load of the page, when the page first uses the
    // bridge: its start-up code has run and it listens for events.
    ShellBuilder& set_page_ready_handler(PageReadyHandler handler);

  private:
    friend Result<int> run_shell(ShellBuilder builder, ShellContext context);

    std::vector<Plugin> plugins_;
    SetupHook setup_hook_;
    WindowEventHandler window_event_handler_;
    CommandDispatcher command_dispatcher_;
    PageReadyHandler page_ready_handler_;
};

ShellBuilder new_shell_builder();

// Opens the display, creates the window "main" with its web view, calls the setup hook once on
// the event-loop thread and runs the loop. A failing setup hook ends the process with "Failed to
// setup app: " and its error on standard error. Answers an error when the shell cannot start;
// otherwise the process ends inside the loop through `exit_application`.
Result<int> run_shell(ShellBuilder builder, ShellContext context);

// The application object handed to the setup hook. It is also the host of the command layer.
class Shell : public commands::Host, public std::enable_shared_from_this<Shell> {
  public:
    struct State;

    explicit Shell(std::unique_ptr<State> state);
    ~Shell() override;

    const ShellContext& context() const;

    // The window with this label, when it exists.
    std::optional<ShellWindow> find_window(std::string_view label);

    // Ends the event loop and the process with `code`; nothing else runs after it.
    [[noreturn]] void exit_application(int code);

    // The data folder of this application (see app_data_folder).
    Result<std::filesystem::path> app_data_folder() const;

    // A copy of the default window icon, when the program carries one.
    std::optional<AppIcon> default_app_icon() const;

    // Registers the shared engine; false (and no change) when one is registered already.
    bool register_shared_state(std::shared_ptr<engine::TorrentEngine> engine);

    // commands::Host
    bool emit_to_front_end(std::string_view event, const std::string& payload_json) override;
    std::shared_ptr<engine::TorrentEngine> shared_engine() const override;
    Result<void> open_with_default_app(const std::filesystem::path& path) override;
    void show_notification(const std::string& title, const std::string& body) override;

    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

}  // namespace zarnowel::shell
