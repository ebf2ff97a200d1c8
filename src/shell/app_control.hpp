// The tray and close-request handlers as the shell calls them: they hand the shell's application
// and window to the decisions in commands/window_control.
#pragma once

#include <string>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace zarnowel::shell {

// For every event of every window; acts only on close requests.
void handle_window_event(const ShellWindow& window, WindowEvent& event);

void handle_tray_menu_event(const ShellHandle& shell, const std::string& item_id);

void handle_tray_icon_event(const ShellHandle& shell, const TrayIconEvent& event);

}  // namespace zarnowel::shell
