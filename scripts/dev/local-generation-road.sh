#!/usr/bin/env bash
# Walks the real vardel through local generation as a user would, with nothing downloaded from the
# internet: lumagen's tiny random Z-Image model is laid out as the catalogue's eleven files, pinned
# by a development pin table (VARDEL_LOCAL_MODEL_PINS) and served over https by Debian's nginx on a
# free loopback port, which the setting "generation.local.assetServer" names as the asset server
# (scripts/dev/lib/local-model-server.sh).
# The program runs under a virtual display with a private home and a project folder; xdotool opens
# the project, switches to Generate, downloads the model from the setup card (with its
# confirmation), types a prompt, saves a snippet and inserts it at the caret, sets the seed mode to Increment and the image count to 3, and
# generates with Ctrl+Return from the prompt. Screenshots are taken while the images are made and after; the three PNGs'
# metadata is read back (their seeds must be s, s+1, s+2) and Show in Library is chosen on one. Last, a
# job is cancelled and Try Again, with the image count at 4, must make exactly one image.
#
#   bash scripts/dev/local-generation-road.sh [OUTPUT_FOLDER]   (default: build/local-generation-road)
#
# Needs a built vardel, lumagen and vardel_local_tiny_models (build/, or $VARDEL_BUILD_DIR), Xvfb,
# xdotool, ImageMagick's import, nginx, openssl and python3. $VARDEL_DISPLAY picks the display and
# VARDEL_THEME=dark the dark look.
# The clicks are placed for the default window (1400 x 860 at the top left of a 1600 x 1000 screen).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
program="${VARDEL_PROGRAM:-$build/Vardel/vardel}"
writer="$build/Vardel/local/vardel_local_tiny_models"
out="$(mkdir -p "${1:-$build/local-generation-road}" && cd "${1:-$build/local-generation-road}" && pwd)"
for tool in Xvfb xdotool import openssl python3; do
  command -v "$tool" > /dev/null || { echo "local-generation-road: $tool is missing" >&2; exit 1; }
done
for file in "$program" "$writer"; do
  [ -x "$file" ] || { echo "local-generation-road: no program at $file (build vardel, lumagen and vardel_local_tiny_models)" >&2; exit 1; }
done
# Only what an earlier run of this script left there.
rm -f "$out"/[0-9][0-9]-*.png "$out/failed-waiting.png" "$out"/vardel*.log "$out/seeds.txt"

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-local-road.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home/.config/Vardel" "$work/runtime"
chmod 700 "$work/runtime"
project="$home/Pictures/Renders"
mkdir -p "$project"
convert -size 96x64 "plasma:" "$project/sketch.png" 2> /dev/null || true

name=local-generation-road
source "$root/scripts/dev/lib/desktop-session.sh"
source "$root/scripts/dev/lib/local-model-server.sh"
cleanup() {
  desktop_stop
  model_server_stop
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
model_server_start
theme="${VARDEL_THEME:-light}"
case "$theme" in light|dark) ;; *) echo "local-generation-road: VARDEL_THEME is light or dark" >&2; exit 2 ;; esac
printf '{"generation.local.assetServer": "https://127.0.0.1:%s", "appearance.theme": "%s"}\n' "$model_server_port" "$theme" \
  > "$home/.config/Vardel/Vardel.json"

desktop_start

# The program's environment: a private home, the development pins, lumagen's tiny architecture
# (the worker takes its VARDEL_WORKER_* switches from the program), and the model hub offline: the
# walk reaches no host but the loopback asset server, and the setup card shows no notice of a hub
# that refused or could not be reached, which would move the card's buttons from where the clicks go.
run_env+=("VARDEL_LOCAL_MODEL_PINS=$model_pins"
         "VARDEL_WORKER_ZIMAGE_ARCHITECTURE=tiny" "VARDEL_WORKER_THREADS=2" "HF_HUB_OFFLINE=1")
outputs() { ls "$project"/z-image-turbo_*.png 2> /dev/null | wc -l; }
one_output() { [ "$(outputs)" -ge 1 ]; }
three_outputs() { [ "$(outputs)" -ge 3 ]; }
three_saved() { [ "$(grep -c 'completed and saved' "$vardel_log")" -ge 3 ]; }

launch "$project"
wait_for 30 "the project window" window_shown "Renders"
logged "Using the model pin table" || { echo "local-generation-road: the pin table was not used:" >&2; grep -i "pin table" "$vardel_log" >&2; exit 1; }
shot project-open 3
# The sidebar's Generate switch: with no model installed the empty canvas shows the setup card
# (the panel says "No Settings Yet"). Its "Other Models" menu lists the catalogue's models.
xdotool mousemove 54 75 click 1
shot generate-section 2
xdotool mousemove 680 532 click 1
shot model-picker 1
xdotool mousemove 737 653 click 1
shot z-image-turbo-chosen 1
# The card's "Download Model", its confirmation, and "Download".
xdotool mousemove 680 486 click 1
shot download-confirmation 1
xdotool mousemove 722 569 click 1
wait_for 60 "the model's installation" logged "Local model z-image-turbo-q4 installed"
shot model-installed 1
# The prompt; a snippet saved from the prompt library ("Save Current Prompt") and inserted at the caret.
xdotool mousemove 1259 206 click 1
sleep 0.3
xdotool type --delay 20 "a lighthouse on a cliff at dusk"
xdotool mousemove 1339 156 click 1
shot snippets-empty 1
xdotool mousemove 1247 527 click 1
sleep 0.8
xdotool type --delay 20 "Golden hour"
xdotool mousemove 689 420 click 1
sleep 0.2
xdotool key ctrl+a
xdotool type --delay 20 "golden hour light"
xdotool mousemove 813 532 click 1
sleep 0.6
xdotool mousemove 1340 188 click 1
xdotool key ctrl+End
# The first press closes what is left of the popover that offered the editor; the second opens it.
xdotool mousemove 1339 156 click 1
sleep 0.8
xdotool mousemove 1339 156 click 1
shot snippet-library 1
xdotool mousemove 1260 304 click 1
shot snippet-inserted 1
# Advanced: holding the seed's mode button opens its menu; Increment. The image count up to 3.
xdotool mousemove 1181 356 click 1
sleep 0.5
xdotool mousemove 1371 532 mousedown 1
sleep 0.9
shot seed-modes 0
xdotool mouseup 1
sleep 0.4
xdotool mousemove 1416 614 click 1
sleep 0.3
xdotool mousemove 1215 827 click 1
sleep 0.3
xdotool mousemove 1215 827 click 1
shot ready-to-generate 1
# Generate from the keyboard: Ctrl+Return in the prompt editor.
xdotool mousemove 1259 206 click 1
sleep 0.3
xdotool key ctrl+End ctrl+Return
# While the first image is made: its preview, step and time left on the canvas, the queue beside.
wait_for 60 "the first preview" logged "Started local job"
shot generating 5
wait_for 60 "the first image" one_output
shot first-image-saved 1
# The worker stays loaded: the second image's steps come at once, with its preview and time left.
second_started() { [ "$(grep -c 'Started local job' "$vardel_log")" -ge 2 ]; }
wait_for 60 "the second image's start" second_started
shot second-image-steps 6
wait_for 180 "three images" three_outputs
wait_for 30 "the third job's save" three_saved
shot three-images 2

# The seeds as Vardel's extractor indexed them, and as the files' own "parameters" chunks say.
python3 - "$home/.local/share/Vardel/Vardel.sqlite" "$project" > "$out/seeds.txt" <<'PY'
import glob, os, re, sqlite3, struct, sys, zlib
library, project = sys.argv[1:3]
def parameters(path):
    data = open(path, "rb").read()
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"iTXt" and body.startswith(b"parameters\0"):
            rest = body[len(b"parameters\0"):]
            compressed, rest = rest[0], rest[2:]
            rest = rest.split(b"\0", 2)[2]
            return (zlib.decompress(rest) if compressed else rest).decode()
        if kind == b"tEXt" and body.startswith(b"parameters\0"):
            return body[len(b"parameters\0"):].decode("latin-1")
        at += 12 + length
    return ""
connection = sqlite3.connect("file:%s?mode=ro" % library, uri=True)
indexed = dict(connection.execute("SELECT relativePath, seed FROM media WHERE relativePath LIKE 'z-image-turbo_%'"))
seeds = []
for path in sorted(glob.glob(os.path.join(project, "z-image-turbo_*.png"))):
    name = os.path.basename(path)
    written = re.search(r"Seed: (-?\d+)", parameters(path))
    print("%s: indexed seed %s, parameters seed %s" % (name, indexed.get(name), written.group(1) if written else None))
    if not written or indexed.get(name) != written.group(1):
        sys.exit("%s: the indexed seed and the file's differ" % name)
    if "a lighthouse on a cliff at dusk, golden hour light" not in parameters(path):
        sys.exit("%s: the prompt lacks the inserted snippet" % name)
    seeds.append(int(written.group(1)))
seeds.sort()
if len(seeds) != 3 or seeds != [seeds[0], seeds[0] + 1, seeds[0] + 2]:
    sys.exit("the seeds are not s, s+1, s+2: %s" % seeds)
print("seeds s, s+1, s+2 with s = %d" % seeds[0])
PY
cat "$out/seeds.txt"

# Show in Library on the newest history row: the Library section with the file chosen.
xdotool mousemove 120 218 click 3
shot history-menu 1
xdotool mousemove 194 228 click 1
shot shown-in-library 2

# Try Again runs one image whatever the form's count: a job cancelled on the canvas, then Try Again
# from its history row with the count at 4.
started() { grep -c 'Started local job' "$vardel_log"; }
xdotool mousemove 54 75 click 1
sleep 1
xdotool mousemove 1152 827 click 1
sleep 0.3
xdotool mousemove 1152 827 click 1
before="$(started)"
xdotool mousemove 1259 206 click 1
xdotool key ctrl+Return
one_more() { [ "$(started)" -gt "$before" ]; }
wait_for 60 "the job to cancel" one_more
# The canvas still shows the entry chosen in the library: the queue's row brings the live job.
sleep 1
xdotool mousemove 120 173 click 1
sleep 1
xdotool mousemove 887 810 click 1
sleep 2
shot job-cancelled 1
for _ in 1 2 3; do xdotool mousemove 1215 827 click 1; sleep 0.3; done
xdotool mousemove 120 218 click 3
shot try-again-menu 1
before="$(started)"
outputs_before="$(outputs)"
xdotool mousemove 175 228 click 1
shot try-again-running 2
wait_for 60 "the job Try Again started" one_more
four_outputs() { [ "$(outputs)" -gt "$outputs_before" ]; }
wait_for 120 "the image Try Again made" four_outputs
sleep 8
[ "$(started)" -eq $((before + 1)) ] && [ "$(outputs)" -eq $((outputs_before + 1)) ] || {
  echo "local-generation-road: Try Again with the count at 4 started $(( $(started) - before )) jobs and saved $(( $(outputs) - outputs_before )) images, not one" >&2
  exit 1
}
shot try-again-one-image 1
echo "local-generation-road: screenshots in $out"
