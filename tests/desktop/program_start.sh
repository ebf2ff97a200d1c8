#!/usr/bin/env bash
# Starts the real program under Xvfb with a private home and checks the window, the rendered page
# and the start-up log; then checks that an occupied BitTorrent port ends start-up with the
# engine failure. Must run inside a network namespace (ctest is run through scripts/in-netns).
#
#   program_start.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
source "$(dirname "$0")/desktop_session.sh"

# 1. Normal start: window, page, log.
start_program normal
window=$(wait_for_window)
check "the window \"Zarnowel\" appears" test -n "$window"
if [ -n "$window" ]; then
  xdotool getwindowgeometry "$window" >"$out/geometry.txt"
  check "the window is 1024 x 700, centred on 1280 x 800" \
    grep -q -e "Position: 128,50" "$out/geometry.txt"
  check "the window is 1024 x 700" grep -q "Geometry: 1024x700" "$out/geometry.txt"
  xprop -id "$window" WM_NORMAL_HINTS >"$out/hints.txt"
  check "the window cannot be made smaller than 800 x 540" \
    grep -q "minimum size: 800 by 540" "$out/hints.txt"
fi
check "the page renders (screenshot is not blank)" wait_for_page
log="$work/normal/data/com.zarnowel.app/logs/zarnowel.log"
check "the log has the banner" wait_for_line "$log" "=== Zarnowel v0\.6\.0 logging initialized ==="
check "the log has the engine start line" wait_for_line "$log" " INFO zarnowel::engine: .*[Ss]tart"
check "the program is still running" kill -0 "$last_pid"
stop_program

# 2. No per-user data folder: the program runs from ./zarnowel_data.
start_program nohome -u HOME -u XDG_DATA_HOME
check "without HOME the log is in ./zarnowel_data" \
  wait_for_line "$work/nohome/cwd/zarnowel_data/logs/zarnowel.log" "logging initialized"
stop_program

# 3. Port 4240 taken: start-up ends with the engine failure and a failure status. What a program
# run before this one left behind can hold the port a moment longer (in one CI run the listener
# found it taken); the listener waits until it is free.
python3 -c '
import errno, socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    try:
        s.bind(("0.0.0.0", 4240))
        break
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        time.sleep(0.1)
s.listen(); print("bound", flush=True); time.sleep(600)' \
  >"$work/listener" &
listener=$!
pids+=("$listener")
until grep -q bound "$work/listener"; do
  kill -0 "$listener" 2>/dev/null || break
  sleep 0.1
done
if check "port 4240 is taken by the test" grep -q bound "$work/listener"; then
  start_program porttaken
  while running; do sleep 0.1; done
  wait "$last_pid"
  status=$?
  check "with port 4240 taken the program ends with a failure status (got $status)" \
    test "$status" != 0
  check "with port 4240 taken standard error says \"Failed to initialize engine\"" \
    grep -q "^Failed to initialize engine: " "$out/porttaken.stderr"
fi

# 4. No display: the shell cannot start; the program says so and fails.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/nodisplay" "$program" >"$out/nodisplay.stdout" \
  2>"$out/nodisplay.stderr"
status=$?
check "without a display the program fails (got $status)" test "$status" != 0
check "without a display standard error names the failure" \
  grep -q "^error while running the application: cannot open the display" "$out/nodisplay.stderr"

exit $((failures > 0))
