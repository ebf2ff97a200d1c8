#!/usr/bin/env python3
"""Starts zarnowel-test-host on a fresh data folder and drives the bridge over HTTP: two commands,
an unknown command, a missing argument, a deeply nested argument, the statistics event after
pause_all, and the start page."""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

START_TIMEOUT = 60


def start_host(binary, data_dir):
    process = subprocess.Popen(
        [binary, "--data-dir", data_dir, "--http-port", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    port = []
    ready = threading.Event()

    def drain():
        # Log lines go to standard output too; keep reading so the host never blocks on the pipe.
        for line in process.stdout:
            sys.stdout.write("host| " + line)
            match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
            if match and not port:
                port.append(int(match.group(1)))
                ready.set()
        ready.set()

    threading.Thread(target=drain, daemon=True).start()
    if not ready.wait(START_TIMEOUT) or not port:
        process.kill()
        raise SystemExit("test host did not report its port")
    return process, port[0]


def invoke(port, command, args=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    if body is None:
        body = json.dumps(args if args is not None else {})
    connection.request("POST", "/invoke/" + command, body, {"Content-Type": "application/json"})
    response = connection.getresponse()
    assert response.status == 200, (command, response.status)
    answer = json.loads(response.read())
    connection.close()
    return answer


def check(condition, message):
    if not condition:
        raise SystemExit("FAILED: " + message)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        process, port = start_host(binary, os.path.join(root, "data"))
        try:
            config = invoke(port, "get_config")
            check("ok" in config, "get_config answered %r" % config)
            check(list(config["ok"])[:2] == ["download_dir", "download_limit_kbps"],
                  "config keys %r" % list(config["ok"]))

            stats = invoke(port, "get_global_stats")
            check(stats.get("ok", {}).get("torrents") == [], "get_global_stats answered %r" % stats)

            unknown = invoke(port, "Get_config")
            check(unknown == {"error": "Command Get_config not found"}, "unknown: %r" % unknown)

            missing = invoke(port, "pause_torrent")
            check(missing == {"error": "invalid args `id` for command `pause_torrent`: "
                                       "command pause_torrent missing required key id"},
                  "missing key: %r" % missing)

            depth = 20000
            deep = invoke(port, "update_config",
                          body='{"config":' + '{"download_dir":' * depth + "null" + "}" * (depth + 1))
            check(deep == {"error": "invalid args `config` for command `update_config`: "
                                    "recursion limit exceeded"}, "deep config: %r" % deep)
            check("ok" in invoke(port, "get_config"), "host alive after a deep config")

            events = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            events.request("GET", "/events")
            stream = events.getresponse()
            check(stream.getheader("Content-Type") == "text/event-stream", "event stream type")
            check(stream.fp.readline() == b": ready\n", "stream greeting")

            check(invoke(port, "pause_all") == {"ok": None}, "pause_all answer")
            event, data = None, None
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and data is None:
                line = stream.fp.readline().decode()
                if line.startswith("event: "):
                    event = line[len("event: "):].rstrip("\n")
                elif line.startswith("data: "):
                    data = json.loads(line[len("data: "):])
            check(event == "torrent://stats", "event name %r" % event)
            check(data is not None and data["torrents"] == [] and data["total_torrents"] == 0,
                  "event payload %r" % data)
            events.close()

            page = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            page.request("GET", "/")
            response = page.getresponse()
            check(response.status == 200 and response.getheader("Content-Type").startswith(
                "text/html") and b"<div id=\"root\"" in response.read(), "start page served")
        finally:
            process.terminate()
            process.wait(timeout=30)
    print("test host smoke test passed")


if __name__ == "__main__":
    main()
