#!/usr/bin/python3
"""With closing to the tray off, a close request of the window ends the program with exit code 0.

    close_exits.py PROGRAM OUTPUT_FOLDER"""

import sys
import time

from desktop_fixture import Checks, Desktop, wait_until


def main(program, out):
    checks = Checks()
    desktop = Desktop(out)
    try:
        home, _ = desktop.prepare_home("home", {
            "close_to_tray": False, "auto_start_seeding": True, "notify_on_finished": True})
        process = desktop.start_program(program, home)
        window = wait_until(desktop.find_shown_window, 60)
        checks.check("the window is shown", window is not None)
        if window is not None:
            # The page loads while the engine starts; give the start-up a moment to settle.
            time.sleep(2)
            checks.check("the program runs", process.poll() is None)
            desktop.request_close(window)
            code = wait_until(lambda: process.poll() is not None, 20)
            checks.check("the close request ends the program", code)
            checks.check("with exit code 0", process.poll() == 0, process.poll())
    finally:
        desktop.close()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
