#!/usr/bin/env bash
# Drives the real vardel as a new user would, on a virtual display with a fresh home: opens a
# folder of generator files (with subfolders) as a project, selects an item in the grid and looks
# at its metadata, opens Quick Look with Space, expands a folder in the sidebar, switches to All
# Files, quits and launches again. Then the windows' places: the start window and Settings, put
# partly off the screen as a desktop restoring their last places would, come back within it when
# they are brought forward, and lie within it after a relaunch; the bottom rows of every window are
# checked for a strip that differs from the row above. Saves a screenshot of the whole screen after
# every step into the output folder, so that the road can be walked again and the pictures compared.
# Ends with status 1 when a window lies outside the screen.
#
#   bash scripts/try-new-user.sh [OUTPUT_FOLDER]      (default: build/new-user)
#
# VARDEL_DISPLAY picks the virtual display's number (":67"); by default a random free one.
# Needs a built vardel (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool and ImageMagick's
# import (scripts/install-deps.sh installs them). Generator files come from ../shared/fixtures (or
# $VARDEL_FIXTURES) when they are there; otherwise small PNGs are made. The clicks are placed for the
# default window (1400 x 860 at the top left of a 1600 x 1000 screen) and the folders made here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/new-user}" && cd "${1:-$root/build/new-user}" && pwd)"
screen="${VARDEL_SCREEN:-1600x1000x24}"
for tool in Xvfb xdotool import; do
  command -v "$tool" > /dev/null || { echo "try-new-user: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "try-new-user: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-new-user.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
project="$home/Pictures/Renders"
mkdir -p "$project/Portraits/2024" "$project/Portraits/2025" "$project/Landscapes"
fixtures="${VARDEL_FIXTURES:-$root/../shared/fixtures}/generator-files/sd-parsers"
if [ -d "$fixtures" ]; then
  i=0
  for f in "$fixtures"/*.png "$fixtures"/*.jpg; do
    case $((i % 4)) in
      0) cp "$f" "$project/" ;;
      1) cp "$f" "$project/Portraits/2024/" ;;
      2) cp "$f" "$project/Portraits/2025/" ;;
      3) cp "$f" "$project/Landscapes/" ;;
    esac
    i=$((i + 1))
  done
else
  for d in "" Portraits/2024 Portraits/2025 Landscapes; do
    for n in 1 2; do convert -size 64x48 "plasma:" "$project/$d/made-$n.png"; done
  done
fi

name=try-new-user
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start "$screen"
cleanup() {
  desktop_stop
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

launch "$project"
win="$(window_named Renders)" || { echo "try-new-user: no project window" >&2; exit 1; }
# The window's first moments: the opening scan has not delivered yet.
shot first-screen 0
xdotool windowactivate --sync "$win" 2> /dev/null || true
shot scanned 3
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "try-new-user: project window ${WIDTH}x${HEIGHT} at ${X},${Y}"
# The grid shows the two folder tiles first, then the media: the first media tile.
click_in "$win" 875 173
shot selected-first-media 1.5
xdotool key space
shot quick-look 2
xdotool key space
shot quick-look-closed 1.5
# The sidebar: the triangle of Portraits (which holds 2024 and 2025), then the folder Landscapes,
# then All Files; the last place is what the next launch opens.
click_in "$win" 43 269
shot folder-expanded 1
click_in "$win" 110 243
shot subfolder 1.5
click_in "$win" 75 163
shot all-files 1.5
quit_program
launch
shot relaunched 4

screen_w="${screen%%x*}"
rest="${screen#*x}"
screen_h="${rest%%x*}"
misplaced=0
# Says where a window lies and whether it lies within the screen.
check_within() {
  local id="$1" what="$2"
  eval "$(xdotool getwindowgeometry --shell "$id")"
  if [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$screen_w" ] && [ $((Y + HEIGHT)) -le "$screen_h" ]; then
    echo "try-new-user: $what ${WIDTH}x${HEIGHT} at ${X},${Y}: within the screen"
  else
    echo "try-new-user: $what ${WIDTH}x${HEIGHT} at ${X},${Y}: OUTSIDE the ${screen_w}x${screen_h} screen" >&2
    misplaced=1
  fi
}
# The bottom three rows of a window against the fourth from the bottom: a strip drawn along the
# edge shows as rows with other colours than the content above them.
check_bottom_edge() {
  local id="$1" what="$2" last above
  eval "$(xdotool getwindowgeometry --shell "$id")"
  last="$(convert "$3" -crop "${WIDTH}x3+${X}+$((Y + HEIGHT - 3))" +repage -unique-colors -format '%w' info: 2> /dev/null || echo '?')"
  above="$(convert "$3" -crop "${WIDTH}x1+${X}+$((Y + HEIGHT - 4))" +repage -unique-colors -format '%w' info: 2> /dev/null || echo '?')"
  echo "try-new-user: $what bottom edge: $last colours in its last 3 rows, $above in the row above"
}
# The project window's title names the place it shows: All Files, as it was left.
if win="$(window_named 'Renders|All Files')"; then
  check_within "$win" "relaunched project window"
  check_bottom_edge "$win" "project window" "$out/$(printf '%02d' "$step")-relaunched.png"
else
  echo "try-new-user: no project window after the relaunch" >&2
  exit 1
fi
# Settings over the project window, then put partly off the screen and asked for again.
xdotool windowactivate --sync "$win" 2> /dev/null || true
xdotool key ctrl+comma
settings="$(window_named Settings)" || { echo "try-new-user: Settings did not open" >&2; exit 1; }
shot settings 1.5
check_within "$settings" "Settings"
check_bottom_edge "$settings" "Settings" "$out/$(printf '%02d' "$step")-settings.png"
xdotool windowmove "$settings" $((screen_w - 300)) $((screen_h - 200))
xdotool windowactivate --sync "$win" 2> /dev/null || true
xdotool key ctrl+comma
shot settings-brought-back 1
check_within "$settings" "Settings brought forward from partly off the screen"
# The start window (Window > Vardel), put partly off the screen and asked for again.
xdotool key ctrl+0
picker="$(window_named '^Vardel$')" || { echo "try-new-user: the start window did not open" >&2; exit 1; }
shot start-window 1.5
check_within "$picker" "start window"
check_bottom_edge "$picker" "start window" "$out/$(printf '%02d' "$step")-start-window.png"
xdotool windowmove "$picker" 350 365
xdotool windowactivate --sync "$settings" 2> /dev/null || true
xdotool key ctrl+0
shot start-window-brought-back 1
check_within "$picker" "start window brought forward from partly off the screen"
quit_program
# With no project to reopen, the next launch shows the start window alone.
python3 - "$home/.config/Vardel/Vardel.json" << 'PY'
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["picker.reopenLastProject"] = False
json.dump(settings, open(path, "w"), indent=4)
PY
launch
picker="$(window_named '^Vardel$')" || { echo "try-new-user: the start window did not come at launch" >&2; exit 1; }
shot relaunched-start-window 3
check_within "$picker" "start window after a relaunch"
xdotool windowactivate --sync "$picker" 2> /dev/null || true
xdotool key ctrl+comma
settings="$(window_named Settings)" || { echo "try-new-user: Settings did not open" >&2; exit 1; }
shot relaunched-settings 1.5
check_within "$settings" "Settings after a relaunch"
quit_program
echo "try-new-user: screenshots in $out"
exit "$misplaced"
