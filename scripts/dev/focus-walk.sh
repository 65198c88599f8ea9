#!/usr/bin/env bash
# Walks the keyboard through the real vardel on a virtual display, as a keyboard and screen reader
# user would: opens a folder of pictures as a project, clicks a tile, then presses Tab until the
# focus comes back (and Shift+Tab the other way), in the library window and again in the Generate
# section, then with the library shown as a list (a row's name clicked), then in the Generate
# section with the ComfyUI form (against the ComfyUI client's loopback test server), in the light
# and the dark look. After every stop it saves a screenshot, a crop of the stop and what the
# accessibility bus reports as focused (role and name): a stop that the bus names "" or reports on
# another element as well, that is not the one element of the program whose state says focused, or
# whose pixels do not change when it takes the focus, is listed at the end.
#
#   bash scripts/dev/focus-walk.sh [OUTPUT_FOLDER]      (default: build/focus-walk)
#
# VARDEL_DISPLAY picks the virtual display (":150"); VARDEL_LOOKS the looks ("light dark") and
# VARDEL_FOCUS_WALKS the walks ("library list comfyui"). Needs a built vardel (build/Vardel/vardel, or
# $VARDEL_PROGRAM), Xvfb, xdotool, ImageMagick, dbus-daemon, at-spi2-core and python3-pyatspi
# (apt-get install python3-pyatspi at-spi2-core). Ends with status 1 when a stop is unnamed or
# draws no visible focus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/focus-walk}" && cd "${1:-$root/build/focus-walk}" && pwd)"
for tool in Xvfb xdotool import compare dbus-daemon; do
  command -v "$tool" > /dev/null || { echo "focus-walk: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2> /dev/null ||
  { echo "focus-walk: the accessibility bus's Python binding is missing (apt-get install python3-pyatspi)" >&2; exit 1; }
[ -x "$program" ] || { echo "focus-walk: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-focus-walk.XXXXXX")"
chmod 700 "$work"
home="$work/home"
project="$home/Pictures/Harbour"
mkdir -p "$project/boats"
for n in 1 2 3 4 5; do convert -size 96x64 "plasma:" "$project/harbour-$n.png"; done
convert -size 96x64 "plasma:" "$project/boats/boat-1.png"

name=focus-walk
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start 1600x1000x24
# A session bus of its own, on which the accessibility bus starts when the program asks for it.
bus_address="$(dbus-daemon --session --fork --print-address=1 --print-pid=2 2> "$work/dbus.pid" | head -1)"
bus_pid="$(head -1 "$work/dbus.pid")"
run_env+=("DBUS_SESSION_BUS_ADDRESS=$bus_address" "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1" "QT_ACCESSIBILITY=1")
server=""
cleanup() {
  desktop_stop
  [ -n "$server" ] && kill "$server" 2> /dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
walker=(env "DBUS_SESSION_BUS_ADDRESS=$bus_address" "DISPLAY=$DISPLAY" /usr/bin/python3
        "$root/scripts/dev/lib/atspi_focus_walk.py" "$out")

walk_look() {
  local look="$1"
  printf '{"appearance.theme": "%s"}\n' "$look" > "$home/.config/Vardel/Vardel.json"
  launch "$project"
  local win
  win="$(window_named Harbour)" || { echo "focus-walk: no project window" >&2; exit 1; }
  xdotool windowactivate --sync "$win" 2> /dev/null || true
  sleep 3
  shot "$look-window" 0
  # The second tile (the first holds the folder "boats"), as the user clicks it.
  click_in "$win" 662 173
  shot "$look-selected" 1
  "${walker[@]}" "library-$look" --steps 70 | tee "$out/library-$look.log"
  "${walker[@]}" "library-back-$look" --steps 70 --back > "$out/library-back-$look.log"
  "${walker[@]}" "generate-$look" --steps 90 --press Generate | tee "$out/generate-$look.log"
  quit_program
}

# The library as a list: a click on a row's name, then Tab and Shift+Tab around the window.
walk_list() {
  local look="$1"
  printf '{"appearance.theme": "%s", "browsingLayout": "list"}\n' "$look" > "$home/.config/Vardel/Vardel.json"
  launch "$project"
  local win
  win="$(window_named Harbour)" || { echo "focus-walk: no project window" >&2; exit 1; }
  xdotool windowactivate --sync "$win" 2> /dev/null || true
  sleep 3
  shot "$look-list-window" 0
  "${walker[@]}" "list-$look" --steps 70 --select harbour-2.png | tee "$out/list-$look.log"
  "${walker[@]}" "list-back-$look" --steps 70 --back > "$out/list-back-$look.log"
  quit_program
}

# The Generate section with the ComfyUI form: against the ComfyUI client's loopback test server.
walk_comfyui() {
  local look="$1" port=""
  mkfifo "$work/server-input-$look"
  exec 3<> "$work/server-input-$look"
  mkdir -p "$work/comfy-$look"
  : > "$work/server-$look.log"
  /usr/bin/python3 "$root/comfyui-client/tests/server/comfy_test_server.py" --data-dir "$work/comfy-$look" <&3 \
    > "$work/server-$look.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/server-$look.log")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "focus-walk: the ComfyUI test server did not start" >&2; exit 1; }
  printf '{"appearance.theme": "%s", "comfyUI.enabled": true, "comfyUI.host": "127.0.0.1", "comfyUI.port": %s, "comfyUI.useTLS": false}\n' \
    "$look" "$port" > "$home/.config/Vardel/Vardel.json"
  launch "$project"
  window_named Harbour > /dev/null || { echo "focus-walk: no project window" >&2; exit 1; }
  sleep 3
  "${walker[@]}" "comfyui-$look" --steps 90 --press Generate | tee "$out/comfyui-$look.log"
  quit_program
  kill "$server" 2> /dev/null || true
  exec 3>&- || true
  server=""
}

mkdir -p "$home/.config/Vardel"
parts="${VARDEL_FOCUS_WALKS:-library list comfyui}"
case " $parts " in *" library "*) for look in ${VARDEL_LOOKS:-light dark}; do walk_look "$look"; done ;; esac
case " $parts " in *" list "*) for look in ${VARDEL_LOOKS:-light dark}; do walk_list "$look"; done ;; esac
case " $parts " in
  *" comfyui "*)
    if /usr/bin/python3 -c 'import aiohttp' 2> /dev/null; then
      for look in ${VARDEL_LOOKS:-light dark}; do walk_comfyui "$look"; done
    else
      echo "focus-walk: no ComfyUI walk (the test server needs python3-aiohttp)" >&2
    fi ;;
esac

status=0
for table in "$out"/library-*.tsv "$out"/list-*.tsv "$out"/generate-*.tsv "$out"/comfyui-*.tsv; do
  [ -f "$table" ] || continue
  # Unnamed stops, focus reported on no element, and stops that changed no pixel.
  awk -F'\t' -v t="$(basename "$table")" 'NR > 1 && ($3 == "" || $2 == "(no focus event)" || $8 == 0) {
    print "focus-walk: " t " step " $1 ": " $2 " \"" $3 "\" changed " $8 " pixels"; bad = 1 }
    # A button or a field that takes the focus is the only element the bus reports focused.
    NR > 1 && $10 != "" && $2 ~ /button|check box|text|combo box/ {
    print "focus-walk: " t " step " $1 ": " $2 " \"" $3 "\" and also " $10 " reported focused"; bad = 1 }
    # Once the stop is reached, it is the one element of the whole program whose state says focused.
    NR > 1 && $11 != "" && ($11 != 1 || $12 != "") {
    print "focus-walk: " t " step " $1 ": " $2 " \"" $3 "\": " $11 " elements report focus (also: " $12 ")"; bad = 1 }
    END { exit bad }' "$table" || status=1
done
# Shift+Tab goes through the same stops as Tab, the other way round.
for forward in "$out"/library-light.tsv "$out"/library-dark.tsv "$out"/list-light.tsv "$out"/list-dark.tsv; do
  walk="$(basename "$forward" .tsv)"
  back="$(dirname "$forward")/${walk%-*}-back-${walk##*-}.tsv"
  [ -f "$forward" ] && [ -f "$back" ] || continue
  /usr/bin/python3 - "$forward" "$back" << 'PY' || status=1
import sys
def stops(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path, encoding="utf-8")][1:]
    return [(r[1], r[2]) for r in rows]
forward, back = stops(sys.argv[1]), stops(sys.argv[2])
# Both end where they began; Shift+Tab starts from the stop Tab started from.
ring = forward[:-1]
expected = [ring[len(ring) - 1 - k] for k in range(len(ring))]
if back[:-1] != expected:
    print("focus-walk: Shift+Tab does not go back the way Tab came:", back[:-1], "not", expected)
    sys.exit(1)
PY
done
exit $status
