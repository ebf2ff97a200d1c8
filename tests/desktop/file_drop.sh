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

drag_into_window() {  # presses on the drag source and moves into the middle of the window
  xdotool mousemove 50 50 mousedown 1
  for x in 60 80 120 200 300 450 600 640; do
    xdotool mousemove "$x" 400
    sleep 0.15
  done
  sleep 1
}

torrent="$work/sample.torrent"
printf 'd4:infod4:name6:sampleee' >"$torrent"

start_program dropping
window=$(wait_for_window)
check "the window \"Zarnowel\" appears" test -n "$window"
check "the page renders" wait_for_page
/usr/bin/python3 "$here/drag_source.py" "$torrent" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  timeout 5 xdotool search --onlyvisible --name '^drag source$' >/dev/null 2>&1 && break
  sleep 0.1
done
# Let the page settle (images, fonts) before the reference picture.
sleep 3
import -window root "$out/idle.png"

drag_into_window
import -window root "$out/dragging.png"
check "a file dragged over the window shows the drop overlay" differs "$out/idle.png" "$out/dragging.png"
for x in 300 100 50; do
  xdotool mousemove "$x" 50
  sleep 0.15
done
xdotool mouseup 1
sleep 1.5
import -window root "$out/left.png"
check "when the drag leaves, the page looks as before" same "$out/idle.png" "$out/left.png"

drag_into_window
xdotool mouseup 1
sleep 2
import -window root "$out/dropped.png"
check "dropping a torrent file opens a dialog over the page" differs "$out/idle.png" "$out/dropped.png"
# A click on the dimmed backdrop closes the dialog: the page is still the program's own page.
xdotool mousemove 140 740 click 1
sleep 1.5
import -window root "$out/closed.png"
check "after closing the dialog the page is unchanged" same "$out/idle.png" "$out/closed.png"
check "the program is still running" kill -0 "$last_pid"
stop_program

exit $((failures > 0))
