"""A private desktop for the program's desktop tests: an Xvfb display without a window manager, a
private session bus with a mock notification daemon (python3-dbusmock), and the program started
with a private home and data folder. Also a loopback swarm: opentracker and an aria2 seeder.

Everything here must run inside a network namespace (ctest runs through scripts/in-netns)."""

import html
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from Xlib import X, display as xdisplay, protocol

DATA_FOLDER_NAME = "com.zarnowel.app"
# The program's engine keeps one connection per address, and it meets itself on 127.0.0.1 through
# the tracker; the seeder has a loopback address of its own.
SEEDER_ADDRESS = "127.0.0.2"


def wait_until(predicate, step=0.1, process=None):
    """Calls `predicate` until it answers something true and answers that, however long that
    takes: the test's own time limit ends a wait that never ends, after the last check printed.
    With `process`, a wait on what that program does also ends when the program has ended."""
    while True:
        value = predicate()
        if value or (process is not None and process.poll() is not None):
            return value or predicate()
        time.sleep(step)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Desktop:
    def __init__(self, out_dir):
        self.out = out_dir
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        self.work = tempfile.mkdtemp(prefix="zarnowel-desktop-")
        self.processes = []
        self.env = dict(os.environ)
        self._start_display()
        self._start_bus()
        self.notifications_log = os.path.join(out_dir, "notifications.log")
        self._start_notification_daemon()

    # -- infrastructure -------------------------------------------------------------------------

    def spawn(self, args, name, **kwargs):
        log = open(os.path.join(self.out, name + ".log"), "wb")
        process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                   env=kwargs.pop("env", self.env), start_new_session=True,
                                   **kwargs)
        self.processes.append(process)
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        self.processes.append(process)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.x = wait_until(lambda: self._connect_display())

    def _connect_display(self):
        try:
            return xdisplay.Display(self.env["DISPLAY"])
        except Exception:
            return None

    def _start_bus(self):
        process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(process)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = process.stdout.readline().decode().strip()

    def _start_notification_daemon(self):
        self.spawn([sys.executable, "-m", "dbusmock", "--template", "notification_daemon", "-l",
                    self.notifications_log], "notification-daemon")
        wait_until(lambda: subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.freedesktop.Notifications"], env=self.env, capture_output=True,
            text=True).stdout.strip() == "(true,)")

    def bus_call(self, destination, path, method, *args):
        """One method call on the session bus with gdbus; answers its printed reply."""
        done = subprocess.run(["gdbus", "call", "--session", "--dest", destination,
                               "--object-path", path, "--method", method, *args], env=self.env,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip())
        return done.stdout.strip()

    def bus_name_of(self, pid):
        """The unique bus name of the connection that process `pid` holds."""
        names = re.findall(r"'(:[0-9.]+)'", self.bus_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"))
        for name in names:
            try:
                owner = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            except RuntimeError:  # a connection that closed meanwhile
                continue
            if owner == "(uint32 %d,)" % pid:
                return name
        return None

    def notifications(self):
        """The (title, body) pairs the daemon received, in order, as the user reads them: the mock
        daemon announces body markup, so the program escapes the body's text."""
        try:
            with open(self.notifications_log, encoding="utf-8") as log:
                text = log.read()
        except FileNotFoundError:
            return []
        found = []
        # Notify "app" replaces_id "icon" "summary" "body" [actions] {hints} timeout
        for match in re.finditer(r'Notify "[^"]*" \d+ "[^"]*" "([^"]*)" "([^"]*)"', text):
            found.append((match.group(1), html.unescape(match.group(2))))
        return found

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the program ----------------------------------------------------------------------------

    def prepare_home(self, name, settings):
        """A private home whose data folder holds `settings` as its settings file."""
        home = os.path.join(self.work, name)
        data = os.path.join(home, "data", DATA_FOLDER_NAME)
        os.makedirs(data)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        settings = dict(settings)
        settings.setdefault("download_dir", os.path.join(home, "Downloads"))
        with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as config:
            json.dump(settings, config, indent=2)
        return home, data

    def start_program(self, program, home, name="program"):
        env = dict(self.env)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            # The web view's sandbox cannot start as root inside a container; tests only.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "NO_AT_BRIDGE": "1",
        })
        return self.spawn([program], name, env=env, cwd=home)

    # -- the window -----------------------------------------------------------------------------

    def find_shown_window(self, title="Zarnowel"):
        """The shown top-level window with this title (GTK also names hidden helper windows)."""
        root = self.x.screen().root
        for window in root.query_tree().children:
            try:
                if window.get_wm_name() == title and self.is_viewable(window):
                    return window
            except Exception:
                continue
        return None

    def screenshot(self, path):
        """Saves the whole screen as a PNG at `path`; answers the path."""
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True,
                       capture_output=True, timeout=30)
        return path

    def page_drawn(self):
        """Whether the screen shows a drawn page: a rendered page has many distinct colours, an
        empty web view or a blank screen few."""
        shot = self.screenshot(os.path.join(self.out, "screen.png"))
        colours = subprocess.run(["convert", shot, "-format", "%k", "info:"],
                                 capture_output=True, text=True, timeout=30).stdout.strip()
        return int(colours or 0) > 100

    def drawn_over(self, reference, path):
        """Whether the screen, saved at `path`, differs from the screenshot `reference` in most of
        the window (a dialog's backdrop drawn over the page), not only in a focus ring."""
        self.screenshot(path)
        compared = subprocess.run(["compare", "-metric", "AE", "-fuzz", "3%", reference, path,
                                   "null:"], capture_output=True, text=True, timeout=30)
        return float(compared.stderr.split()[0]) > 20000

    def is_viewable(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def request_close(self, window):
        """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.x.flush()


class Torrent:
    def __init__(self, name, path, info_hash, payload):
        self.name = name
        self.path = path
        self.info_hash = info_hash
        self.payload = payload


class Swarm:
    """A loopback tracker, torrents of random payload files, and aria2 seeders. Debian's
    opentracker serves only the torrents on its whitelist, so the torrents are made first."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.folder = os.path.join(desktop.work, "seed")
        os.makedirs(self.folder)
        self.tracker_port = free_port()
        self.announce = "http://127.0.0.1:%d/announce" % self.tracker_port
        self.torrents = []

    def start_tracker(self):
        # Started as root, opentracker changes its root to the folder given and then runs as
        # "nobody": the folder and its whitelist must be readable by anyone.
        folder = os.path.join(self.desktop.work, "tracker")
        os.makedirs(folder, mode=0o755)
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "whitelist"), "w", encoding="ascii") as hashes:
            hashes.writelines(torrent.info_hash + "\n" for torrent in self.torrents)
        os.chmod(os.path.join(folder, "whitelist"), 0o644)
        port = str(self.tracker_port)
        self.desktop.spawn(["opentracker", "-i", "127.0.0.1", "-p", port, "-P", port, "-d",
                            folder, "-w", "/whitelist"], "opentracker", cwd=folder)

    def make_torrent(self, name, size):
        payload = os.path.join(self.folder, name)
        with open(payload, "wb") as data:
            data.write(os.urandom(size))
        path = os.path.join(self.desktop.work, name + ".torrent")
        subprocess.run(["transmission-create", "-o", path, "-t", self.announce, "-s", "64",
                        payload], check=True, capture_output=True)
        shown = subprocess.run(["transmission-show", path], check=True, capture_output=True,
                               text=True).stdout
        info_hash = re.search(r"Hash:\s*([0-9a-f]{40})", shown).group(1)
        self.torrents.append(Torrent(name, path, info_hash, payload))
        return self.torrents[-1]

    def start_seeder(self, torrent):
        return self.desktop.spawn(
            ["aria2c", "--dir", self.folder, "--check-integrity=true", "--seed-ratio=0.0",
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--interface", SEEDER_ADDRESS, "--listen-port",
             str(free_port()), "--console-log-level=warn", "--summary-interval=0",
             "--log", os.path.join(self.desktop.out, "aria2-" + torrent.name + ".log"),
             "--log-level=info", torrent.path], "seeder-" + torrent.name)

    def add_to_store(self, data_folder, download_folder, torrents, paused=False):
        """Places the torrents in the program's engine store, as an earlier run would have,
        with ids 0, 1, ... in the given order."""
        store = os.path.join(data_folder, "session_data")
        os.makedirs(store, exist_ok=True)
        records = {}
        for torrent_id, torrent in enumerate(torrents):
            shutil.copy(torrent.path, os.path.join(store, torrent.info_hash + ".torrent"))
            records[str(torrent_id)] = {
                "info_hash": torrent.info_hash, "trackers": [self.announce],
                "output_folder": download_folder, "only_files": None, "is_paused": paused}
        with open(os.path.join(store, "session.json"), "w", encoding="utf-8") as database:
            json.dump({"torrents": records}, database, separators=(",", ":"))


class Checks:
    def __init__(self):
        self.failures = 0

    def check(self, description, passed, detail=""):
        print(("ok: " if passed else "FAILED: ") + description +
              ("" if passed or not detail else " (" + str(detail) + ")"), flush=True)
        if not passed:
            self.failures += 1

    def exit_code(self):
        return 1 if self.failures else 0
