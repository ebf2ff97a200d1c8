"""A small window in the top-left corner from which files can be dragged (text/uri-list). Prints
"drag ended" on its standard output when a drag has ended.

usage: /usr/bin/python3 drag_source.py FILE...
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="drag source")
window.set_default_size(100, 100)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
# Printed once a drag is over, a cancelled one's animation back included: only then can the next
# drag start.
box.connect("drag-end", lambda _w, _c: print("drag ended", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
