#!/usr/bin/env bash
# Opens the real vardel on projects that hold one chain of nested folders (each level named
# "level-NNNNN-of-a-chain", a picture at the top and one at the bottom), under a virtual display with
# a fresh home each, and records per chain the time until the sidebar's folders were listed and the
# program's peak resident memory (VmHWM) once the folder tree, the scan and the watcher settled,
# against a project of one folder:
#
#   bash scripts/dev/deep-folders.sh [OUTPUT_FOLDER] [DEPTHS...]   (default: build/deep-folders, 1000 2000 4000)
#
# Chains past PATH_MAX are made with paths relative to each level's parent. Needs a built vardel
# (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool, ImageMagick and python3. $VARDEL_DISPLAY
# picks the display; $VARDEL_SETTLE the seconds waited after the listing (default 8).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/deep-folders}" && cd "${1:-$root/build/deep-folders}" && pwd)"
shift || true
depths=("$@")
[ ${#depths[@]} -gt 0 ] || depths=(1000 2000 4000)
for tool in Xvfb xdotool import convert python3; do
  command -v "$tool" > /dev/null || { echo "deep-folders: $tool is missing" >&2; exit 1; }
done
[ -x "$program" ] || { echo "deep-folders: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-deep.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home"
name=deep-folders
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start
cleanup() {
  desktop_stop
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
figures="$out/figures.txt"
: > "$figures"
record() { echo "$*" | tee -a "$figures"; }
peak() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$vardel_pid/status" 2> /dev/null || echo "?"; }
settle="${VARDEL_SETTLE:-8}"

# A chain of DEPTH folders below FOLDER, a picture at its top and one at its bottom.
chain() {
  local folder="$1" depth="$2"
  convert -size 64x48 xc:teal "$work/picture.png"
  python3 - "$folder" "$depth" "$work/picture.png" << 'EOF'
import os, sys, shutil
folder, depth, picture = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(folder, exist_ok=True)
data = open(picture, "rb").read()
def put(fd, name):
    out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
    os.write(out, data)
    os.close(out)
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
put(fd, "top.png")
for level in range(depth):
    name = "level-%05d-of-a-chain" % level
    os.mkdir(name, dir_fd=fd)
    child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = child
put(fd, "bottom.png")
os.close(fd)
EOF
}

for depth in 0 "${depths[@]}"; do
  rm -rf "$home"
  mkdir -p "$home"
  project="$home/Pictures/Chain-$depth"
  chain "$project" "$depth"
  started=$(date +%s.%N)
  launch "$project"
  wait_for 120 "the folder listing" logged "Folder listing:"
  listed="$(echo "$(date +%s.%N) - $started" | bc)"
  sleep "$settle"
  shot "chain-$depth" 0
  record "depth $depth: folders listed after $listed s; peak RSS $(peak) MiB; $(grep -o 'Folder listing: [0-9]* folders in [0-9.]*s' "$vardel_log" | head -1)"
  quit_program
  cp "$vardel_log" "$out/chain-$depth.log" 2> /dev/null || true
done
echo "deep-folders: figures in $figures"
