// File drags over the web view are reported to the page as "drag-enter", "drag-over",
// "drag-drop" and "drag-leave" events with the files' paths. The web view never sees such drags
// itself, so a dropped file can never replace the page. Other drags go to the web view as usual.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_state.hpp"

namespace zarnowel::shell {
namespace {

using nlohmann::json;

// The target that marks a drag as carrying files; it is both the test in carries_files and the
// format requested from the source.
constexpr const char* URI_LIST = "text/uri-list";

// Shared by the four handlers through the signal user data; entered means drag-enter was emitted,
// dropping means a drop waits for its data, and pending_leave holds the id of a queued
// report_leave, or 0.
struct DropState {
    std::weak_ptr<Shell> shell;
    // A file drag is over the view and "drag-enter" has been (or is about to be) reported.
    bool active = false;
    bool entered = false;
    bool dropping = false;
    int x = 0;
    int y = 0;
    guint pending_leave = 0;
};

// Drags whose targets lack the URI list fail this test, so each handler passes them to the web
// view.
bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string(URI_LIST);
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list) {
            return true;
        }
    }
    return false;
}

json position(const DropState& state) {
    return json{{"x", state.x}, {"y", state.y}};
}

// Nothing is sent once the shell is gone. Paths that are not valid UTF-8 would make dump throw, so
// the replace handler substitutes U+FFFD.
void emit(DropState& state, const char* event, const json& payload) {
    if (auto shell = state.shell.lock()) {
        shell->emit_to_front_end(event,
                                 payload.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// URIs that g_filename_from_uri rejects, such as those of other schemes, are skipped, so the array
// can be shorter than the drop or empty; a null URI list also gives an empty array.
json paths_of(GtkSelectionData* data) {
    json paths = json::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
        gchar* filename = g_filename_from_uri(*uri, nullptr, nullptr);
        if (filename != nullptr) {
            paths.push_back(filename);
            g_free(filename);
        }
    }
    g_strfreev(uris);
    return paths;
}

void cancel_pending_leave(DropState& state) {
    if (state.pending_leave != 0) {
        g_source_remove(state.pending_leave);
        state.pending_leave = 0;
    }
}

// The answer arrives later in on_data_received.
void request_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(URI_LIST), time);
}

// The first motion only marks the drag active and asks for the paths, since drag-enter carries
// them; later motions report drag-over once drag-enter has gone out. A motion cancels a queued
// leave, so leaving and returning within one loop turn reports nothing.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer data) {
    if (!carries_files(context)) {
        return FALSE;
    }
    auto& state = *static_cast<DropState*>(data);
    cancel_pending_leave(state);
    state.x = x;
    state.y = y;
    if (!state.active) {
        state.active = true;
        state.entered = false;
        request_paths(widget, context, time);
    } else if (state.entered) {
        emit(state, "drag-over", json{{"position", position(state)}});
    }
    // Accepting a copy and stopping the emission keep the web view's own drag handling out of it.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

// GTK reports a leave also right before a drop; the leave is therefore reported only when no
// drop follows in the same turn of the loop.
gboolean report_leave(gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    state.pending_leave = 0;
    if (state.entered) {
        emit(state, "drag-leave", nullptr);
    }
    state.active = false;
    state.entered = false;
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    // The leave is deferred to an idle callback so that a drop delivered right after it can cancel
    // it.
    if (!state.active || !carries_files(context)) {
        return;
    }
    cancel_pending_leave(state);
    state.pending_leave = g_idle_add(report_leave, &state);
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

// The drop is reported only once the requested paths arrive.
gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                 gpointer data) {
    if (!carries_files(context)) {
        return FALSE;
    }
    auto& state = *static_cast<DropState*>(data);
    cancel_pending_leave(state);
    state.x = x;
    state.y = y;
    state.dropping = true;
    request_paths(widget, context, time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                      GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto& state = *static_cast<DropState*>(data);
    // Data not requested by an active drag or a drop is left to the web view.
    if (!state.active && !state.dropping) {
        return;
    }
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json paths = paths_of(selection);
    // A drop finishes the drag as successful and resets all flags; otherwise only the first answer
    // emits drag-enter.
    if (state.dropping) {
        emit(state, "drag-drop", json{{"paths", paths}, {"position", position(state)}});
        gtk_drag_finish(context, TRUE, FALSE, time);
        state.dropping = false;
        state.active = false;
        state.entered = false;
        return;
    }
    if (!state.entered) {
        state.entered = true;
        emit(state, "drag-enter", json{{"paths", paths}, {"position", position(state)}});
    }
}

}  // namespace

void install_file_drop(const ShellHandle& shell, WebKitWebView* view) {
    auto* state = new DropState{};
    state->shell = shell;
    GtkWidget* widget = GTK_WIDGET(view);
    // Kept for the life of the view.
    g_object_set_data_full(G_OBJECT(view), "zarnowel-file-drop", state, [](gpointer data) {
        auto* dropped = static_cast<DropState*>(data);
        cancel_pending_leave(*dropped);
        delete dropped;
    });
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data_received), state);
}

}  // namespace zarnowel::shell
