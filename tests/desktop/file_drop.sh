#!/usr/bin/env bash
# Drags a file from another program over the window: the page shows its drop overlay while the
# file is over it, returns to its normal look when the drag leaves, and opens the add dialog for a
# dropped torrent file without leaving the page. Must run inside a network namespace.
#
#   file_drop.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
here=$(dirname "$0")
source "$here/desktop_session.sh"

# Pixels that differ between two screenshots.
differing_pixels() {
  compare -metric AE -fuzz 3% "$1" "$2" null: 2>&1 | cut -d' ' -f1
}
differs() { [ "$(differing_pixels "$1" "$2")" -gt 20000 ]; }
same() { [ "$(differing_pixels "$1" "$2")" -lt 2000 ]; }

# Takes screenshots into OUTPUT until `TEST REFERENCE OUTPUT` holds, or the program has ended.
shot_until() {  # shot_until TEST REFERENCE OUTPUT
  while running; do
    import -window root "$3"
    "$1" "$2" "$3" && return 0
    sleep 0.3
  done
  return 1
}

# Takes screenshots into OUTPUT until two taken a second apart agree (images and fonts have
# loaded), or the program has ended.
shot_settled() {  # shot_settled OUTPUT
  local previous="$1.previous.png"
  import -window root "$1"
  while running; do
    cp "$1" "$previous"
    sleep 1
    import -window root "$1"
    same "$previous" "$1" && return 0
  done
  return 1
}

drag_into_window() {  # presses on the drag source and moves into the middle of the window
  xdotool mousemove 50 50 mousedown 1
  for x in 60 80 120 200 300 450 600 640; do
    xdotool mousemove "$x" 400
    sleep 0.15
  done
}

torrent="$work/sample.torrent"
printf 'd4:infod4:name6:sampleee' >"$torrent"

start_program dropping
window=$(wait_for_window)
check "the window \"Zarnowel\" appears" test -n "$window"
check "the page renders" wait_for_page
/usr/bin/python3 "$here/drag_source.py" "$torrent" >"$work/drag-source.log" 2>&1 &
pids+=($!)
until xdotool search --onlyvisible --name '^drag source$' >/dev/null 2>&1; do sleep 0.1; done
check "the page settles" shot_settled "$out/idle.png"

drag_into_window
check "a file dragged over the window shows the drop overlay" \
  shot_until differs "$out/idle.png" "$out/dragging.png"
for x in 300 100 50; do
  xdotool mousemove "$x" 50
  sleep 0.15
done
xdotool mouseup 1
check "when the drag leaves, the page looks as before" \
  shot_until same "$out/idle.png" "$out/left.png"

# The dialog: neither the idle page nor the drop overlay, which may still be fading out.
dialog_over() { differs "$1" "$2" && differs "$out/dragging.png" "$2"; }
# The drag source animates its cancelled drag back before it can start another one; it says when
# the drag has ended. A drag begun at once after that is not taken up (the window's side of the
# first drag is not over yet; which event tells is not known), so a pause stays.
wait_for_line "$work/drag-source.log" "^drag ended$"
sleep 1.5
drag_into_window
# Drop only once the page has taken the drag.
check "a second drag shows the drop overlay again" \
  shot_until differs "$out/idle.png" "$out/dragging-again.png"
xdotool mouseup 1
check "dropping a torrent file opens a dialog over the page" \
  shot_until dialog_over "$out/idle.png" "$out/dropped.png"
# A click on the dimmed backdrop closes the dialog: the page is still the program's own page.
xdotool mousemove 140 740 click 1
check "after closing the dialog the page is unchanged" \
  shot_until same "$out/idle.png" "$out/closed.png"
check "the program is still running" kill -0 "$last_pid"
stop_program

exit $((failures > 0))
