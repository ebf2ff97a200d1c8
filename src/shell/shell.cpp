/*
 * Runs the GTK and WebKit side of the program: run_shell turns the builder and context into a
 * shared Shell, builds the one window and its web view, queues the setup hook and enters gtk_main.
 * Window and view work is routed to the event loop's thread, through run_on_main, or through
 * ask_main when the caller needs an answer. Window signals feed the optional window event handler,
 * and destroying the window ends the process. Shell also serves the command layer as its host:
 * events to the page, the shared engine slot, the opener and notifications.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <libnotify/notify.h>
#include <nlohmann/json.hpp>

#include "assets/embedded_assets.hpp"
#include "shell/shell_state.hpp"

namespace zarnowel::shell {
namespace {

constexpr std::string_view WINDOW_GONE = "window not found";

// Writes the message, flushes every stdio stream and ends with status 1 without running
// destructors or atexit handlers.
[[noreturn]] void fatal(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Wraps the RGBA bytes as a pixbuf with alpha, 8 bits per channel and 4 bytes per pixel in each
// row: a 32 by 32 icon has a rowstride of 128 and needs 4096 bytes. The pixbuf holds its own
// reference to the bytes, so the local one is released, and the caller owns the returned pixbuf.
GdkPixbuf* icon_pixbuf(const AppIcon& icon) {
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Runs `query` on the event-loop thread and waits for its answer.
template <class T>
T ask_main(std::function<T()> query) {
    // On the loop thread the query runs directly, because queuing it and then waiting would block
    // the very thread that has to run it.
    if (on_main_thread()) {
        return query();
    }
    // The promise is shared so that both the queued lambda, which runs later, and this waiting
    // thread reach it.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    run_on_main([promise, query = std::move(query)] { promise->set_value(query()); });
    return answer.get();
}

// Success means only that the action was queued. The window is checked on the loop thread first
// and checked again when the action runs, because it can be destroyed in between.
Result<void> act_on_window(const std::weak_ptr<Shell>& weak, void (*action)(GtkWidget*)) {
    auto shell = weak.lock();
    if (!shell) {
        return Error{std::string(WINDOW_GONE)};
    }
    bool alive = ask_main<bool>([shell] { return shell->state().window != nullptr; });
    if (!alive) {
        return Error{std::string(WINDOW_GONE)};
    }
    run_on_main([shell, action] {
        if (auto* window = shell->state().window) {
            action(window);
        }
    });
    return {};
}

// Builds a ShellWindow for the main window's label on each event. Without a handler the event is
// dropped, so a close request goes ahead.
void dispatch_window_event(Shell& shell, WindowEvent& event) {
    auto& state = shell.state();
    if (state.window_event_handler) {
        ShellWindow window(state.self, state.context.window.label);
        state.window_event_handler(window, event);
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    dispatch_window_event(shell, event);
    // TRUE stops GTK from destroying the window; FALSE lets the destroy signal follow, which ends
    // the process.
    return event.vetoed() ? TRUE : FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    WindowEvent event(focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    dispatch_window_event(shell, event);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
}

// Clears the window, the view and the view_alive flag, then ends the process with code 0; nothing
// runs after exit_application.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.state().window = nullptr;
    shell.state().web_view = nullptr;
    shell.state().view_alive = false;
    shell.exit_application(0);
}

// An idle callback queued by run_shell, so it runs once the loop is turning, and G_SOURCE_REMOVE
// limits it to one call. A failing hook ends the process through fatal.
gboolean on_setup(gpointer data) {
    auto* shell = static_cast<ShellHandle*>(data);
    auto& state = (*shell)->state();
    if (state.setup_hook) {
        auto result = state.setup_hook(*shell);
        if (!result) {
            fatal("Failed to setup app: " + result.error());
        }
    }
    return G_SOURCE_REMOVE;
}

void create_main_window(const ShellHandle& shell) {
    auto& state = shell->state();
    const auto& config = state.context.window;

    // The view keeps its own references to the web context and the content manager, so the local
    // ones are dropped; manager stays valid for install_bridge through the view's reference.
    WebKitWebContext* web_context = webkit_web_context_new();
    install_asset_scheme(web_context);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", manager, nullptr));
    g_object_unref(web_context);
    g_object_unref(manager);
    install_bridge(shell, manager, view);
    if (config.file_drop) {
        install_file_drop(shell, view);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    // The same minimum is set as a window hint and as the view's size request, so both the window
    // manager and GTK layout keep the view at least that large.
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
    if (config.centered) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(window));
    }
    if (state.context.default_icon) {
        GdkPixbuf* pixbuf = icon_pixbuf(*state.context.default_icon);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // The raw Shell pointer stays valid because run_shell keeps a ShellHandle alive until the
    // process ends.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), shell.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), shell.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), shell.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), shell.get());

    // The state is filled in before the page loads and the window is shown, so the bridge and the
    // handlers can find the window and the view.
    state.window = window;
    state.web_view = view;
    state.view_alive = true;

    webkit_web_view_load_uri(view, config.start_url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// Asks the notification server for its capabilities on each call and frees the list; the answer is
// true when one of them is body-markup.
bool server_reads_body_markup() {
    GList* capabilities = notify_get_server_caps();
    bool markup = false;
    for (GList* item = capabilities; item != nullptr; item = item->next) {
        markup = markup || std::string_view(static_cast<const char*>(item->data)) == "body-markup";
    }
    g_list_free_full(capabilities, g_free);
    return markup;
}

}  // namespace

// True only while the calling thread holds the default main context, as the thread running
// gtk_main does.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// The job is moved to the heap because the GLib callback takes a single pointer; the destroy
// notify frees it after it has run. Called on the loop thread, GLib runs the job at once;
// otherwise it is queued at default priority.
void run_on_main(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<void> launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        // A fixed message is used when GLib fails without filling in an error.
        std::string message = error != nullptr ? error->message : "no handler could be started";
        g_clear_error(&error);
        return Error{message};
    }
    return {};
}

ShellContext build_shell_context() {
    ShellContext context;
    context.product_name = PRODUCT_NAME;
    context.version = APP_VERSION;
    context.identifier = APP_IDENTIFIER;
    // Fields in WindowConfig order: label, title, start URL, default size 1024 by 700, minimum 800
    // by 540, centered, not fullscreen, file drops on.
    context.window = WindowConfig{std::string(MAIN_WINDOW_LABEL),
                                  std::string(PRODUCT_NAME),
                                  std::string(START_URL),
                                  1024,
                                  700,
                                  800,
                                  540,
                                  true,
                                  false,
                                  true};
    const auto pixels = assets::embedded_icon();
    // The icon is kept only when its byte count matches: a 64 by 64 image needs 64 * 64 * 4 =
    // 16384 bytes. The width is widened to size_t before multiplying.
    if (pixels.width > 0 && pixels.height > 0 &&
        pixels.rgba.size() == std::size_t{pixels.width} * pixels.height * 4) {
        context.default_icon =
            AppIcon{pixels.width, pixels.height, {pixels.rgba.begin(), pixels.rgba.end()}};
    }
    // Only the main window may use the bridge, and the opener accepts just these four schemes.
    context.permissions.bridge_windows = {std::string(MAIN_WINDOW_LABEL)};
    context.permissions.opener_schemes = {"mailto", "tel", "http", "https"};
    return context;
}

// A relative XDG_DATA_HOME is ignored. With it unset and HOME set to /home/u, the result is
// /home/u/.local/share/com.zarnowel.app; with neither usable the call fails.
Result<std::filesystem::path> app_data_folder(std::string_view identifier) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
        return std::filesystem::path(data_home) / identifier;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && std::filesystem::path(home).is_absolute()) {
        return std::filesystem::path(home) / ".local" / "share" / identifier;
    }
    return Error{"no per-user data folder: neither XDG_DATA_HOME nor HOME is an absolute path"};
}

ShellWindow::ShellWindow(std::weak_ptr<Shell> shell, std::string label)
    : shell_(std::move(shell)), label_(std::move(label)) {}

Result<void> ShellWindow::show_window() const {
    return act_on_window(shell_, [](GtkWidget* window) { gtk_widget_show(window); });
}

Result<void> ShellWindow::hide_window() const {
    return act_on_window(shell_, [](GtkWidget* window) { gtk_widget_hide(window); });
}

Result<void> ShellWindow::focus_window() const {
    return act_on_window(shell_, [](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
}

// Unlike the other operations this waits for the answer, reading visibility on the loop thread and
// encoding it as an int.
Result<bool> ShellWindow::window_visible() const {
    auto shell = shell_.lock();
    if (!shell) {
        return Error{std::string(WINDOW_GONE)};
    }
    // -1: no window; otherwise 0 or 1.
    int visible = ask_main<int>([shell] {
        auto* window = shell->state().window;
        return window == nullptr ? -1 : (gtk_widget_get_visible(window) ? 1 : 0);
    });
    if (visible < 0) {
        return Error{std::string(WINDOW_GONE)};
    }
    return visible == 1;
}

// A linear search, so adding a plug-in twice changes nothing.
bool Shell::State::has_plugin(Plugin plugin) const {
    return std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
}

ShellBuilder& ShellBuilder::add_shell_plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
}

ShellBuilder& ShellBuilder::set_setup_hook(SetupHook hook) {
    setup_hook_ = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::set_window_event_handler(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::set_command_dispatcher(CommandDispatcher dispatcher) {
    command_dispatcher_ = std::move(dispatcher);
    return *this;
}

ShellBuilder new_shell_builder() {
    return ShellBuilder{};
}

Result<int> run_shell(ShellBuilder builder, ShellContext context) {
    // Fails here, before any state exists, when GTK cannot open a display.
    if (!gtk_init_check(nullptr, nullptr)) {
        return Error{"cannot open the display"};
    }
    auto state = std::make_unique<Shell::State>();
    state->context = std::move(context);
    state->plugins = std::move(builder.plugins_);
    state->setup_hook = std::move(builder.setup_hook_);
    state->window_event_handler = std::move(builder.window_event_handler_);
    state->command_dispatcher = std::move(builder.command_dispatcher_);
    auto shell = std::make_shared<Shell>(std::move(state));
    // self is a weak reference, used to create ShellWindow objects for handlers without keeping
    // the Shell alive through them.
    shell->state().self = shell;
    g_set_application_name(shell->context().product_name.c_str());
    g_set_prgname(shell->context().identifier.c_str());

    // libnotify is initialised only with the notification plug-in; show_notification checks the
    // same plug-in first, so it never reaches libnotify uninitialised.
    if (shell->state().has_plugin(Plugin::Notification)) {
        notify_init(shell->context().product_name.c_str());
    }
    create_main_window(shell);

    // The handle lives for the rest of the process: the loop never returns by itself.
    auto* handle = new ShellHandle(shell);
    // on_setup therefore runs from an idle turn of gtk_main, after the window has been created.
    g_idle_add(on_setup, handle);
    gtk_main();
    return 0;
}

Shell::Shell(std::unique_ptr<State> state) : state_(std::move(state)) {}

Shell::~Shell() = default;

const ShellContext& Shell::context() const {
    return state_->context;
}

std::optional<ShellWindow> Shell::find_window(std::string_view label) {
    // Only the configured main window's label matches; any other label, or a destroyed window,
    // gives nullopt.
    if (label != state_->context.window.label) {
        return std::nullopt;
    }
    auto self = state_->self;
    bool alive = ask_main<bool>([this] { return state_->window != nullptr; });
    if (!alive) {
        return std::nullopt;
    }
    return ShellWindow(self, std::string(label));
}

// Flushes stdio first because _Exit skips atexit handlers, destructors and the usual stream flush.
void Shell::exit_application(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

Result<std::filesystem::path> Shell::app_data_folder() const {
    return shell::app_data_folder(state_->context.identifier);
}

std::optional<AppIcon> Shell::default_app_icon() const {
    return state_->context.default_icon;
}

bool Shell::register_shared_state(std::shared_ptr<engine::TorrentEngine> engine) {
    // The lock makes exactly one registration win when several threads register at once.
    std::lock_guard lock(state_->engine_lock);
    if (state_->engine) {
        return false;
    }
    state_->engine = std::move(engine);
    return true;
}

std::shared_ptr<engine::TorrentEngine> Shell::shared_engine() const {
    std::lock_guard lock(state_->engine_lock);
    return state_->engine;
}

bool Shell::emit_to_front_end(std::string_view event, const std::string& payload_json) {
    // After the window is destroyed nothing is sent and the answer is false; true means only that
    // the script was queued.
    if (!state_->view_alive) {
        return false;
    }
    using nlohmann::json;
    const auto replace = json::error_handler_t::replace;
    // The event name and the payload are each encoded as JSON string literals, so quotes or
    // newlines in them cannot break the script, and invalid UTF-8 becomes U+FFFD. The event
    // drag-leave with payload null yields __zarnowelEvent("drag-leave", "null"). The typeof guard
    // skips pages that have not defined the function.
    std::string script =
        "if (typeof window.__zarnowelEvent === 'function') "
        "window.__zarnowelEvent(" +
        json(std::string(event)).dump(-1, ' ', false, replace) + ", " +
        json(payload_json).dump(-1, ' ', false, replace) + ");";
    // The job holds a shared reference so the Shell outlives it, and it rereads web_view when it
    // runs.
    auto self = shared_from_this();
    run_on_main([self, script = std::move(script)] {
        if (auto* view = self->state().web_view) {
            webkit_web_view_evaluate_javascript(view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
    return true;
}

Result<void> Shell::open_with_default_app(const std::filesystem::path& path) {
    if (!state_->has_plugin(Plugin::Opener)) {
        return Error{"the opener plug-in is not enabled"};
    }
    std::error_code ec;
    // Fails when the path's status cannot be read. g_filename_to_uri needs an absolute path, so
    // the path is made absolute first.
    if (const auto status = std::filesystem::status(path, ec); ec) {
        return Error{ec.message()};
    }
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return Error{ec.message()};
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string message = error != nullptr ? error->message : "invalid path";
        g_clear_error(&error);
        return Error{message};
    }
    std::string text(uri);
    g_free(uri);
    return launch_default_for_uri(text);
}

void Shell::show_notification(const std::string& title, const std::string& body) {
    if (!state_->has_plugin(Plugin::Notification)) {
        return;
    }
    // Serialises notifications sent from different threads.
    std::lock_guard lock(state_->notify_lock);
    // Servers that read markup in the body would otherwise swallow "<" and "&" of the text.
    std::string shown_body = body;
    // For example, the body a < b & c is sent as a &lt; b &amp; c.
    if (server_reads_body_markup()) {
        char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        shown_body = escaped;
        g_free(escaped);
    }
    NotifyNotification* note = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
    if (state_->context.default_icon) {
        GdkPixbuf* pixbuf = icon_pixbuf(*state_->context.default_icon);
        notify_notification_set_image_from_pixbuf(note, pixbuf);
        g_object_unref(pixbuf);
    }
    GError* error = nullptr;
    // A failure to show is dropped; the caller learns nothing of it.
    notify_notification_show(note, &error);
    g_clear_error(&error);
    g_object_unref(note);
}

}  // namespace zarnowel::shell
