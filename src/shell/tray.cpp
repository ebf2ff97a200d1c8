/*
 * Shows a tray icon with a menu, through a status-notifier library loaded at run time when one is
 * found, else through a GTK status icon. indicator_library resolves the library's entry points
 * once per process. With the library, the icon is written as a PNG into a runtime folder that the
 * indicator uses as its icon theme path; without it, show_status_icon turns raw button presses
 * into TrayIconEvents. Each icon's state lives in a Native that holds the settings and a weak
 * reference to the shell, and the shell state's tray list keeps it alive. Menu callbacks reach
 * that Native through MenuActivation records, which their signal connections own.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "shell/shell_state.hpp"

namespace zarnowel::shell {
namespace {

constexpr const char* ICON_NAME = "zarnowel-tray";
// Passed as the category argument of the library's create entry point.
constexpr int CATEGORY_APPLICATION_STATUS = 0;
// Passed to set_status so that the indicator becomes visible.
constexpr int STATUS_ACTIVE = 1;

// The few entry points of the status-notifier library that the tray needs.
struct IndicatorLibrary {
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
};

// F is deduced from the slot's function-pointer type, so one template binds all five entry points;
// the result is false when the symbol is absent.
template <class F>
bool bind(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

// Null when neither library can be loaded.
const IndicatorLibrary* indicator_library() {
    // A function-local static is initialised once and thread-safely, so the libraries are probed
    // only on the first call and every later call returns the same answer, null included.
    static const IndicatorLibrary* loaded = []() -> const IndicatorLibrary* {
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) {
                continue;
            }
            // One static table serves both library names; a later successful bind overwrites all
            // five slots, so no pointer from an earlier library that failed is left in a returned
            // table.
            static IndicatorLibrary functions;
            if (bind(library, "app_indicator_new", functions.create) &&
                bind(library, "app_indicator_set_status", functions.set_status) &&
                bind(library, "app_indicator_set_menu", functions.set_menu) &&
                bind(library, "app_indicator_set_icon_theme_path", functions.set_icon_theme_path) &&
                bind(library, "app_indicator_set_title", functions.set_title)) {
                return &functions;
            }
            // Only a library missing one of the five symbols is closed; a library that binds fully
            // stays loaded for the rest of the process, because its functions are called later.
            dlclose(library);
        }
        return nullptr;
    }();
    return loaded;
}

// Writes the icon where the status-notifier service can read it; answers its folder.
Result<std::filesystem::path> write_icon_file(const AppIcon& icon, const std::string& identifier) {
    // For identifier "app" the icon ends up at <runtime dir>/app/tray/zarnowel-tray.png, the file
    // the indicator finds by ICON_NAME in this folder.
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / identifier / "tray";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return Error{"cannot create " + folder.string() + ": " + ec.message()};
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Raw 8-bit RGBA with alpha, so each row holds width * 4 bytes; a 32-pixel-wide icon has a
    // 128-byte stride.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf holds its own reference to the bytes, so dropping this one leaves the pixel data
    // alive until the pixbuf is freed.
    g_bytes_unref(bytes);
    const auto file = folder / (std::string(ICON_NAME) + ".png");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        // The error may be null even when saving fails, so a fixed message stands in for it.
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return Error{"cannot write the tray icon: " + message};
    }
    return folder;
}

}  // namespace

struct TrayIcon::Native {
    std::weak_ptr<Shell> shell;
    TrayIconSettings settings;
    GObject* indicator = nullptr;
    GObject* status_icon = nullptr;
    GtkWidget* menu = nullptr;
};

namespace {

// Buttons 1 and 2 map to Left and Middle and any other number to Right. Only GDK_2BUTTON_PRESS
// counts as DoubleClick, and only a release reports Up.
TrayIconEvent click_event(const GdkEventButton* event) {
    TrayIconEvent reported;
    reported.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                     : TrayIconEvent::Kind::Click;
    reported.button = event->button == 1   ? MouseButton::Left
                      : event->button == 2 ? MouseButton::Middle
                                           : MouseButton::Right;
    reported.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    return reported;
}

// Connected to both press and release, so a plain click reaches on_icon_event twice, first as Down
// and then as Up, unless the release opens the menu.
gboolean on_status_icon_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* native = static_cast<TrayIcon::Native*>(data);
    const auto reported = click_event(event);
    // The menu opens on the release of a single right click, or of a left click when
    // menu_on_left_click is set; that release is not reported to on_icon_event.
    const bool opens_menu =
        reported.kind == TrayIconEvent::Kind::Click && reported.state == ButtonState::Up &&
        (reported.button == MouseButton::Right ||
         (reported.button == MouseButton::Left && native->settings.menu_on_left_click));
    if (opens_menu) {
        gtk_menu_popup_at_pointer(GTK_MENU(native->menu), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }
    // The shell is only weakly held; once it is gone, clicks are consumed without being reported.
    auto owner = native->shell.lock();
    if (owner && native->settings.on_icon_event) {
        native->settings.on_icon_event(owner, reported);
    }
    return TRUE;
}

void show_status_icon(TrayIcon::Native& native) {
    // GtkStatusIcon is deprecated in GTK 3, so the deprecation warnings are silenced around its
    // use.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto& icon = native.settings.icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    GtkStatusIcon* status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(status_icon, native.settings.tooltip.c_str());
    // The Native's address is the handler's user data; it stays valid because build_tray_icon
    // keeps the Native in the shell state's tray list.
    g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_status_icon_button), &native);
    g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_status_icon_button),
                     &native);
    gtk_status_icon_set_visible(status_icon, TRUE);
    native.status_icon = G_OBJECT(status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

// One record per menu item, created on the heap for its "activate" handler and deleted by that
// connection's destroy notifier, so the handler knows which item id to report.
struct MenuActivation {
    TrayIcon::Native* native;
    std::string id;
};

bool TrayIcon::shown() const {
    // A tray counts as shown when either path created its object; a handle without a Native is not
    // shown.
    return native_ && (native_->indicator != nullptr || native_->status_icon != nullptr);
}

Result<TrayMenuItem> new_tray_menu_item(std::string id, std::string text) {
    if (id.empty()) {
        return Error{"a tray menu item needs an id"};
    }
    return TrayMenuItem{std::move(id), std::move(text)};
}

Result<TrayMenu> new_tray_menu(std::vector<TrayMenuItem> items) {
    // The set records each id seen, and insert returning false marks the first repeated id, which
    // is named in the error; an empty item list is accepted.
    std::set<std::string> ids;
    for (const auto& item : items) {
        if (!ids.insert(item.id).second) {
            return Error{"duplicate tray menu item id " + item.id};
        }
    }
    return TrayMenu{std::move(items)};
}

Result<TrayIcon> build_tray_icon(const ShellHandle& shell, TrayIconSettings settings) {
    auto native = std::make_shared<TrayIcon::Native>();
    native->shell = shell;
    native->settings = std::move(settings);

    native->menu = gtk_menu_new();
    // Sinks the menu's floating reference, so the Native holds a real reference and the menu is
    // not destroyed with a widget parent.
    g_object_ref_sink(native->menu);
    for (const auto& item : native->settings.menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* activation = static_cast<MenuActivation*>(data);
                auto owner = activation->native->shell.lock();
                if (owner && activation->native->settings.on_menu_event) {
                    activation->native->settings.on_menu_event(owner, activation->id);
                }
            }),
            new MenuActivation{native.get(), item.id},
            [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
            GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(native->menu), widget);
    }
    gtk_widget_show_all(native->menu);

    const auto& icon = native->settings.icon;
    // The pixel buffer must hold exactly width * height * 4 bytes, computed in size_t; a 32 by 32
    // icon needs 4096 bytes.
    if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return Error{"the tray icon image is not an RGBA image"};
    }
    // The library path writes the icon file first; its error is passed on and no indicator is
    // created.
    if (const auto* library = indicator_library()) {
        auto folder = write_icon_file(native->settings.icon, shell->context().identifier);
        if (!folder.ok()) {
            return Error{folder.error()};
        }
        native->indicator = G_OBJECT(library->create(shell->context().identifier.c_str(), ICON_NAME,
                                                     CATEGORY_APPLICATION_STATUS));
        library->set_icon_theme_path(native->indicator, folder.value().c_str());
        library->set_title(native->indicator, native->settings.tooltip.c_str());
        library->set_menu(native->indicator, GTK_MENU(native->menu));
        library->set_status(native->indicator, STATUS_ACTIVE);
    } else {
        show_status_icon(*native);
    }

    // Storing the Native in the shell state keeps the icon and its callbacks alive even when the
    // caller drops the returned handle.
    shell->state().trays.push_back(native);
    return TrayIcon(native);
}

}  // namespace zarnowel::shell
