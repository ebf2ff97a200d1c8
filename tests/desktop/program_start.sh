#!/usr/bin/env bash
# Starts the real program under Xvfb with a private home and checks the window, the rendered page
# and the start-up log; then checks that an occupied BitTorrent port ends start-up with the
# engine failure. Must run inside a network namespace (ctest is run through scripts/in-netns).
#
#   program_start.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail

program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

# A display of our own; -displayfd picks a free number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
# The web view's sandbox cannot start as root inside a container; tests only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1

# One session bus for every run of the program.
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

# start_program NAME [ENV OPTION...]: runs the program in a private home, in the background;
# its process id is left in last_pid.
start_program() {
  local name=$1
  shift
  local home="$work/$name"
  mkdir -p "$home/run" "$home/cwd"
  chmod 700 "$home/run"
  (cd "$home/cwd" &&
    exec env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
      env "$@" "$program" >"$out/$name.stdout" 2>"$out/$name.stderr") &
  last_pid=$!
  pids+=("$last_pid")
}

stop_program() {
  kill "$last_pid" 2>/dev/null
  wait "$last_pid" 2>/dev/null
}

wait_for_window() {  # prints the window id of "Zarnowel"
  for _ in $(seq 300); do
    local id
    id=$(xdotool search --onlyvisible --name '^Zarnowel$' 2>/dev/null | head -n1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A page that rendered has many distinct colours; an empty web view or a blank screen has few.
wait_for_page() {
  for _ in $(seq 60); do
    import -window root "$out/screen.png" 2>/dev/null
    local colours
    colours=$(convert "$out/screen.png" -format '%k' info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 100 ] && return 0
    sleep 0.5
  done
  return 1
}

wait_for_line() {  # wait_for_line FILE PATTERN
  for _ in $(seq 300); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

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

# 3. Port 4240 taken: start-up ends with the engine failure and a failure status.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 4240)); s.listen(); print("bound", flush=True); time.sleep(600)' \
  >"$work/listener" &
pids+=($!)
wait_for_line "$work/listener" bound
start_program porttaken
status=0
for _ in $(seq 600); do
  kill -0 "$last_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$last_pid" 2>/dev/null; then
  status=running
  kill "$last_pid"
else
  wait "$last_pid"
  status=$?
fi
check "with port 4240 taken the program ends with a failure status (got $status)" \
  test "$status" != running -a "$status" != 0
check "with port 4240 taken standard error says \"Failed to initialize engine\"" \
  grep -q "^Failed to initialize engine: " "$out/porttaken.stderr"

# 4. No display: the shell cannot start; the program says so and fails.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/nodisplay" "$program" >"$out/nodisplay.stdout" \
  2>"$out/nodisplay.stderr"
status=$?
check "without a display the program fails (got $status)" test "$status" != 0
check "without a display standard error names the failure" \
  grep -q "^error while running the application: cannot open the display" "$out/nodisplay.stderr"

exit $((failures > 0))
