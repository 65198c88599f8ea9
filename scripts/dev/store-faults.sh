#!/usr/bin/env bash
# Runs the real vardel under a virtual display with a fresh home through three faults of the disks
# under it, and saves a screenshot after each step, the program's logs, and its time and peak
# resident memory (VmHWM) per run into OUTPUT_FOLDER/figures.txt:
#
#   cut      the library file is cut to 0 bytes while the program runs, then a tile is clicked: the
#            program must go on and show the library's failure (a store reading through a memory map
#            ends with SIGBUS here);
#   thumbs   the thumbnail cache lies on a full tmpfs ($XDG_CACHE_HOME): the window says once why
#            thumbnails cannot be saved, the tiles show the pictures made in memory, the log folds the
#            repeated failure; when room comes back the pictures are saved without a relaunch;
#   trash    Move to Trash of a file whose name is 250 bytes long.
#
#   bash scripts/dev/store-faults.sh [OUTPUT_FOLDER] [CASES...]   (default: build/store-faults, all)
#
# Needs root (the tmpfs), a built vardel (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool
# and ImageMagick. $VARDEL_DISPLAY picks the display; $VARDEL_PICTURES the number of pictures of
# the thumbnail case (default 1500).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/store-faults}" && cd "${1:-$root/build/store-faults}" && pwd)"
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(cut thumbs trash)
for tool in Xvfb xdotool import convert; do
  command -v "$tool" > /dev/null || { echo "store-faults: $tool is missing" >&2; exit 1; }
done
[ -x "$program" ] || { echo "store-faults: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-faults.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home"
name=store-faults
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start
tmpfs=""
cleanup() {
  desktop_stop
  wait 2> /dev/null || true
  [ -n "$tmpfs" ] && umount -l "$tmpfs" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
figures="$out/figures.txt"
: > "$figures"

started=0
start() {
  started=$(date +%s.%N)
  launch "$@"
}
# The running program's peak resident memory, in MiB.
peak() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$vardel_pid/status" 2> /dev/null || echo "?"; }
record() { echo "$*" | tee -a "$figures"; }
alive() { kill -0 "$vardel_pid" 2> /dev/null; }
pictures() {
  local folder="$1" count="$2" size="$3"
  mkdir -p "$folder"
  seq 1 "$count" | xargs -P 4 -I{} sh -c \
    'convert -size '"$size"' "gradient:rgb($(({} % 255)),90,140)-rgb(20,$(({} * 7 % 255)),60)" "'"$folder"'/made-{}.png"'
}
window_of() { window_named "$1"; }
# A click in the middle of the first row of the grid.
click_tile() {
  local id
  id="$(window_of Renders)"
  click_in "$id" 420 190
}

for case in "${cases[@]}"; do
  rm -rf "$home"
  mkdir -p "$home"
  project="$home/Pictures/Renders"
  case "$case" in
  cut)
    pictures "$project" 400 64x48
    library="$home/.local/share/Vardel/Vardel.sqlite"
    start "$project"
    wait_for 60 "the scan" logged "Scan"
    shot cut-indexed 6
    # A change since the last checkpoint: the log gives the library's size from then on.
    click_tile
    sleep 1
    xdotool key 5 2> /dev/null || true
    sleep 2
    ls -l "$library"* | tee -a "$figures"
    truncate -s 0 "$library"
    click_tile
    sleep 1
    xdotool key Right 2> /dev/null || true
    shot cut-after-click 3
    if alive; then
      record "cut: the program runs on after the cut; peak RSS $(peak) MiB; damage logged: $(grep -c 'library file is damaged' "$vardel_log" || true)"
      quit_program
    else
      wait "$vardel_pid" 2> /dev/null && status=0 || status=$?
      vardel_pid=""
      record "cut: the program ended with status $status after the cut"
    fi
    ;;
  thumbs)
    count="${VARDEL_PICTURES:-1500}"
    pictures "$project" "$count" 640x480
    tmpfs="$home/.cache"
    mkdir -p "$tmpfs"
    mount -t tmpfs -o size=16m,mode=0700 tmpfs "$tmpfs"
    # Every free byte taken.
    dd if=/dev/zero of="$tmpfs/filler" bs=64k status=none 2> /dev/null || true
    start "$project"
    wait_for 60 "the first failed thumbnail" logged "Failed to write thumbnail"
    shot thumbs-full 1
    shot thumbs-full-later 7
    xdotool key ctrl+shift+Page_Down 2> /dev/null || true
    shot thumbs-full-scrolled 4
    made="$(find "$tmpfs" -name '*.heic' | wc -l)"
    record "thumbs: full disk: $(grep -c 'Failed to write thumbnail' "$vardel_log" || true) failure lines for $count pictures, $made thumbnails on disk, peak RSS $(peak) MiB"
    rm -f "$tmpfs/filler"
    cleared=$(date +%s.%N)
    for _ in $(seq 300); do
      made="$(find "$tmpfs" -name '*.heic' | wc -l)"
      [ "$made" -ge "$count" ] && break
      sleep 1
    done
    record "thumbs: room again: $made thumbnails on disk $(echo "$(date +%s.%N) - $cleared" | bc) s later; peak RSS $(peak) MiB"
    shot thumbs-room-again 2
    quit_program
    umount -l "$tmpfs" 2> /dev/null || true
    tmpfs=""
    ;;
  trash)
    pictures "$project" 3 64x48
    long="$(printf 'a%.0s' $(seq 1 246)).png"
    convert -size 64x48 xc:orange "$project/$long"
    start "$project"
    wait_for 60 "the scan" logged "Scan"
    shot trash-indexed 4
    id="$(window_of Renders)"
    # The long name sorts first by name: select it, then Move to Trash and confirm.
    click_in "$id" 450 170
    sleep 1
    xdotool key Delete
    shot trash-confirm 2
    # Cancel has the focus: the confirming button is the one before it.
    xdotool key shift+Tab space
    shot trash-done 3
    trashed="$( (find "$home/.local/share/Trash/files" -type f 2> /dev/null || true) | wc -l)"
    record "trash: $trashed item(s) in the trash; original present: $([ -e "$project/$long" ] && echo yes || echo no)"
    ls "$home/.local/share/Trash/files" "$home/.local/share/Trash/info" 2> /dev/null | tee -a "$figures" || true
    quit_program
    ;;
  esac
  record "$case: run took $(echo "$(date +%s.%N) - $started" | bc) s"
  cp "$vardel_log" "$out/$case.log" 2> /dev/null || true
done
echo "store-faults: figures in $figures"
