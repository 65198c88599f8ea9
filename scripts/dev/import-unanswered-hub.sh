#!/usr/bin/env bash
# Walks the real vardel, with a fresh home, through the import of a built-in model from a folder laid
# out by hand (as the hub's own tools fetch it), against the model tests' loopback stand-in for the
# hub (Vardel/modelstore/tests/server/hub_test_server.py): first with the hub answering (the folder is
# checked against its listing), then, in another fresh home, with the hub refusing the repository
# (HTTP 403): the files' own headers tell the model, and Settings says the hub has not checked it.
#
#   bash scripts/dev/import-unanswered-hub.sh [OUTPUT_FOLDER]   (default: build/import-unanswered-hub)
#
# Needs a built vardel (build/, or $VARDEL_BUILD_DIR), Xvfb, xdotool,
# ImageMagick's import, openssl and Debian's python3 with aiohttp. $VARDEL_DISPLAY picks the display,
# $VARDEL_THEME the look. The clicks are placed for the default window (1400 x 860 at the top left
# of a 1600 x 1000 screen), as in hub-download-failures.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
program="${VARDEL_PROGRAM:-$build/Vardel/vardel}"
out="$(mkdir -p "${1:-$build/import-unanswered-hub}" && cd "${1:-$build/import-unanswered-hub}" && pwd)"
for tool in Xvfb xdotool import openssl; do
  command -v "$tool" > /dev/null || { echo "import-unanswered-hub: $tool is missing" >&2; exit 1; }
done
for file in "$program"; do
  [ -x "$file" ] || { echo "import-unanswered-hub: no program at $file" >&2; exit 1; }
done
rm -f "$out"/[0-9][0-9]-*.png "$out"/*-[0-9][0-9]-*.png "$out/failed-waiting.png" "$out"/vardel*.log "$out/requests.log"

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-import-hub.XXXXXX")"
chmod 700 "$work"
data="$work/hub"
mkdir -p "$data/repos" "$work/runtime"
chmod 700 "$work/runtime"
name=import-unanswered-hub
source "$root/scripts/dev/lib/desktop-session.sh"
source "$root/scripts/dev/lib/loopback-hub.sh"
trap hub_cleanup EXIT
hub_certificate

# FLUX.2 Klein 4B's repository holds the tiny model on the hub; the user's folder holds the same files
# one level deeper, with a model card, as a tool fetches them.
# The files are small stand-ins with the headers of FLUX.2 Klein 4B's 4-bit weights (the names and the
# text width its transformer reads), so the headers tell the model where the hub does not answer.
repository="mflux-community/flux2-klein-4b-mflux-q4"
commit="794cd159538149ad9830848508c31f0ea7088e58"
/usr/bin/python3 - "$data/repos/$repository/$commit" <<'PY'
import json, os, struct, sys
root = sys.argv[1]
def four_bit(base, out, inputs):
    return [(base + ".weight", "U32", [out, inputs // 8]), (base + ".scales", "BF16", [out, inputs // 64]),
            (base + ".biases", "BF16", [out, inputs // 64])]
def safetensors(path, tensors):
    header, offset = {}, 0
    for name, dtype, shape in tensors:
        size = {"U32": 4, "BF16": 2}[dtype]
        for n in shape:
            size *= n
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + os.urandom(offset))
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
index = lambda names: json.dumps({"metadata": {"quantization_level": "4"}, "weight_map": {n: "0.safetensors" for n in names}})
safetensors(root + "/text_encoder/0.safetensors", four_bit("layers.0.self_attn.q_proj", 64, 512))
safetensors(root + "/text_encoder/1.safetensors", four_bit("layers.1.mlp.up_proj", 64, 512))
write(root + "/text_encoder/model.safetensors.index.json", index(["layers.0.self_attn.q_proj.weight"]))
safetensors(root + "/transformer/0.safetensors", four_bit("double_stream_modulation_img.linear", 64, 512) +
            four_bit("single_stream_modulation.linear", 64, 512) + four_bit("context_embedder", 64, 7680))
safetensors(root + "/transformer/1.safetensors", four_bit("proj_out", 64, 512))
write(root + "/transformer/model.safetensors.index.json", index(["proj_out.weight"]))
safetensors(root + "/vae/0.safetensors", four_bit("decoder.mid_block.attentions.0.to_q", 64, 512))
write(root + "/vae/model.safetensors.index.json", index(["decoder.mid_block.attentions.0.to_q.weight"]))
write(root + "/tokenizer/tokenizer.json", json.dumps({"model": {"type": "BPE", "vocab": {}, "merges": []}}))
write(root + "/tokenizer/tokenizer_config.json", "{}")
write(root + "/tokenizer/chat_template.jinja", "{{ messages }}")
PY
fetched="$work/Downloads/flux2-klein-4b"
mkdir -p "$fetched"
cp -r "$data/repos/$repository/$commit" "$fetched/snapshot"
printf 'FLUX.2 klein 4B, 4-bit\n' > "$fetched/snapshot/README.md"
printf '{"%s": "%s"}\n' "$repository" "$commit" > "$data/refs.json"
echo '{}' > "$data/lies.json"

hub_start

# One round: a fresh home, Settings ▸ Image Generation ▸ Install from Files…, the folder typed into
# the chooser, then Manage Models… with the model's row.
round() {
  local tag="$1" expect="$2"
  home="$work/home-$tag"
  project="$home/Pictures/Renders"
  mkdir -p "$home/.config/Vardel" "$project"
  convert -size 96x64 "plasma:" "$project/sketch.png" 2> /dev/null || true
  printf '{"generation.local.hubAddress": "https://127.0.0.1:%s", "appearance.theme": "%s"}\n' "$hub_port" \
    "${VARDEL_THEME:-light}" > "$home/.config/Vardel/Vardel.json"
  desktop_start
  run_env+=("SSL_CERT_FILE=$work/hub.crt")
  launch "$project"
  wait_for 30 "the project window" window_shown "Renders"
  shot "$tag-project-open" 3
  xdotool key ctrl+comma
  shot "$tag-settings" 2
  xdotool mousemove 286 32 click 1
  shot "$tag-settings-image-generation" 2
  # "Install from Files…" is the last button of the local generation section.
  xdotool mousemove 316 223 click 1
  shot "$tag-folder-chooser" 2
  xdotool type --delay 20 "$fetched"
  xdotool key Return
  wait_for 60 "the import" logged "$expect"
  shot "$tag-imported" 3
  xdotool mousemove 88 223 click 1
  sleep 1
  xdotool mousemove 250 300
  for _ in 1 2 3 4 5 6; do xdotool click 4; sleep 0.1; done
  shot "$tag-models-list" 2
  xdotool key Return
  sleep 0.5
  xdotool key ctrl+w
  sleep 0.5
  quit_program
}

round answered "Local model flux2-klein-4b-q4 imported"
desktop_stop
# The hub now refuses the repository, as a hub that does not serve it.
printf '{"refusedRepositories": {"%s": 403}}\n' "$repository" > "$data/lies.json"
round refused "was imported without the model hub's check"
# The hub answers again: opening Manage Models… reads the listing, which checks the imported files.
echo '{}' > "$data/lies.json"
launch "$project"
wait_for 30 "the project window" window_shown "Renders"
xdotool key ctrl+comma
sleep 2
xdotool mousemove 286 32 click 1
sleep 1
xdotool mousemove 88 223 click 1
wait_for 30 "the hub's check" logged "agree with the hub's listing"
xdotool mousemove 250 300
for _ in 1 2 3 4 5 6; do xdotool click 4; sleep 0.1; done
shot "checked-models-list" 2
xdotool key Return
sleep 0.5
xdotool key ctrl+w
sleep 0.5
quit_program
echo "import-unanswered-hub: screenshots in $out"
