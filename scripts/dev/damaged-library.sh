#!/usr/bin/env bash
# Runs the real vardel under a virtual display with a fresh home against a library whose pages are
# overwritten, as a failing disk would leave it: first one page of an index (the launch check finds
# it, every window shows the load-error view; the next launch rebuilds the library and keeps the
# damaged file aside), then one page of the media table (the next launch cannot rebuild it and
# offers the reset, which keeps the old file beside the new one). Saves a screenshot of the screen
# after each step, and lists the library folder at the end.
#
#   bash scripts/dev/damaged-library.sh [OUTPUT_FOLDER]      (default: build/damaged-library)
#
# Needs a built vardel (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool, ImageMagick's
# import and the sqlite3 command (to find the pages). $VARDEL_DISPLAY picks the display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/damaged-library}" && cd "${1:-$root/build/damaged-library}" && pwd)"
for tool in Xvfb xdotool import sqlite3; do
  command -v "$tool" > /dev/null || { echo "damaged-library: $tool is missing" >&2; exit 1; }
done
[ -x "$program" ] || { echo "damaged-library: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-damaged.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
project="$home/Pictures/Renders"
mkdir -p "$project/copies"
fixtures="${VARDEL_FIXTURES:-$root/../shared/fixtures}/generator-files/sd-parsers"
if [ -d "$fixtures" ]; then
  cp "$fixtures"/*.png "$project/"
  # Two identical files, for the duplicates panel.
  cp "$fixtures"/automatic1111_cropped.png "$project/copies/"
fi
# Enough records that the indexes span many pages.
for n in $(seq 1 400); do convert -size 16x12 "xc:rgb($((n % 255)),80,120)" "$project/made-$n.png"; done
library="$home/.local/share/Vardel/Vardel.sqlite"

name=damaged-library
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start
cleanup() {
  desktop_stop
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_end() {
  for _ in $(seq 50); do kill -0 "$vardel_pid" 2> /dev/null || break; sleep 0.2; done
  wait "$vardel_pid" 2> /dev/null || true
  vardel_pid=""
}
# Overwrites one leaf page of the named table or index with bytes that are no page.
damage() {
  local page
  page="$(sqlite3 -readonly "$library" \
    "SELECT pageno FROM dbstat WHERE name = '$1' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 1")"
  echo "damaged-library: overwriting page $page ($1)"
  dd if=/dev/urandom of="$library" bs=4096 seek="$((page - 1))" count=1 conv=notrunc status=none
}

launch "$project"
shot indexed 6
quit_program
# A second launch gathers the planner's statistics, then the file is whole and quiet.
launch
shot relaunched 4
quit_program

damage media_facets
launch
shot index-damaged 6
quit_program
launch
shot index-repaired 6
quit_program

damage media
launch
shot table-damaged 6
quit_program
launch
shot table-unrepairable 4
# "Reset Database…" in the start window (900 x 650 at the top left: no window manager), then the
# confirmation's "Reset Database"; the program quits, and the next launch shows the old projects.
xdotool mousemove 495 425 click 1
shot reset-confirmation 1.5
xdotool key Tab key Return
wait_end
launch
shot after-reset 6
echo "damaged-library: library folder:"
ls -la "$(dirname "$library")" | tee "$out/library-folder.txt"
quit_program
echo "damaged-library: screenshots in $out"
