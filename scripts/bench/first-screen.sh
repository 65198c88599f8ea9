#!/usr/bin/env bash
# The first screen of a new folder: the real vardel opens a folder of COUNT PNGs that its library
# has never seen (a fresh home each round, so a fresh library and thumbnail cache), on a virtual
# display. Reports per round the time from the start of the process to its first painted window
# (its own "--report-startup" line) and to the moment the grid's area of the screen last changed,
# that is when every tile of the first screen shows its thumbnail (the area is photographed over
# and over; the figure is the start of the first photograph equal to the final picture, so it is
# late by at most one photograph's time, which is printed too). Medians at the end.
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
for tool in Xvfb xdotool import python3; do
  command -v "$tool" > /dev/null || { echo "first-screen: $tool is missing" >&2; exit 1; }
done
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

display=":$(( (RANDOM % 400) + 500 ))"
Xvfb "$display" -screen 0 "$screen" -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
vardel_pid=""
cleanup() {
  [ -n "$vardel_pid" ] && kill "$vardel_pid" 2> /dev/null || true
  kill "$xvfb" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.1; done

now() { date +%s%N; }
ms() { echo $(( ($1 - $2) / 1000000 )); }
firsts=()
settles=()
for round in $(seq "$rounds"); do
  home="$work/home-$round"
  mkdir -p "$home" "$work/runtime-$round"
  chmod 700 "$work/runtime-$round"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  # The program's lines, each with the time it arrived.
  mkfifo "$work/lines-$round"
  while IFS= read -r line; do echo "$(now) $line"; done < "$work/lines-$round" > "$work/vardel-$round.out" &
  reader=$!
  start="$(now)"
  env -i "HOME=$home" "DISPLAY=$display" "XDG_RUNTIME_DIR=$work/runtime-$round" "PATH=/usr/bin:/bin" \
    "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache" \
    "QT_QPA_PLATFORM=xcb" "LANG=C.UTF-8" \
    "$program" --report-startup "$folder" > "$work/lines-$round" 2> "$work/vardel-$round.err" &
  vardel_pid=$!
  # Photographs of the grid's area, each with the time it began, until it has not changed for 5 s.
  : > "$work/shots-$round"
  last="" since="$(now)" slowest=0
  while :; do
    t="$(now)"
    sum="$(import -window root -crop "$area" rgb:- 2> /dev/null | md5sum | cut -c1-32)"
    t2="$(now)"
    took="$(ms "$t2" "$t")"
    [ "$took" -gt "$slowest" ] && slowest="$took"
    echo "$t $sum" >> "$work/shots-$round"
    if [ "$sum" != "$last" ]; then last="$sum"; since="$t"; fi
    [ "$(ms "$t" "$since")" -ge 5000 ] && break
    [ "$(ms "$t" "$start")" -ge 60000 ] && { echo "first-screen: the screen did not settle in 60 s" >&2; break; }
  done
  settled="$(awk -v s="$last" '$2 == s { print $1; exit }' "$work/shots-$round")"
  import -window root "$out/round-$round-settled.png"
  painted="$(awk '/vardel: first window painted/ { print $1; exit }' "$work/vardel-$round.out")"
  first="$([ -n "$painted" ] && ms "$painted" "$start" || echo "?")"
  settle="$(ms "$settled" "$start")"
  firsts+=("$first")
  settles+=("$settle")
  echo "round $round: first window ${first} ms, first screen settled ${settle} ms" \
       "(photographs up to ${slowest} ms apart; load $load)"
  # Quit (the program ends normally on SIGTERM) and wait for it to end.
  kill -TERM "$vardel_pid" 2> /dev/null || true
  for _ in $(seq 100); do kill -0 "$vardel_pid" 2> /dev/null || break; sleep 0.1; done
  wait "$vardel_pid" "$reader" 2> /dev/null || true
  vardel_pid=""
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo "first-screen: $count PNGs of 512 x 512, $rounds rounds, $(nproc) CPUs:" \
     "first window median $(median "${firsts[@]}") ms, first screen settled median $(median "${settles[@]}") ms"
