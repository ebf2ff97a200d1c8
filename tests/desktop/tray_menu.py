#!/usr/bin/python3
"""The tray icon as a desktop's status-notifier host sees it on the session bus: its title and
icon, and its four-item menu, whose items are chosen here as the host does when the user clicks
them: "Show Zarnowel" brings a hidden window back, "Pause All" and "Resume All" pause and resume
every transfer, "Quit Zarnowel" ends the program with exit code 0.

    tray_menu.py PROGRAM OUTPUT_FOLDER"""

import json
import os
import re
import sys

from desktop_fixture import Checks, Desktop, Swarm, wait_until

ITEM_PATH = "/org/ayatana/NotificationItem/com_zarnowel_app"
MENU_PATH = ITEM_PATH + "/Menu"
EXPECTED_MENU = ["Show Zarnowel", "Pause All", "Resume All", "Quit Zarnowel"]


def paused_flags(data_folder):
    try:
        with open(os.path.join(data_folder, "session_data", "session.json"),
                  encoding="utf-8") as database:
            records = json.load(database)["torrents"]
    except (OSError, ValueError, KeyError):
        return None
    return sorted(record["is_paused"] for record in records.values())


def main(program, out):
    checks = Checks()
    desktop = Desktop(out)
    try:
        swarm = Swarm(desktop)
        torrents = [swarm.make_torrent("first.bin", 64 * 1024),
                    swarm.make_torrent("second.bin", 64 * 1024)]
        home, data = desktop.prepare_home("home", {
            "close_to_tray": True, "auto_start_seeding": True, "notify_on_finished": True,
            "language": "es"})
        swarm.add_to_store(data, os.path.join(home, "Downloads"), torrents)

        process = desktop.start_program(program, home)
        window = wait_until(desktop.find_shown_window, process=process)
        checks.check("the window is shown", window is not None)
        if window is None:
            return checks.exit_code()
        owner = wait_until(lambda: desktop.bus_name_of(process.pid), process=process)
        checks.check("the program is on the session bus", owner is not None)
        if owner is None:
            return checks.exit_code()

        def item_property(name):
            return desktop.bus_call(owner, ITEM_PATH, "org.freedesktop.DBus.Properties.Get",
                                    "org.kde.StatusNotifierItem", name)

        checks.check("the icon's title is \"Zarnowel\"",
                     item_property("Title") == "(<'Zarnowel'>,)", item_property("Title"))
        icon_name = re.search(r"'([^']*)'", item_property("IconName")).group(1)
        theme_path = re.search(r"'([^']*)'", item_property("IconThemePath")).group(1)
        checks.check("the icon image is written where the host looks for it",
                     os.path.getsize(os.path.join(theme_path, icon_name + ".png")) > 0)

        layout = desktop.bus_call(owner, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0",
                                  "int32 -1", "@as []")
        items = re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", layout)
        labels = [label for _, label in items]
        checks.check("the menu has the four items in order, in English whatever the language",
                     labels == EXPECTED_MENU, labels)
        ids = {label: item_id for item_id, label in items}

        def choose(label):
            desktop.bus_call(owner, MENU_PATH, "com.canonical.dbusmenu.Event", ids[label],
                             "clicked", "<int32 0>", "0")

        if labels == EXPECTED_MENU:
            desktop.request_close(window)
            checks.check("a close request hides the window",
                         wait_until(lambda: not desktop.is_viewable(window), process=process))
            choose("Show Zarnowel")
            checks.check("\"Show Zarnowel\" shows the hidden window",
                         wait_until(lambda: desktop.is_viewable(window), process=process))

            checks.check("the transfers are running at first",
                         wait_until(lambda: paused_flags(data) == [False, False], process=process),
                         paused_flags(data))
            choose("Pause All")
            checks.check("\"Pause All\" pauses every transfer",
                         wait_until(lambda: paused_flags(data) == [True, True], process=process),
                         paused_flags(data))
            choose("Resume All")
            checks.check("\"Resume All\" resumes every transfer",
                         wait_until(lambda: paused_flags(data) == [False, False], process=process),
                         paused_flags(data))

            checks.check("the program runs until it is told to quit", process.poll() is None)
            try:
                choose("Quit Zarnowel")
            except RuntimeError:
                pass  # the program may end before its answer to the host leaves
            checks.check("\"Quit Zarnowel\" ends the program",
                         wait_until(lambda: process.poll() is not None))
            checks.check("with exit code 0", process.poll() == 0, process.poll())
    finally:
        desktop.close()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
