#!/usr/bin/env bash
# Wheeling through the grid of the real vardel over a folder whose thumbnails are all made: the
# program opens FOLDER on a virtual display with the home HOME_DIR (kept between runs, so its
# library and thumbnail cache are there), waits until it is idle, zooms out ZOOM_OUT steps and
# turns the wheel CLICKS times, DELAY ms apart, over the grid. Reports per round the processor time
# the process used while the wheel turned divided by the wall time (cores), and the time from the
# last click to the first paint after it that left every tile on screen showing its picture
# (vardel's own VARDEL_REPORT_GRID_PICTURES line); a photograph of the screen is taken 200 ms after
# the last click and kept in $GRID_WHEEL_OUT (default build/grid-wheel/) to be looked at.
#
# GRID_WHEEL_SCOPE=all wheels through All Files (the sidebar's first row), GRID_WHEEL_SCOPE=folder
# through the first folder under the project's (photo-tree.sh's folder-000), instead of what the
# window opens on.
# The display is $VARDEL_DISPLAY, else a random one (scripts/dev/lib/desktop-session.sh).
# GRID_WHEEL_PERF=FILE records the process with perf while the wheel turns (FILE.NAME-ROUND).
# With GRID_WHEEL_BASELINE=PROGRAM another build (say, main's) runs each round right after this
# one, on the same home. GRID_WHEEL_TRACE=1 has the program trace the stop (VARDEL_TRACE_GRID_STOP)
# and keeps its steps from the last click on, in ms after it, in $GRID_WHEEL_OUT/NAME-ROUND-trace.txt.
#
#   bash scripts/bench/grid-wheel.sh FOLDER HOME_DIR [ROUNDS=2] [CLICKS=400] [DELAY=50] [ZOOM_OUT=1]
#   GRID_WHEEL_PREPARE=1 bash scripts/bench/grid-wheel.sh FOLDER HOME_DIR
#       only opens the folder and waits until every thumbnail is made (the program idle for 20 s)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
folder="$(cd "$1" && pwd)"
home="$(mkdir -p "$2" && cd "$2" && pwd)"
rounds="${3:-2}"
clicks="${4:-400}"
delay="${5:-50}"
zoom_out="${6:-1}"
out="${GRID_WHEEL_OUT:-$root/build/grid-wheel}"
baseline="${GRID_WHEEL_BASELINE:-}"
mkdir -p "$out"
for tool in Xvfb xdotool import; do
  command -v "$tool" > /dev/null || { echo "grid-wheel: $tool is missing" >&2; exit 1; }
done
if [ -n "${GRID_WHEEL_PERF:-}" ] && ! command -v perf > /dev/null; then
  echo "grid-wheel: perf is missing (bash scripts/install-deps.sh --dev)" >&2
  exit 1
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-grid-wheel.XXXXXX")"
name=grid-wheel
# The display and the program's private environment (the home is the one given).
source "$root/scripts/dev/lib/desktop-session.sh"
cleanup() {
  desktop_stop
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
desktop_start 1600x1000x24
run_env+=("VARDEL_REPORT_GRID_PICTURES=1")
[ -n "${GRID_WHEEL_TRACE:-}" ] && run_env+=("VARDEL_TRACE_GRID_STOP=1")

now() { date +%s%N; }
ms() { echo $(( ($1 - $2) / 1000000 )); }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

start_program() {
  local name="$1" prog="$2"
  "${run_env[@]}" "$prog" "$folder" > "$work/$name.out.raw" 2> "$work/$name.err" &
  vardel_pid=$!
  # Each line of standard output with the time it arrived.
  (tail --pid="$vardel_pid" -F -n +1 "$work/$name.out.raw" 2> /dev/null | while IFS= read -r line; do echo "$(now) $line"; done > "$work/$name.out") &
  reader=$!
}

# Waits until the process used under 5 % of a core for quiet seconds in a row (at most limit s).
wait_idle() {
  local quiet="$1" limit="$2" calm=0 before after
  for _ in $(seq "$limit"); do
    before="$(ticks "$vardel_pid")"
    sleep 1
    after="$(ticks "$vardel_pid")"
    if [ $(( after - before )) -le $(( hz / 20 )) ]; then calm=$((calm + 1)); else calm=0; fi
    [ "$calm" -ge "$quiet" ] && return 0
  done
  echo "grid-wheel: the program was still busy after $limit s" >&2
}

stop_program() {
  kill -TERM "$vardel_pid" 2> /dev/null || true
  for _ in $(seq 100); do kill -0 "$vardel_pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$vardel_pid" 2> /dev/null || true
  wait "$vardel_pid" 2> /dev/null || true
  kill "$reader" 2> /dev/null || true
  vardel_pid=""
}

if [ -n "${GRID_WHEEL_PREPARE:-}" ]; then
  start_program prepare "$program"
  wait_idle 20 7200
  echo "grid-wheel: thumbnails under $home/.cache/Vardel: $(find "$home/.cache/Vardel" -type f | wc -l) files"
  stop_program
  exit 0
fi

declare -A cores_of shown_of
measure() {
  local name="$1" prog="$2" round="$3"
  start_program "$name-$round" "$prog"
  for _ in $(seq 100); do xdotool search --onlyvisible --pid "$vardel_pid" > /dev/null 2>&1 && break; sleep 0.1; done
  wait_idle 3 120
  local wid
  wid="$(xdotool search --onlyvisible --pid "$vardel_pid" | head -1)"
  xdotool windowactivate --sync "$wid" 2> /dev/null || true
  # The middle of the grid in the default window (1400 x 860 at the top left).
  # All Files in the sidebar (GRID_WHEEL_SCOPE=all), else the folder the window opens on.
  case "${GRID_WHEEL_SCOPE:-}" in
    all) xdotool mousemove 85 163 click 1; sleep 1; wait_idle 3 120 ;;
    folder) xdotool mousemove 108 243 click 1; sleep 1; wait_idle 3 120 ;;
  esac
  xdotool mousemove 660 450 click 1
  sleep 0.5
  for _ in $(seq "$zoom_out"); do xdotool key ctrl+minus; sleep 0.3; done
  wait_idle 3 60
  import -window root "$out/$name-$round-before.png"
  local load t0 c0 t1 c1 cores
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  local perf=""
  if [ -n "${GRID_WHEEL_PERF:-}" ]; then
    perf record -F 499 -g -p "$vardel_pid" -o "$GRID_WHEEL_PERF.$name-$round" > /dev/null 2>&1 &
    perf=$!
    sleep 1
  fi
  c0="$(ticks "$vardel_pid")"
  t0="$(now)"
  xdotool click --repeat "$clicks" --delay "$delay" 5
  t1="$(now)"
  c1="$(ticks "$vardel_pid")"
  if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" 2> /dev/null || true; fi
  sleep 0.2
  import -window root "$out/$name-$round-stopped-200ms.png"
  sleep 3
  import -window root "$out/$name-$round-stopped-3s.png"
  cores="$(awk -v c=$((c1 - c0)) -v hz="$hz" -v t=$((t1 - t0)) 'BEGIN { printf "%.2f", c / hz / (t / 1e9) }')"
  local shown picture="-"
  shown="$(awk -v t="$t1" '$1 > t && /vardel: grid shows every picture on screen/ { print $1; exit }' "$work/$name-$round.out")"
  [ -n "$shown" ] && picture="$(ms "$shown" "$t1")"
  if [ -n "${GRID_WHEEL_TRACE:-}" ]; then
    awk -v t="$t1" '$4 == "trace" && $5 > t - 100000000 { $1 = sprintf("%8.1f", ($5 - t) / 1e6); $2 = $3 = $4 = $5 = ""; print }' \
      "$work/$name-$round.out" > "$out/$name-$round-trace.txt"
  fi
  cores_of[$name]+="$cores "
  [ "$picture" != "-" ] && shown_of[$name]+="$picture "
  echo "round $round $name: $clicks clicks ${delay} ms apart over $(ms "$t1" "$t0") ms: $cores cores;" \
       "every picture on screen ${picture} ms after the last click (load $load)"
  stop_program
}
for round in $(seq "$rounds"); do
  measure vardel "$program" "$round"
  [ -n "$baseline" ] && measure baseline "$baseline" "$round"
done
median() { printf '%s\n' "$@" | sort -n | awk 'NF { a[++n] = $1 } END { if (n == 0) print "-"; else print (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }'; }
for name in vardel ${baseline:+baseline}; do
  echo "grid-wheel: $name, $rounds rounds: cores median $(median ${cores_of[$name]}), pictures after the stop median" \
       "$(median ${shown_of[$name]:-}) ms"
done
