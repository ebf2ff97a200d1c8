/*
 * Starts the program. run configures the shell builder with its plugins, setup hook, window,
 * command and page-ready handlers. It builds the shell context on a separate large-stack thread
 * and hands both to run_shell, whose value becomes the exit code. setup_app, called as the setup
 * hook, chooses the data folder, starts logging, creates and registers the engine, builds the tray
 * and starts the statistics monitor. Unrecoverable failures go through fatal, which ends the
 * process with std::_Exit, so no destructors or atexit handlers run.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/stats_monitor.hpp"
#include "commands/window_control.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/tasks.hpp"
#include "shell/app_control.hpp"
#include "shell/tray.hpp"

namespace zarnowel {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
constexpr int CONTEXT_FAILURE_EXIT = 101;
constexpr const char* FALLBACK_DATA_FOLDER = "./zarnowel_data";

// Writes `text` to standard error and ends the process with a failure status.
[[noreturn]] void fatal(const std::string& text) {
    // The newline is appended so the message goes out in a single fputs. fflush(nullptr) flushes
    // every C stream, because std::_Exit does not.
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// This runs on the new thread and fills the optional that lives in the caller's frame. That is
// sound because the caller joins the thread before reading it. An exception ends the process here,
// so a normal return always leaves the optional engaged.
void* build_context(void* slot) {
    try {
        static_cast<std::optional<shell::ShellContext>*>(slot)->emplace(
            shell::build_shell_context());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The generated shell context failed during creation: %s\n",
                     error.what());
        std::fflush(nullptr);
        std::_Exit(CONTEXT_FAILURE_EXIT);
    }
    return nullptr;
}

// The shell context is built on a thread of its own with a generous stack.
shell::ShellContext build_context_on_thread() {
    std::optional<shell::ShellContext> context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    pthread_t thread;
    // POSIX lets the attributes be destroyed once the thread is created; the new thread keeps its
    // stack size.
    const int status = pthread_create(&thread, &attributes, build_context, &context);
    pthread_attr_destroy(&attributes);
    // pthread_create reports failure through its return value rather than errno, which is why
    // strerror takes status.
    if (status != 0) {
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(status));
    }
    // Joining first makes the write on the other thread visible here before the optional is
    // dereferenced.
    pthread_join(thread, nullptr);
    return std::move(*context);
}

// The tray icon with its four-item menu; the image is the default window icon.
Result<void> build_tray(const shell::ShellHandle& app) {
    std::vector<shell::TrayMenuItem> items;
    // The first menu item that fails aborts tray building and returns that item's error, so no
    // partial menu is shown.
    for (const auto& entry : commands::TRAY_MENU) {
        auto item = shell::new_tray_menu_item(std::string(entry.id), std::string(entry.text));
        if (!item.ok()) {
            return Error{item.error()};
        }
        items.push_back(std::move(item.value()));
    }
    auto menu = shell::new_tray_menu(std::move(items));
    if (!menu.ok()) {
        return Error{menu.error()};
    }
    auto icon = app->default_app_icon();
    // A missing icon ends the process, unlike the other tray failures, which go back to the shell
    // as an Error.
    if (!icon) {
        fatal("The program carries no default window icon for the tray");
    }
    shell::TrayIconSettings settings;
    settings.icon = std::move(*icon);
    settings.tooltip = std::string(commands::TRAY_TOOLTIP);
    settings.menu = std::move(menu.value());
    settings.menu_on_left_click = false;
    settings.on_menu_event = shell::handle_tray_menu_event;
    settings.on_icon_event = shell::handle_tray_icon_event;
    auto tray = shell::build_tray_icon(app, std::move(settings));
    if (!tray.ok()) {
        return Error{tray.error()};
    }
    return {};
}

// The page reads the statistics once as it starts and then follows the statistics events; the
// first event is sent as soon as the page listens rather than at the task's next tick.
void send_stats_now(const shell::ShellHandle& app) {
    // Converting to the Host pointer and capturing it by value keeps the host alive for as long as
    // the task runs.
    std::shared_ptr<commands::Host> host = app;
    runtime::spawn_task([host] {
        // If engine_access yields nothing, no event is emitted; the emit result is ignored.
        if (auto engine = commands::engine_access(host->shared_engine())) {
            (void)host->emit_to_front_end(commands::STATS_EVENT,
                                          models::to_json(engine->get_global_stats()));
        }
    });
}

}  // namespace

Result<void> setup_app(const shell::ShellHandle& app) {
    auto resolved = app->app_data_folder();
    // An unresolved folder falls back to a path relative to the process's working directory.
    const std::filesystem::path data_folder =
        resolved.ok() ? resolved.value() : std::filesystem::path(FALLBACK_DATA_FOLDER);

    // Logging starts before the engine, so messages logged while the engine is created reach the
    // log sinks.
    logging::init_logging(data_folder);

    auto created = engine::TorrentEngine::create(data_folder);
    if (!created.ok()) {
        // Engine creation failure is fatal here, while a tray failure is returned to the shell.
        fatal("Failed to initialize engine: " + logging::quoted(std::string_view(created.error())));
    }
    std::shared_ptr<engine::TorrentEngine> engine = std::move(created.value());

    (void)app->register_shared_state(engine);

    // On a tray failure the engine stays registered, and the statistics monitor is not started.
    auto built = build_tray(app);
    if (!built.ok()) {
        return built;
    }

    auto collections = commands::StatsCollections::make_empty();
    std::shared_ptr<commands::Host> host = app;
    // The monitor starts with empty collections and shares the engine and host passed here.
    commands::stats_monitor(host, engine, collections);

    return {};
}

int run() {
    auto builder = shell::new_shell_builder();
    builder.add_shell_plugin(shell::opener_plugin())
        .add_shell_plugin(shell::dialog_plugin())
        .add_shell_plugin(shell::notification_plugin());
    builder.set_setup_hook(setup_app)
        .set_window_event_handler(shell::handle_window_event)
        .set_command_dispatcher(commands::dispatch_command)
        .set_page_ready_handler(send_stats_now);

    // The context is built on its own thread while this thread waits, before run_shell takes both
    // builder and context.
    auto context = build_context_on_thread();

    auto result = shell::run_shell(std::move(builder), std::move(context));
    if (!result.ok()) {
        fatal("error while running the application: " + result.error());
    }
    return result.value();
}

}  // namespace zarnowel
