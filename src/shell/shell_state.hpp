// The shell's inner state, shared by its translation units. Fields marked "main thread" are
// touched only on the event-loop thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace zarnowel::shell {

struct Shell::State {
    ShellContext context;
    std::vector<Plugin> plugins;
    SetupHook setup_hook;
    WindowEventHandler window_event_handler;
    CommandDispatcher command_dispatcher;
    PageReadyHandler page_ready_handler;

    // Main thread.
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    std::weak_ptr<Shell> self;
    // Whether the page of the current load has used the bridge yet.
    bool page_ready = false;
    // True while the web view exists; read from any thread.
    std::atomic<bool> view_alive{false};

    mutable std::mutex engine_lock;
    std::shared_ptr<engine::TorrentEngine> engine;

    std::mutex notify_lock;

    // Main thread. Tray icons stay for the life of the process.
    std::vector<std::shared_ptr<TrayIcon::Native>> trays;

    bool has_plugin(Plugin plugin) const;
};

// Runs `job` on the event-loop thread (at once when called there) and does not wait.
void run_on_main(std::function<void()> job);

// True on the event-loop thread.
bool on_main_thread();

// The bridge: installs the script message handler "zarnowel" on the web view's content manager
// and the navigation policy of the page.
void install_bridge(const ShellHandle& shell, WebKitUserContentManager* manager,
                    WebKitWebView* view);

// The asset scheme on the web view's context.
void install_asset_scheme(WebKitWebContext* context);

// Reports file drags over the web view to the page as drag events.
void install_file_drop(const ShellHandle& shell, WebKitWebView* view);

// Hands an address to the desktop's default handler.
Result<void> launch_default_for_uri(const std::string& uri);

}  // namespace zarnowel::shell
