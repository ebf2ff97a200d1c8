#!/usr/bin/python3
"""CPU time of the idle program per minute, with 0 and with N paused transfers in its store.

Starts the program under a private Xvfb display and session bus (or, with --test-host, the HTTP
test host without a window), waits for start-up to settle, then reads the processes' user and
system time from /proc over one minute. Reports the program's own process and, for the window,
the web view's helper processes. Run inside a network namespace:

    scripts/in-netns bench/idle_cpu.py build/zarnowel [--transfers 0,100] [--seconds 60]
    scripts/in-netns bench/idle_cpu.py build/zarnowel-test-host --test-host"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))

from desktop_fixture import Desktop, Swarm, free_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if parent == pid:
            children.append(int(entry))
            children.extend(descendants(int(entry)))
    return children


def process_name(pid):
    with open("/proc/%d/comm" % pid, encoding="ascii") as comm:
        return comm.read().strip()


def measure(program, transfers, seconds, settle, test_host):
    desktop = Desktop(os.path.join("/tmp", "zarnowel-idle-cpu-%d" % transfers))
    try:
        swarm = Swarm(desktop)
        torrents = [swarm.make_torrent("idle-%03d.bin" % i, 16 * 1024) for i in range(transfers)]
        home, data = desktop.prepare_home("home", {
            "close_to_tray": True, "auto_start_seeding": True, "notify_on_finished": True})
        swarm.add_to_store(data, os.path.join(home, "Downloads"), torrents, paused=True)
        if test_host:
            process = desktop.spawn([program, "--data-dir", data, "--http-port",
                                     str(free_port())], "test-host")
        else:
            process = desktop.start_program(program, home)
        time.sleep(settle)
        if process.poll() is not None:
            raise RuntimeError("the program ended during start-up")
        watched = [process.pid] + descendants(process.pid)
        names = {pid: process_name(pid) for pid in watched}
        before = {pid: cpu_seconds(pid) for pid in watched}
        time.sleep(seconds)
        after = {pid: cpu_seconds(pid) for pid in watched if os.path.exists("/proc/%d" % pid)}
        per_minute = 60.0 / seconds
        print("%d paused transfers, %d s:" % (transfers, seconds))
        for pid in watched:
            if pid in after:
                used = (after[pid] - before[pid]) * per_minute
                print("  %-22s %6.2f s CPU per minute = %5.2f %% of one core" %
                      (names[pid], used, used / 60.0 * 100.0))
        sys.stdout.flush()
    finally:
        desktop.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--transfers", default="0,100")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--settle", type=int, default=30)
    parser.add_argument("--test-host", action="store_true")
    args = parser.parse_args()
    for count in [int(n) for n in args.transfers.split(",")]:
        measure(os.path.abspath(args.program), count, args.seconds, args.settle, args.test_host)


if __name__ == "__main__":
    main()
