#!/usr/bin/env bash
# Walks the real vardel, with a fresh home, through what a user meets around a first model
# download against the model tests' loopback stand-in for the hub
# (Vardel/modelstore/tests/server/hub_test_server.py): the setup card shows the model's size before
# the click (read from the hub's listing), a file the hub refuses (HTTP 403) fails the download with
# the file, the repository, the host and what to do next on the card and on the model's row in
# Settings ▸ Manage Models…, the Upscale sheet shows that
# cause when the upscaler's release file is refused, and an upscaler with a file the hub keeps in
# git (checked by its blob id) is still installed after a relaunch (the sheet offers "Upscale").
#
#   bash scripts/dev/hub-download-failures.sh [OUTPUT_FOLDER]   (default: build/hub-download-failures)
#
# Needs a built vardel, lumagen, vardel_local_tiny_models and the tiny upscaler writers (build/, or
# $VARDEL_BUILD_DIR), Xvfb, xdotool, ImageMagick's import, openssl and Debian's python3 with
# aiohttp. $VARDEL_DISPLAY picks the display. The clicks are placed for the default window (1400 x
# 860 at the top left of a 1600 x 1000 screen), as in hub-download-road.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
program="${VARDEL_PROGRAM:-$build/Vardel/vardel}"
writer="$build/Vardel/local/vardel_local_tiny_models"
upscaler_writer="$build/Vardel/upscale/vardel_upscale_tiny_model"
embedding_writer="$build/Vardel/upscale/vardel_upscale_release_embedding"
out="$(mkdir -p "${1:-$build/hub-download-failures}" && cd "${1:-$build/hub-download-failures}" && pwd)"
for tool in Xvfb xdotool import openssl; do
  command -v "$tool" > /dev/null || { echo "hub-download-failures: $tool is missing" >&2; exit 1; }
done
for file in "$program" "$writer" "$upscaler_writer" "$embedding_writer"; do
  [ -x "$file" ] || { echo "hub-download-failures: no program at $file" >&2; exit 1; }
done
rm -f "$out"/[0-9][0-9]-*.png "$out/failed-waiting.png" "$out"/vardel*.log "$out/requests.log"

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-hub-failures.XXXXXX")"
chmod 700 "$work"
home="$work/home"
data="$work/hub"
mkdir -p "$home/.config/Vardel" "$work/runtime" "$data/repos"
chmod 700 "$work/runtime"
project="$home/Pictures/Renders"
mkdir -p "$project"
convert -size 96x64 "plasma:" "$project/sketch.png" 2> /dev/null || true
name=hub-download-failures
source "$root/scripts/dev/lib/desktop-session.sh"
source "$root/scripts/dev/lib/loopback-hub.sh"
trap hub_cleanup EXIT
hub_certificate

# Z-Image Turbo's repository holds the tiny model; the hub refuses one of its weight files.
repository="mflux-community/z-image-turbo-mflux-q4"
commit="89abcdef0123456789abcdef0123456789abcdef"
"$writer" z-image "$work/tiny" > /dev/null
/usr/bin/python3 "$root/scripts/dev/lib/tiny_model_layout.py" "$work/tiny" "$data/repos/$repository/$commit"

# The upscaler: the tiny weights and a small file kept in git in the conversion's repository, the
# release's pos_emb.pt in its own; the release's file is refused at first.
"$upscaler_writer" "$work/tiny-upscaler" > /dev/null
"$embedding_writer" "$work/pos_emb.pt" float32 > /dev/null
conversion="numz/SeedVR2_comfyUI"
conversion_commit="c0ffee0123456789abcdef0123456789abcdef01"
release="ByteDance-Seed/SeedVR2-3B"
release_commit="5eed0123456789abcdef0123456789abcdef0123"
mkdir -p "$data/repos/$conversion/$conversion_commit" "$data/repos/$release/$release_commit"
cp "$work/tiny-upscaler/ema_vae_fp16.safetensors" "$work/tiny-upscaler/seedvr2_ema_3b_fp16.safetensors" \
  "$data/repos/$conversion/$conversion_commit/"
printf '{"tiny": true}\n' > "$data/repos/$conversion/$conversion_commit/config.json"
cp "$work/pos_emb.pt" "$data/repos/$release/$release_commit/pos_emb.pt"
/usr/bin/python3 - "$data" "$repository" "$commit" "$conversion" "$conversion_commit" "$release" "$release_commit" <<'PY'
import json, os, sys
data, repository, commit, conversion, conversion_commit, release, release_commit = sys.argv[1:8]
json.dump({repository: commit, conversion: conversion_commit, release: release_commit},
          open(os.path.join(data, "refs.json"), "w"))
json.dump({repository + "@" + commit: {"refused": {"transformer/0.safetensors": 403}},
           release + "@" + release_commit: {"refused": {"pos_emb.pt": 403}}},
          open(os.path.join(data, "lies.json"), "w"))
PY
cat > "$work/upscaler.json" << JSON
{"repository": "$conversion", "revision": "", "releaseRepository": "$release", "releaseRevision": "",
 "files": [{"path": "ema_vae_fp16.safetensors", "size": 0, "sha256": ""},
           {"path": "seedvr2_ema_3b_fp16.safetensors", "size": 0, "sha256": ""},
           {"path": "config.json", "size": 0, "sha256": ""},
           {"path": "pos_emb.pt", "size": 0, "sha256": ""}]}
JSON

hub_start
printf '{"generation.local.hubAddress": "https://127.0.0.1:%s", "appearance.theme": "%s"}\n' "$hub_port" \
  "${VARDEL_THEME:-light}" > "$home/.config/Vardel/Vardel.json"

desktop_start
run_env+=("SSL_CERT_FILE=$work/hub.crt"
         "VARDEL_UPSCALER_PINS=$work/upscaler.json"
         "VARDEL_WORKER_ZIMAGE_ARCHITECTURE=tiny" "VARDEL_WORKER_SEEDVR2_ARCHITECTURE=tiny" "VARDEL_WORKER_THREADS=2")

launch "$project"
wait_for 30 "the project window" window_shown "Renders"
shot project-open 3
xdotool mousemove 54 75 click 1
shot generate-section 2
# "Other Models", Z-Image Turbo: its size is read from the hub's listing and shown on the button.
xdotool mousemove 680 532 click 1
shot model-picker 1
xdotool mousemove 737 653 click 1
wait_for 30 "the size from the hub" logged "Local model z-image-turbo-q4 listed at $commit"
shot size-before-the-click 2
xdotool mousemove 680 486 click 1
shot download-confirmation 1
xdotool mousemove 722 569 click 1
wait_for 60 "the refused file" logged "Local model z-image-turbo-q4 failed"
shot refused-on-the-card 2
# Settings (Ctrl+,): the Image Generation pane's Manage Models… shows the cause on the model's row.
xdotool key ctrl+comma
shot settings 2
xdotool mousemove 286 32 click 1
shot settings-image-generation 2
xdotool mousemove 88 223 click 1
sleep 1
# Z-Image Turbo's row is the last: the list is scrolled down.
xdotool mousemove 250 300
for _ in 1 2 3 4 5 6; do xdotool click 5; sleep 0.1; done
shot models-list-row 2
# "Done", then the settings window closes.
xdotool key Return
sleep 0.5
xdotool mousemove 300 350 click 1
xdotool key ctrl+w
shot settings-closed 1

# The Library: the picture chosen, File > Upscale…, "Download & Upscale": the release's file is
# refused, and the sheet says why.
xdotool mousemove 24 73 click 1
shot library 2
xdotool mousemove 450 174 click 1
shot picture-chosen 1
xdotool mousemove 20 8 click 1
shot file-menu 1
xdotool mousemove 62 143 click 1
shot upscale-sheet 2
xdotool mousemove 827 503 click 1
wait_for 60 "the upscaler's failure" logged "Upscaler download failed"
shot upscaler-refused-on-the-sheet 3

# The hub serves everything now: the upscaler is installed, then the program starts again and the
# upscaler (one of its files kept in git) is still installed.
echo '{}' > "$data/lies.json"
# The sheet stays open with the failure above its buttons: "Download & Upscale" again.
xdotool mousemove 827 594 click 1
wait_for 120 "the upscaler's installation" logged "Upscaler seedvr2-3b installed"
shot upscaler-installed 3
quit_program
launch "$project"
wait_for 30 "the project window" window_shown "Renders"
sleep 2
xdotool mousemove 450 174 click 1
sleep 0.5
xdotool mousemove 20 8 click 1
sleep 0.5
xdotool mousemove 62 143 click 1
shot upscale-sheet-after-relaunch 2
echo "hub-download-failures: screenshots in $out"
