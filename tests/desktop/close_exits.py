#!/usr/bin/python3
"""With closing to the tray off, a close request of the window ends the program with exit code 0,
also while many magnet previews wait for metadata that nobody serves.

    close_exits.py PROGRAM OUTPUT_FOLDER"""

import http.server
import os
import subprocess
import sys
import threading

from desktop_fixture import Checks, Desktop, wait_until

PREVIEWS = 64


class SilentSwarm(http.server.ThreadingHTTPServer):
    """A tracker on loopback that knows no peers; it records the torrents announced to it."""

    def __init__(self):
        self.announced = set()
        self.lock = threading.Lock()
        swarm = self

        class Announce(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = self.path.partition("?")[2]
                for pair in query.split("&"):
                    if pair.startswith("info_hash="):
                        with swarm.lock:
                            swarm.announced.add(pair)
                body = b"d8:intervali1800e5:peers0:e"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Announce)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.announced)

    def magnet(self, n):
        return "magnet:?xt=urn:btih:%040x&tr=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Fannounce" % (
            n + 1, self.server_address[1])


def request_previews(desktop, window, swarm):
    """Opens the add dialog and leaves its source field once per magnet link: each time the page
    asks for a preview, which waits for metadata as long as it takes."""
    def xdotool(*args):
        subprocess.run(["xdotool", *args], env=desktop.env, check=True)

    xdotool("windowfocus", "--sync", str(window.id))
    page = desktop.screenshot(os.path.join(desktop.out, "page.png"))
    xdotool("key", "Tab", "Return")  # the header's add button comes first
    # The dialog has its source field focused by the time it is drawn.
    wait_until(lambda: desktop.drawn_over(page, os.path.join(desktop.out, "dialog.png")), 0.3)
    for n in range(PREVIEWS):
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "1", swarm.magnet(n))
        xdotool("key", "Tab", "shift+Tab")


def main(program, out):
    checks = Checks()
    desktop = Desktop(out)
    swarm = SilentSwarm()
    try:
        home, _ = desktop.prepare_home("home", {
            "close_to_tray": False, "auto_start_seeding": True, "notify_on_finished": True})
        process = desktop.start_program(program, home)
        window = wait_until(desktop.find_shown_window, process=process)
        checks.check("the window is shown", window is not None)
        if window is not None:
            # The page loads while the engine starts.
            checks.check("the page is drawn", wait_until(desktop.page_drawn, 0.5, process))
            checks.check("the program runs", process.poll() is None)
            request_previews(desktop, window, swarm)
            joined = wait_until(lambda: swarm.count() >= PREVIEWS, process=process)
            checks.check("every preview waits in the swarm", joined, swarm.count())
            desktop.request_close(window)
            wait_until(lambda: process.poll() is not None)
            checks.check("the close request ends the program with exit code 0",
                         process.poll() == 0, process.poll())
    finally:
        swarm.shutdown()
        desktop.close()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
