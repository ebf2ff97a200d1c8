# Shared by the desktop tests: a private X display and session bus, the program started in a
# private home, and small waiting and checking helpers. Sourced with PROGRAM and OUTPUT_FOLDER as
# the script's arguments.
program=$(realpath "$1")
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
check() {  # check DESCRIPTION COMMAND...; succeeds when the command did
  if "${@:2}"; then
    echo "ok: $1"
    return 0
  fi
  echo "FAILED: $1"
  failures=$((failures + 1))
  return 1
}

# A display of our own; -displayfd picks a free number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
pids+=("$xvfb")
# It writes the number once it listens, which takes some seconds on a loaded machine.
while [ ! -s "$work/display" ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
# The web view's sandbox cannot start as root inside a container; tests only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1

# One session bus for every run of the program.
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
while [ ! -s "$work/bus" ] && kill -0 "${pids[-1]}" 2>/dev/null; do sleep 0.1; done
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

# The waits below last as long as it takes: the test's own time limit ends one that never ends,
# after the last check printed. A wait on what the program does ends too when the program (the
# last one started) has ended.
running() { kill -0 "$last_pid" 2>/dev/null; }

wait_for_window() {  # prints the window id of "Zarnowel"
  while running; do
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
  while running; do
    import -window root "$out/screen.png" 2>/dev/null
    local colours
    colours=$(convert "$out/screen.png" -format '%k' info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 100 ] && return 0
    sleep 0.5
  done
  return 1
}

wait_for_line() {  # wait_for_line FILE PATTERN; fails once the program has ended without it
  until grep -qE "$2" "$1" 2>/dev/null; do
    running || { grep -qE "$2" "$1" 2>/dev/null; return; }
    sleep 0.1
  done
}

