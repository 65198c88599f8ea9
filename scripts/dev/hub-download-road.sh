#!/usr/bin/env bash
# Walks the real vardel through a model download as a new user would, with nothing prepared by
# hand and no pin table of its own: lumagen's tiny random Z-Image model, laid out as the
# catalogue's eleven files, is a commit of the shipped table's Z-Image Turbo repository on the
# model tests' loopback stand-in for the hub (Vardel/modelstore/tests/server/hub_test_server.py,
# https with a certificate made for the run and trusted through SSL_CERT_FILE), which the setting
# "generation.local.hubAddress" names. The program reads the pins from the hub's listing, starts
# the download from the setup card, is killed half way (the hub's byte host is slowed down), shows
# the partial download after the relaunch, resumes it and generates an image with the model. Then
# the tiny SeedVR2 upscaler is installed from the Upscale sheet (its weights and a release-shaped
# pos_emb.pt pinned from their repositories' listings) and upscales a picture.
#
#   bash scripts/dev/hub-download-road.sh [OUTPUT_FOLDER]   (default: build/hub-download-road)
#
# Needs a built vardel, lumagen and vardel_local_tiny_models (build/, or $VARDEL_BUILD_DIR), Xvfb,
# xdotool, ImageMagick's import, openssl and Debian's python3 with aiohttp. $VARDEL_DISPLAY picks
# the display. The clicks are placed for the default window (1400 x 860 at the top left of a
# 1600 x 1000 screen).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
program="${VARDEL_PROGRAM:-$build/Vardel/vardel}"
writer="$build/Vardel/local/vardel_local_tiny_models"
upscaler_writer="$build/Vardel/upscale/vardel_upscale_tiny_model"
embedding_writer="$build/Vardel/upscale/vardel_upscale_release_embedding"
out="$(mkdir -p "${1:-$build/hub-download-road}" && cd "${1:-$build/hub-download-road}" && pwd)"
for tool in Xvfb xdotool import openssl; do
  command -v "$tool" > /dev/null || { echo "hub-download-road: $tool is missing" >&2; exit 1; }
done
for file in "$program" "$writer" "$upscaler_writer" "$embedding_writer"; do
  [ -x "$file" ] || { echo "hub-download-road: no program at $file (build vardel, lumagen and vardel_local_tiny_models)" >&2; exit 1; }
done
rm -f "$out"/[0-9][0-9]-*.png "$out/failed-waiting.png" "$out"/vardel*.log "$out/requests.log"

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-hub-road.XXXXXX")"
chmod 700 "$work"
home="$work/home"
data="$work/hub"
mkdir -p "$home/.config/Vardel" "$work/runtime" "$data/repos"
chmod 700 "$work/runtime"
project="$home/Pictures/Renders"
mkdir -p "$project"
convert -size 96x64 "plasma:" "$project/sketch.png" 2> /dev/null || true
name=hub-download-road
source "$root/scripts/dev/lib/desktop-session.sh"
source "$root/scripts/dev/lib/loopback-hub.sh"
trap hub_cleanup EXIT
hub_certificate

# The tiny model as a commit of the shipped table's repository; the main branch names it.
repository="mflux-community/z-image-turbo-mflux-q4"
commit="89abcdef0123456789abcdef0123456789abcdef"
"$writer" z-image "$work/tiny" > /dev/null
/usr/bin/python3 "$root/scripts/dev/lib/tiny_model_layout.py" "$work/tiny" "$data/repos/$repository/$commit"
/usr/bin/python3 - "$data/repos/$repository/$commit" "$data" "$repository" "$commit" <<'PY'
import json, os, sys
model, data, repository, commit = sys.argv[1:5]
open(os.path.join(model, "README.md"), "w").write("A tiny random model.\n")
json.dump({repository: commit}, open(os.path.join(data, "refs.json"), "w"))
# The byte host is slow at first, so that the download can be stopped half way.
json.dump({"slowBytesPerSecond": 300000}, open(os.path.join(data, "lies.json"), "w"))
PY

# The upscaler: lumagen's tiny SeedVR2 weights as a commit of the conversion's repository, and a
# release-shaped pos_emb.pt (written by libtorch) as one of the release's. The upscaler table names
# the repositories and the paths only: sizes, digests and revisions come from the hub.
"$upscaler_writer" "$work/tiny-upscaler" > /dev/null
"$embedding_writer" "$work/pos_emb.pt" float32 > /dev/null
conversion="numz/SeedVR2_comfyUI"
conversion_commit="c0ffee0123456789abcdef0123456789abcdef01"
release="ByteDance-Seed/SeedVR2-3B"
release_commit="5eed0123456789abcdef0123456789abcdef0123"
mkdir -p "$data/repos/$conversion/$conversion_commit" "$data/repos/$release/$release_commit"
cp "$work/tiny-upscaler/ema_vae_fp16.safetensors" "$work/tiny-upscaler/seedvr2_ema_3b_fp16.safetensors" \
  "$data/repos/$conversion/$conversion_commit/"
cp "$work/pos_emb.pt" "$data/repos/$release/$release_commit/pos_emb.pt"
/usr/bin/python3 - "$data/refs.json" "$conversion" "$conversion_commit" "$release" "$release_commit" <<'PY'
import json, sys
refs_file, conversion, conversion_commit, release, release_commit = sys.argv[1:6]
refs = json.load(open(refs_file))
refs[conversion] = conversion_commit
refs[release] = release_commit
json.dump(refs, open(refs_file, "w"))
PY
cat > "$work/upscaler.json" << JSON
{"repository": "$conversion", "revision": "", "releaseRepository": "$release", "releaseRevision": "",
 "files": [{"path": "ema_vae_fp16.safetensors", "size": 0, "sha256": ""},
           {"path": "seedvr2_ema_3b_fp16.safetensors", "size": 0, "sha256": ""},
           {"path": "pos_emb.pt", "size": 0, "sha256": ""}]}
JSON

hub_start
printf '{"generation.local.hubAddress": "https://127.0.0.1:%s", "appearance.theme": "light"}\n' "$hub_port" \
  > "$home/.config/Vardel/Vardel.json"

desktop_start

# A private home, the hub's certificate trusted as OpenSSL's tools trust SSL_CERT_FILE, and
# lumagen's tiny architecture. No pin table of its own.
run_env+=("SSL_CERT_FILE=$work/hub.crt"
         "VARDEL_UPSCALER_PINS=$work/upscaler.json"
         "VARDEL_WORKER_ZIMAGE_ARCHITECTURE=tiny" "VARDEL_WORKER_SEEDVR2_ARCHITECTURE=tiny" "VARDEL_WORKER_THREADS=2")
staging="$home/.local/share/Vardel/LocalModels/staging"
partial_grows() { [ -n "$(find "$staging" -name '*.partial' -size +20k 2> /dev/null)" ]; }
outputs() { ls "$project"/z-image-turbo_*.png 2> /dev/null | wc -l; }
one_output() { [ "$(outputs)" -ge 1 ]; }

launch "$project"
wait_for 30 "the project window" window_shown "Renders"
shot project-open 3
xdotool mousemove 54 75 click 1
shot generate-section 2
# The setup card on the empty canvas: "Other Models", Z-Image Turbo, "Download Model" and its
# confirmation's "Download".
xdotool mousemove 680 532 click 1
shot model-picker 1
xdotool mousemove 737 653 click 1
shot z-image-turbo-chosen 1
xdotool mousemove 680 486 click 1
shot download-confirmation 1
xdotool mousemove 722 569 click 1
# The pins come from the hub's listing: the card reads it for the model's size before the click and
# the download reuses them ("listed at"), or the download reads it itself ("pinned to").
pinned() {
  grep -qE "Local model z-image-turbo-q4 (pinned to $repository at $commit|listed at $commit of $repository)" \
    "$vardel_log"
}
wait_for 30 "the pins from the hub" pinned
wait_for 60 "a partial download" partial_grows
shot downloading 1
# The program dies half way.
kill -9 "$vardel_pid"
wait "$vardel_pid" 2> /dev/null || true
vardel_pid=""
ls -l "$staging" > "$out/staging-after-kill.txt"
# The byte host is quick again; the relaunched program shows the partial download.
echo '{}' > "$data/lies.json"
launch "$project"
wait_for 30 "the project window" window_shown "Renders"
sleep 2
xdotool mousemove 54 75 click 1
shot relaunched-partial 2
listings_before="$(grep -c '/tree/' "$data/requests.log")"
# The card's "Resume Download" starts at once.
xdotool mousemove 680 458 click 1
wait_for 60 "the model's installation" logged "Local model z-image-turbo-q4 installed"
shot model-installed 1
listings_after="$(grep -c '/tree/' "$data/requests.log")"
[ "$listings_before" = "$listings_after" ] || { echo "hub-download-road: the resume listed the hub again" >&2; exit 1; }
if grep -q "/resolve/main/" "$data/requests.log"; then echo "hub-download-road: a download by branch name" >&2; exit 1; fi
xdotool mousemove 1259 206 click 1
sleep 0.3
xdotool type --delay 20 "a lighthouse on a cliff at dusk"
shot prompt 1
xdotool mousemove 1311 827 click 1
wait_for 300 "the image" one_output
shot image-saved 3

# The Library: the first picture chosen, File > Upscale…, and the sheet's "Download & Upscale".
xdotool mousemove 24 73 click 1
shot library 2
xdotool mousemove 662 173 click 1
shot picture-chosen 1
xdotool mousemove 20 8 click 1
shot file-menu 1
xdotool mousemove 62 143 click 1
shot upscale-sheet 2
xdotool mousemove 827 503 click 1
upscaled() { [ -s "$project/sketch upscaled x2.png" ]; }
wait_for 60 "the upscaler's installation" logged "Upscaler seedvr2-3b installed"
shot upscaler-installed 1
wait_for 300 "the upscaled image" upscaled
shot upscaled 3
[ -s "$home/.local/share/Vardel/LocalUpscalers/seedvr2-3b/pos_emb.safetensors" ] ||
  { echo "hub-download-road: the release's embedding was not installed" >&2; exit 1; }
echo "hub-download-road: $(grep -c '/tree/' "$data/requests.log") listing pages, screenshots in $out"
