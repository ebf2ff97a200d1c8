#!/usr/bin/python3
"""In the real window at its default 1024 x 700, a transfer with a 200-character name leaves every
row's buttons in view: each row shows its red Delete icon inside the window, and clicking the long
row's icon opens the delete dialog. The screenshot of the window is kept.

    row_actions.py PROGRAM OUTPUT_FOLDER SCREENSHOT_FOLDER"""

import os
import re
import shutil
import subprocess
import sys

from desktop_fixture import Checks, Desktop, Swarm, wait_until

LONG_NAME = ("Very.Long.Release.Name." * 9)[:196] + ".mkv"
ROW_NAMES = [LONG_NAME, "debian-12-netinst.iso", "notes.txt"]


def capture(desktop, window, path):
    """The window's pixels as (width, height, rows of (r, g, b)), also saved as a PNG."""
    geometry = window.get_geometry()
    origin = window.translate_coords(desktop.x.screen().root, 0, 0)
    crop = "%dx%d+%d+%d" % (geometry.width, geometry.height, -origin.x, -origin.y)
    subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", path],
                   env=desktop.env, check=True, capture_output=True, timeout=30)
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                         capture_output=True, timeout=30).stdout
    # The header ends with one whitespace byte; the pixels after it may start with such bytes too.
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", ppm)
    width, height = int(header.group(1)), int(header.group(2))
    data = ppm[header.end():]
    rows = [data[y * width * 3:(y + 1) * width * 3] for y in range(height)]
    return width, height, rows


def red_pixels(width, height, rows, left):
    """Pixels in the Delete icon's red (the dark theme's error colour, dimmed with the row
    buttons' opacity) right of x = left."""
    found = []
    for y in range(height):
        row = rows[y]
        for x in range(left, width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if r > 130 and r > 2.2 * g and r > 2.2 * b:
                found.append((x, y))
    return found


def clusters_by_row(pixels, gap=6):
    """Groups red pixels into bands of nearby lines: one band per Delete icon."""
    bands = []
    for x, y in sorted(pixels, key=lambda p: p[1]):
        if bands and y - bands[-1]["bottom"] <= gap:
            band = bands[-1]
            band["bottom"] = y
            band["left"] = min(band["left"], x)
            band["right"] = max(band["right"], x)
        else:
            bands.append({"top": y, "bottom": y, "left": x, "right": x})
    return bands


def main(program, out, screenshots):
    checks = Checks()
    desktop = Desktop(out)
    try:
        swarm = Swarm(desktop)
        torrents = [swarm.make_torrent(name, 64 * 1024) for name in ROW_NAMES]
        home, data = desktop.prepare_home("home", {
            "close_to_tray": False, "auto_start_seeding": True, "notify_on_finished": True,
            "language": "en", "theme": "dark"})
        swarm.add_to_store(data, os.path.join(home, "Downloads"), torrents, paused=True)

        process = desktop.start_program(program, home)
        window = wait_until(desktop.find_shown_window, process=process)
        checks.check("the window is shown", window is not None)
        if window is None:
            return checks.exit_code()
        shot = os.path.join(out, "window.png")

        def icons():
            width, height, rows = capture(desktop, window, shot)
            bands = clusters_by_row(red_pixels(width, height, rows, width * 3 // 4))
            return (width, bands) if len(bands) == len(ROW_NAMES) else None

        found = wait_until(icons, 0.5, process)
        os.makedirs(screenshots, exist_ok=True)
        shutil.copy(shot, os.path.join(screenshots, "desktop-1024x700-long-name.png"))
        checks.check("every row shows its Delete icon in the right part of the window",
                     found is not None)
        if found is None:
            return checks.exit_code()
        width, bands = found
        checks.check("the window is 1024 px wide", width == 1024, width)
        rightmost = max(band["right"] for band in bands)
        checks.check("the Delete icons end inside the window's right edge",
                     rightmost <= width - 8, rightmost)
        lefts = sorted(band["left"] for band in bands)
        checks.check("the Delete icons stand in one column", lefts[-1] - lefts[0] <= 2, lefts)

        first = bands[0]
        x = (first["left"] + first["right"]) // 2
        y = (first["top"] + first["bottom"]) // 2
        subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                        "click", "1"], env=desktop.env, check=True, timeout=30)

        def dialog_open():
            width, height, rows = capture(desktop, window, os.path.join(out, "dialog.png"))
            # The dialog's Remove button is a large red area in the middle of the window.
            return len(red_pixels(width, height, rows, width // 4)) > 1500

        checks.check("clicking the long row's Delete icon opens the delete dialog",
                     wait_until(dialog_open, 0.5, process))
    finally:
        desktop.close()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
