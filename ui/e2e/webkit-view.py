"""The built page in a WebKitGTK view set up as the program sets up its own: the page served from
memory through the program's URI scheme, an ephemeral data manager, the same WebKitSettings. Driven
by JSON lines on stdin, one answer line on stdout per command:

  {"cmd": "load", "script": JS}          loads the page with JS run before the page's own scripts
  {"cmd": "resize", "width": W, "height": H}
  {"cmd": "call", "body": JS}            runs an async function body, answers its JSON result
  {"cmd": "snapshot", "path": PNG}       saves what the view shows

Arguments: the page's folder, then the renderer's conditions as JSON: GTK hinting ("hintstyle",
"hinting"), text scaling ("dpi_scale": GTK's Xft DPI over 96, as GNOME's text scaling factor
sets it) and the view's "minimum_font_size".
"""

import json
import mimetypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

SCHEME = "zarnowel"
START = "zarnowel://localhost/index.html"

dist = os.path.realpath(sys.argv[1])
conditions = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}

gtk_settings = Gtk.Settings.get_default()
gtk_settings.set_property("gtk-xft-antialias", 1)
gtk_settings.set_property("gtk-xft-hinting", conditions.get("hinting", 1))
gtk_settings.set_property("gtk-xft-hintstyle", conditions.get("hintstyle", "hintslight"))
gtk_settings.set_property("gtk-xft-rgba", "none")
gtk_settings.set_property("gtk-xft-dpi", round(96 * 1024 * conditions.get("dpi_scale", 1)))


def answer(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def serve(request):
    path = os.path.normpath(os.path.join(dist, request.get_path().lstrip("/")))
    if not path.startswith(dist + os.sep) or not os.path.isfile(path):
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "no such page", 1))
        return
    with open(path, "rb") as file:
        body = GLib.Bytes.new(file.read())
    response = WebKit2.URISchemeResponse.new(
        Gio.MemoryInputStream.new_from_bytes(body), body.get_size()
    )
    response.set_content_type(mimetypes.guess_type(path)[0] or "application/octet-stream")
    response.set_status(200, None)
    request.finish_with_response(response)


def new_view():
    data = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(data)
    context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    context.register_uri_scheme(SCHEME, serve)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure(SCHEME)
    security.register_uri_scheme_as_cors_enabled(SCHEME)
    manager = WebKit2.UserContentManager()
    view = WebKit2.WebView(web_context=context, user_content_manager=manager)
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    settings.set_enable_webgl(False)
    settings.set_enable_webaudio(False)
    settings.set_enable_media(False)
    settings.set_enable_mediasource(False)
    settings.set_enable_media_stream(False)
    settings.set_enable_webrtc(False)
    settings.set_enable_encrypted_media(False)
    settings.set_enable_html5_database(False)
    settings.set_enable_html5_local_storage(False)
    settings.set_enable_page_cache(False)
    settings.set_enable_developer_extras(False)
    if "minimum_font_size" in conditions:
        settings.set_minimum_font_size(conditions["minimum_font_size"])
    view.set_settings(settings)
    return view, manager


view, manager = new_view()
window = Gtk.Window()
window.add(view)
window.set_default_size(1280, 800)
window.show_all()

pending = {"load": False}


def on_load(_view, event):
    if event == WebKit2.LoadEvent.FINISHED and pending["load"]:
        pending["load"] = False
        answer({"ok": True, "zoom": view.get_zoom_level()})


def on_failed(_view, _event, uri, error):
    pending["load"] = False
    answer({"error": f"{uri}: {error.message}"})
    return True


view.connect("load-changed", on_load)
view.connect("load-failed", on_failed)


def when_sized(width, height):
    def check():
        if view.get_allocated_width() == width and view.get_allocated_height() == height:
            answer({"ok": True})
            return GLib.SOURCE_REMOVE
        return GLib.SOURCE_CONTINUE

    GLib.timeout_add(10, check)


def on_called(source, result):
    try:
        value = source.call_async_javascript_function_finish(result)
        answer({"ok": True, "value": json.loads(value.to_json(0) or "null")})
    except GLib.Error as error:
        answer({"error": error.message})


def on_snapshot(source, result, path):
    try:
        source.get_snapshot_finish(result).write_to_png(path)
        answer({"ok": True})
    except Exception as error:  # a GLib or cairo error: the test is told, the view goes on
        answer({"error": f"{path}: {error}"})


def run(command):
    kind = command["cmd"]
    if kind == "load":
        manager.remove_all_scripts()
        manager.add_script(
            WebKit2.UserScript.new(
                command["script"],
                WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START,
                None,
                None,
            )
        )
        pending["load"] = True
        view.load_uri(START)
    elif kind == "resize":
        view.set_size_request(command["width"], command["height"])
        window.resize(command["width"], command["height"])
        when_sized(command["width"], command["height"])
    elif kind == "call":
        view.call_async_javascript_function(
            command["body"], -1, None, None, None, None, on_called
        )
    elif kind == "snapshot":
        view.get_snapshot(
            WebKit2.SnapshotRegion.VISIBLE,
            WebKit2.SnapshotOptions.NONE,
            None,
            on_snapshot,
            command["path"],
        )
    else:
        answer({"error": f"unknown command {kind}"})


def on_input(channel, condition):
    if condition & (GLib.IO_HUP | GLib.IO_ERR):
        Gtk.main_quit()
        return GLib.SOURCE_REMOVE
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return GLib.SOURCE_REMOVE
    run(json.loads(line))
    return GLib.SOURCE_CONTINUE


stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
answer({"ok": True, "ready": True})
Gtk.main()
