#!/usr/bin/env bash
# Walks the real vardel on a virtual display against the ComfyUI loopback test server whose seven
# model lists are huge (by default 700,000 checkpoints and 350,000 names in each other list): opens
# the Generate panel, types into the prompt, asks for the lists again, and reports after each step
# the program's resident memory (and its peak) and the processor time its GUI thread spent, with a
# screenshot. HUGE=0 serves the test server's own short lists, the baseline to compare with.
#
#   scripts/dev/try-comfyui-huge-lists.sh [OUTPUT_FOLDER]
#
# VARDEL_PROGRAM names another vardel (an older build, to compare); VARDEL_DISPLAY the virtual display;
# CHECKPOINTS and OTHERS the sizes of the lists.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/comfyui-huge-lists}" && cd "${1:-$root/build/comfyui-huge-lists}" && pwd)"
huge="${HUGE:-1}"
checkpoints="${CHECKPOINTS:-700000}"
others="${OTHERS:-350000}"
for tool in Xvfb xdotool import convert; do
  command -v "$tool" > /dev/null || { echo "try-comfyui-huge-lists: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "try-comfyui-huge-lists: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-comfyui-huge.XXXXXX")"
chmod 700 "$work"
home="$work/home"
project="$home/Pictures/Renders"
mkdir -p "$project" "$work/runtime" "$work/comfy" "$home/.config/Vardel"
chmod 700 "$work/runtime"
for n in 1 2; do convert -size 64x48 "plasma:" "$project/made-$n.png"; done

mkfifo "$work/server-input"
exec 3<> "$work/server-input"
/usr/bin/python3 "$root/comfyui-client/tests/server/comfy_test_server.py" --data-dir "$work/comfy" <&3 > "$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "try-comfyui-huge-lists: the test server did not start: $(cat "$work/server.log")" >&2; exit 1; }
if [ "$huge" = 1 ]; then
  /usr/bin/python3 - "$port" "$checkpoints" "$others" << 'PY'
import json, sys, urllib.request
port, checkpoints, others = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lists = {"CheckpointLoaderSimple": {"ckpt_name": checkpoints},
         "KSampler": {"sampler_name": others, "scheduler": others},
         "UNETLoader": {"unet_name": others, "weight_dtype": others},
         "DualCLIPLoader": {"clip_name1": others},
         "VAELoader": {"vae_name": others}}
for node, inputs in lists.items():
    fault = {"path": "/object_info/" + node, "kind": "many_choices", "node": node, "inputs": inputs}
    request = urllib.request.Request("http://127.0.0.1:%s/_test/fault" % port, data=json.dumps(fault).encode(),
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()
PY
fi
printf '{"comfyUI.enabled": true, "comfyUI.host": "127.0.0.1", "comfyUI.port": %s, "comfyUI.useTLS": false}\n' \
  "$port" > "$home/.config/Vardel/Vardel.json"

name=try-comfyui-huge-lists
source "$root/scripts/dev/lib/desktop-session.sh"
desktop_start
cleanup() {
  desktop_stop
  kill "$server" 2> /dev/null || true
  exec 3>&- || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The GUI thread's processor time in milliseconds, and the resident and peak memory in MB.
gui_ms() { awk '{print ($14 + $15) * 10}' "/proc/$vardel_pid/task/$vardel_pid/stat"; }
memory() { awk '/VmRSS|VmHWM/ {printf "%s %d MB  ", $1, $2 / 1024}' "/proc/$vardel_pid/status"; }
# Waits until the GUI thread has been idle for a second; prints how long that took and what it spent.
settle() {
  local start; start="$(gui_ms)"
  local began; began="$(date +%s%N)"
  local last="$start" quiet=0
  while [ "$quiet" -lt 5 ]; do
    sleep 0.2
    local now; now="$(gui_ms)"
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last="$now"; fi
  done
  echo "$1: GUI thread $((last - start)) ms of processor time over $(( ($(date +%s%N) - began) / 1000000 - 1000 )) ms; $(memory)"
}

# Lines of the log that report a fetched list (seven a refresh).
fetched() { grep -cE "ComfyUI\].*(Found|The server lists)" "$vardel_log" || true; }
lists_in() { [ "$(fetched)" -ge "$1" ]; }

launch "$project"
wait_for 60 "the window" window_shown "Renders"
wait_for 300 "the model lists" lists_in 7
settle "launched, lists fetched"
shot library 1
xdotool mousemove 54 75 click 1
settle "Generate panel opened"
shot generate 0.5
xdotool mousemove 1259 255 click 1
sleep 0.3
xdotool type --delay 40 "a lighthouse"
settle "typed 12 characters into the prompt"
shot typed 0.5
xdotool mousemove 1181 562 click 1
settle "Advanced opened (the model pickers)"
shot advanced 0.5
xdotool mousemove 1359 622 click 1
wait_for 300 "the model lists again" lists_in 14
settle "model lists asked for again"
shot refreshed 0.5
xdotool mousemove 1250 560 click --repeat 8 --delay 60 5
settle "form scrolled to the model pickers"
shot model-pickers 0.5
grep -E "ComfyUI\].*(Found|The server lists)" "$vardel_log" | sed 's/^.*\] //' | sort | uniq -c || true
echo "try-comfyui-huge-lists: screenshots in $out"
