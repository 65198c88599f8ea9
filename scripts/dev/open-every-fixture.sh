#!/usr/bin/env bash
# Opens every media file of the shared fixtures (and a few hostile files made here) one after
# another in the real program under Xvfb: each is selected in the grid, then shown in the viewer,
# stepping with the arrow keys. After every step the program must still run; its resident memory
# is printed with each step, and screenshots go to the output folder.
#
#   bash scripts/dev/open-every-fixture.sh [FIXTURES_DIR] [OUTPUT_DIR]
#
# FIXTURES_DIR defaults to ../shared/fixtures beside the repository, OUTPUT_DIR to
# build/fixture-run. Needs a built build/Vardel/vardel, Xvfb, xdotool, ImageMagick's import and
# Python 3 (all installed by scripts/install-deps.sh). Copies of the fixtures go to a temporary
# folder, never into the repository.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fixtures="${1:-$repo/../shared/fixtures}"
out="${2:-$repo/build/fixture-run}"
program="${VARDEL_BUILD_DIR:-$repo/build}/Vardel/vardel"
[ -x "$program" ] || { echo "no program at $program: build the vardel target first" >&2; exit 1; }
[ -d "$fixtures" ] || { echo "no fixtures at $fixtures" >&2; exit 1; }
for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
vardel_pid=""
cleanup() {
    [ -n "$vardel_pid" ] && kill "$vardel_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out" "$work"/{home,config,data,cache,runtime} "$work/Fixtures"
chmod 700 "$work/runtime"

# The media files, flattened into one project folder (the folder names become part of the names).
count=0
while IFS= read -r -d '' file; do
    relative="${file#"$fixtures"/}"
    cp -- "$file" "$work/Fixtures/${relative//\//_}"
    count=$((count + 1))
done < <(find "$fixtures" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.webp' \
                                    -o -iname '*.gif' -o -iname '*.heic' -o -iname '*.mp4' -o -iname '*.mov' \
                                    -o -iname '*.m4v' -o -iname '*.mp3' -o -iname '*.wav' -o -iname '*.m4a' \) -print0)
# Hostile files: a PNG header claiming 100000 x 100000 pixels, a PNG with a 50 MB text chunk, a
# 2 GB sparse file named .jpg and a 1 x 1 JPEG.
python3 - "$work/Fixtures" <<'PY'
import struct, sys, zlib
folder = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
def png(name, width, height, extra=b'', idat=None):
    if idat is None:
        idat = zlib.compress(b''.join(b'\0' + bytes(3 * width) for _ in range(height)))
    with open(f'{folder}/{name}', 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) + extra
                + chunk(b'IDAT', idat) + chunk(b'IEND', b''))
png('hostile-claims-ten-gigapixels.png', 100000, 100000, idat=zlib.compress(b'\0' * 1000))
png('hostile-50mb-text-chunk.png', 64, 64, extra=chunk(b'tEXt', b'parameters\0' + b'x' * (50 * 1024 * 1024)))
with open(f'{folder}/hostile-sparse-2gb.jpg', 'wb') as f:
    f.truncate(2 * 1024 ** 3)
PY
if command -v convert >/dev/null; then convert -size 1x1 xc:red "$work/Fixtures/one-pixel.jpg"; fi
total=$(find "$work/Fixtures" -type f | wc -l)
echo "fixture files: $count, with the made ones: $total"

# A display of our own.
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp > "$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

run_env=(env -i HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
         XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" PATH="$PATH" LANG=C.UTF-8
         DISPLAY="$display" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/no-bus")
"${run_env[@]}" "$program" --report-startup "$work/Fixtures" > "$out/vardel.out" 2> "$out/vardel.log" &
vardel_pid=$!
x() { DISPLAY="$display" xdotool "$@"; }
shot() { DISPLAY="$display" import -window root "$out/$1.png"; }
rss() { awk '/^VmRSS/ { printf "%d MB", $2 / 1024 }' "/proc/$vardel_pid/status" 2>/dev/null || echo "gone"; }
# The processor time the program has used so far (user and system, every thread).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f s CPU", ($14 + $15) / hz }' "/proc/$vardel_pid/stat" 2>/dev/null || echo "gone"; }
alive() {
    if ! kill -0 "$vardel_pid" 2>/dev/null; then
        wait "$vardel_pid" || status=$?
        echo "FAILED: the program ended (status ${status:-0}) after: $1" >&2
        tail -n 20 "$out/vardel.log" >&2
        vardel_pid=""
        exit 1
    fi
}

for _ in $(seq 300); do grep -q "first window painted" "$out/vardel.out" && break; sleep 0.1; alive "start"; done
window=$(x search --sync --onlyvisible --name '^Fixtures$' | head -n1)
sleep 3  # the first scan and the thumbnails
alive "the first scan"
echo "after the scan: $(rss), $(cpu)"
shot "grid"

# The grid: the first tile, then every one by the arrow key.
x windowfocus --sync "$window"
x mousemove --window "$window" 449 173 click 1
for i in $(seq "$total"); do
    sleep 0.7
    alive "selecting tile $i in the grid"
    echo "grid tile $i: $(rss), $(cpu)"
    x key Right
done
shot "grid-last"

# The viewer: the first tile opened, then every file by the arrow key.
x mousemove --window "$window" 449 173 click --repeat 2 --delay 80 1
for i in $(seq "$total"); do
    sleep 1
    alive "showing file $i in the viewer"
    echo "viewer file $i: $(rss), $(cpu)"
    shot "viewer-$i"
    x key Right
done

kill -TERM "$vardel_pid"
wait "$vardel_pid" && status=0 || status=$?
vardel_pid=""
echo "ended with status $status; log lines: $(wc -l < "$out/vardel.log"), log bytes: $(wc -c < "$out/vardel.log")"
[ "$status" -eq 0 ]
