// The tray icon with its menu. The icon is shown through the desktop's status-notifier service
// (libayatana-appindicator3, else libappindicator3, loaded at run time); that service opens the
// menu on a click itself and reports no clicks. Without either library the icon is a GTK status
// icon in the desktop's system tray, which reports every click to `on_icon_event` and opens the
// menu on a right click. A desktop without any tray shows no icon, which is not an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace zarnowel::shell {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayMenu {
    std::vector<TrayMenuItem> items;
};

// An enabled item without accelerator. The id must not be empty.
Result<TrayMenuItem> new_tray_menu_item(std::string id, std::string text);

// The items in this order, no separators. Ids must be unique.
Result<TrayMenu> new_tray_menu(std::vector<TrayMenuItem> items);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayIconSettings {
    AppIcon icon;
    std::string tooltip;
    TrayMenu menu;
    // When on, a left click opens the menu instead of being reported to `on_icon_event`.
    bool menu_on_left_click = false;
    // Both are called on the event-loop thread.
    std::function<void(const ShellHandle&, const std::string& item_id)> on_menu_event;
    std::function<void(const ShellHandle&, const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
  public:
    struct Native;
    explicit TrayIcon(std::shared_ptr<Native> native) : native_(std::move(native)) {}
    // False when the desktop offers no tray.
    bool shown() const;

  private:
    std::shared_ptr<Native> native_;
};

// Builds and shows the icon; call on the event-loop thread. The tray lives for the rest of the
// process whether or not the handle is kept.
Result<TrayIcon> build_tray_icon(const ShellHandle& shell, TrayIconSettings settings);

}  // namespace zarnowel::shell
