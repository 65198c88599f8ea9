#!/usr/bin/env bash
# The first screen of a new folder: the real vardel opens a folder of COUNT PNGs that its library
# has never seen (a fresh home each round, so a fresh library and thumbnail cache), on a virtual
# display. Reports per round the time from the start of the process to its first painted window
# (its own "--report-startup" line) and to the moment the grid's area of the screen last changed,
# that is when every tile of the first screen shows its thumbnail (the area is photographed over
# and over; the figure is the start of the first photograph equal to the final picture, so it is
# late by at most one photograph's time, which is printed too). Vardel also says itself when a
# paint left every tile on screen showing its picture (VARDEL_REPORT_GRID_PICTURES): the last such
# line is the finer figure, "pictures". Medians at the end.
#
# With FIRST_SCREEN_BASELINE=PROGRAM, another build of vardel (say, of the main branch) opens the
# folder in each round right after this one, under the name "baseline".
# With FIRST_SCREEN_PEER=gwenview, Debian's gwenview opens the same folder in each round right
# after Vardel (interleaved rounds, a fresh home each time); its first window is the moment a
# window of it is mapped, its settle time comes from photographs of the whole screen.
#
#   bash scripts/bench/first-screen.sh [COUNT] [ROUNDS]        (defaults: 1000 and 3)
#
# The settled screen of each round is kept in build/first-screen/ (or $FIRST_SCREEN_OUT) to be
# looked at.
# Needs a built vardel (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool, ImageMagick's
# import and python3 (which writes the PNGs: 512 x 512 RGB, smooth colour fields, each its own).
# The files stay in the page cache between rounds; the load of the machine is printed with each
# round. The grid's area is for the default window (1400 x 860 at the top left of 1600 x 1000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
count="${1:-1000}"
rounds="${2:-3}"
out="${FIRST_SCREEN_OUT:-$root/build/first-screen}"
mkdir -p "$out"
screen="1600x1000x24"
area="820x700+255+70"  # the grid, without the tool bar, the sidebar, the inspector and the toasts
peer="${FIRST_SCREEN_PEER:-}"
case "$peer" in ""|gwenview) ;; *) echo "first-screen: unknown peer $peer" >&2; exit 1 ;; esac
for tool in Xvfb xdotool import python3 $peer; do
  command -v "$tool" > /dev/null || { echo "first-screen: $tool is missing" >&2; exit 1; }
done
baseline="${FIRST_SCREEN_BASELINE:-}"
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "first-screen: no program at $baseline" >&2; exit 1; }
[ -x "$program" ] || { echo "first-screen: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-first-screen.XXXXXX")"
chmod 700 "$work"
folder="$work/Renders"
mkdir -p "$folder"
python3 - "$folder" "$count" <<'PY'
import math, random, struct, sys, zlib
folder, count = sys.argv[1], int(sys.argv[2])
w = h = 512
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
for i in range(count):
    rnd = random.Random(i)
    a, b, c = (rnd.uniform(0.004, 0.03) for _ in range(3))
    base = [rnd.randrange(40, 200) for _ in range(3)]
    row = bytearray(3 * w)
    row[0::3] = bytes(int(base[0] + 50 * math.sin(x * a)) & 255 for x in range(w))
    row[2::3] = bytes(int(base[2] + 40 * math.sin(x * c)) & 255 for x in range(w))
    rows = bytearray()
    for y in range(h):
        line = bytearray(row)
        line[1::3] = bytes((int(base[1] + 50 * math.cos(y * b)) & 255,)) * w
        rows += b"\0" + line
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    with open(f"{folder}/render-{i:04d}.png", "wb") as f:
        f.write(png)
PY

# A display of its own: $FIRST_SCREEN_DISPLAY, or the first free one of :70-:79.
display="${FIRST_SCREEN_DISPLAY:-}"
if [ -z "$display" ]; then
  for n in $(seq 70 79); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "first-screen: no free display among :70-:79" >&2; exit 1; }
fi
Xvfb "$display" -screen 0 "$screen" -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
vardel_pid=""
cleanup() {
  [ -n "$vardel_pid" ] && kill "$vardel_pid" 2> /dev/null || true
  [ -n "$vardel_pid" ] && pkill -P "$vardel_pid" 2> /dev/null || true
  kill "$xvfb" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.1; done

now() { date +%s%N; }
ms() { echo $(( ($1 - $2) / 1000000 )); }
declare -A firsts settles pictures
# One round of one program: measure NAME ROUND CROP; the program's command line is in "${command[@]}".
measure() {
  local name="$1" round="$2" crop="$3"
  local home="$work/home-$name-$round"
  mkdir -p "$home" "$work/runtime-$name-$round"
  chmod 700 "$work/runtime-$name-$round"
  local load
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  # The program's lines, each with the time it arrived.
  local lines="$work/lines-$name-$round" out="$work/$name-$round.out"
  mkfifo "$lines"
  while IFS= read -r line; do echo "$(now) $line"; done < "$lines" > "$out" &
  local reader=$!
  local start
  start="$(now)"
  env -i "HOME=$home" "DISPLAY=$display" "XDG_RUNTIME_DIR=$work/runtime-$name-$round" "PATH=/usr/bin:/bin" \
    "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache" \
    "QT_QPA_PLATFORM=xcb" "LANG=C.UTF-8" "VARDEL_REPORT_GRID_PICTURES=1" \
    "${command[@]}" > "$lines" 2> "$work/$name-$round.err" &
  vardel_pid=$!
  # Photographs of the area, each with the time it began, until it has not changed for 5 s; a
  # window of the program mapped is noted with the time of the photograph before which it came.
  local shots="$work/shots-$name-$round"
  : > "$shots"
  local last="" since mapped="" slowest=0 t t2 took sum
  since="$(now)"
  while :; do
    t="$(now)"
    if [ -z "$mapped" ] && xdotool search --onlyvisible --pid "$vardel_pid" > /dev/null 2>&1; then mapped="$t"; fi
    sum="$(import -window root -crop "$crop" rgb:- 2> /dev/null | md5sum | cut -c1-32)"
    t2="$(now)"
    took="$(ms "$t2" "$t")"
    [ "$took" -gt "$slowest" ] && slowest="$took"
    echo "$t $sum" >> "$shots"
    if [ "$sum" != "$last" ]; then last="$sum"; since="$t"; fi
    [ "$(ms "$t" "$since")" -ge 5000 ] && break
    [ "$(ms "$t" "$start")" -ge 60000 ] && { echo "first-screen: the screen did not settle in 60 s" >&2; break; }
  done
  local settled painted shown
  settled="$(awk -v s="$last" '$2 == s { print $1; exit }' "$shots")"
  import -window root "$out_folder/round-$round-$name-settled.png"
  painted="$(awk '/vardel: first window painted/ { print $1; exit }' "$out")"
  [ -z "$painted" ] && painted="$mapped"
  # The program says so at each change to every tile showing its picture: the last time counts (it
  # may come during the photograph that found the final screen).
  shown="$(awk '/vardel: grid shows every picture on screen/ { t = $1 } END { print t }' "$out")"
  local first settle picture="-"
  first="$([ -n "$painted" ] && ms "$painted" "$start" || echo "?")"
  settle="$(ms "$settled" "$start")"
  [ -n "$shown" ] && picture="$(ms "$shown" "$start")"
  firsts[$name]+="$first "
  settles[$name]+="$settle "
  [ "$picture" != "-" ] && pictures[$name]+="$picture "
  echo "round $round $name: first window ${first} ms, first screen settled ${settle} ms" \
       "(pictures ${picture} ms; photographs up to ${slowest} ms apart; load $load)"
  # Quit (Vardel ends normally on SIGTERM) and wait for it to end.
  kill -TERM "$vardel_pid" 2> /dev/null || true
  for _ in $(seq 100); do kill -0 "$vardel_pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$vardel_pid" 2> /dev/null || true
  wait "$vardel_pid" "$reader" 2> /dev/null || true
  vardel_pid=""
}
out_folder="$out"
for round in $(seq "$rounds"); do
  command=("$program" --report-startup "$folder")
  measure vardel "$round" "$area"
  if [ -n "$baseline" ]; then
    command=("$baseline" --report-startup "$folder")
    measure baseline "$round" "$area"
  fi
  if [ "$peer" = gwenview ]; then
    command=(gwenview "$folder")
    measure gwenview "$round" "${screen%x24}+0+0"
  fi
done
median() { printf '%s\n' "$@" | sort -n | awk 'NF { a[++n] = $1 } END { if (n == 0) print "-"; else print (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }'; }
for name in vardel ${baseline:+baseline} $peer; do
  echo "first-screen: $name, $count PNGs of 512 x 512, $rounds rounds, $(nproc) CPUs:" \
       "first window median $(median ${firsts[$name]}) ms, first screen settled median $(median ${settles[$name]}) ms," \
       "pictures median $(median ${pictures[$name]:-}) ms"
done
