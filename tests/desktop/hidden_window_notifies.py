#!/usr/bin/python3
"""With closing to the tray on, a close request hides the window and the program keeps running:
its statistics task goes on ticking, so a download that a loopback seeder then completes is
announced by a "Download Finished" notification (and paused, seeding being off), and a download
that finds no peer is announced by a "No Peers Available" notification.

    hidden_window_notifies.py PROGRAM OUTPUT_FOLDER"""

import filecmp
import os
import sys
import time

from desktop_fixture import Checks, Desktop, Swarm, wait_until

FINISHED = ("Download Finished", "'{}' has finished downloading and is now seeding.")
NO_PEERS = ("No Peers Available", "'{}' has 0 connected peers. Searching for peers in swarm...")


def read_log(data_folder):
    try:
        with open(os.path.join(data_folder, "logs", "zarnowel.log"), encoding="utf-8") as log:
            return log.read()
    except FileNotFoundError:
        return ""


def main(program, out):
    checks = Checks()
    desktop = Desktop(out)
    try:
        swarm = Swarm(desktop)
        seeded = swarm.make_torrent("seeded.bin", 3 * 1024 * 1024 + 12345)
        lonely = swarm.make_torrent("lonely.bin", 256 * 1024)
        swarm.start_tracker()
        home, data = desktop.prepare_home("home", {
            "close_to_tray": True, "auto_start_seeding": False, "notify_on_finished": True,
            "language": "en"})
        downloads = os.path.join(home, "Downloads")
        swarm.add_to_store(data, downloads, [seeded, lonely])

        process = desktop.start_program(program, home)
        window = wait_until(desktop.find_shown_window, process=process)
        checks.check("the window is shown", window is not None)
        if window is None:
            return checks.exit_code()
        checks.check("the page is drawn", wait_until(desktop.page_drawn, 0.5, process))

        desktop.request_close(window)
        hidden = wait_until(lambda: not desktop.is_viewable(window), process=process)
        checks.check("the close request hides the window", hidden)
        checks.check("the program keeps running", process.poll() is None, process.poll())

        swarm.start_seeder(seeded)
        finished = (FINISHED[0], FINISHED[1].format(seeded.name))
        shown = wait_until(lambda: finished in desktop.notifications(), 0.5, process)
        checks.check("a download completed from the seeder is announced", shown,
                     desktop.notifications())
        checks.check("the download is complete and intact",
                     filecmp.cmp(seeded.payload, os.path.join(downloads, seeded.name), False))
        pause_line = ("INFO zarnowel: Auto-seeding is disabled: auto-pausing newly finished "
                      "torrent ID 0 ('{}')").format(seeded.name)
        checks.check("the finished download is paused, seeding being off",
                     wait_until(lambda: pause_line in read_log(data), process=process))

        no_peers = (NO_PEERS[0], NO_PEERS[1].format(lonely.name))
        checks.check("a download without peers is announced",
                     wait_until(lambda: no_peers in desktop.notifications(), 0.5, process),
                     desktop.notifications())

        # A notification shown twice would come with a later tick of the statistics task: three
        # seconds hold three ticks. Nothing is waited for here; this only looks for more.
        time.sleep(3)
        notes = desktop.notifications()
        checks.check("each notification is shown once",
                     notes.count(finished) == 1 and notes.count(no_peers) == 1, notes)
        checks.check("the window stays hidden", not desktop.is_viewable(window))
        checks.check("the program is still running", process.poll() is None, process.poll())
    finally:
        desktop.close()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
