#!/usr/bin/env bash
# Drives the real vardel against the ComfyUI client's loopback test server on a virtual display
# with a fresh home: opens a folder as a project, switches to Generate, types a prompt and starts
# a generation that the server holds at its first step, then stops the server mid-job. The job's
# queue row, the jobs popover and the canvas then say "Waiting for ComfyUI…" with nothing moving;
# Settings' ComfyUI pane shows why Test Connection fails, and the Image Generation pane the
# upscaler's row. Saves a screenshot of the whole screen after every step into the output folder.
#
#   bash scripts/try-comfyui-waiting.sh [OUTPUT_FOLDER]      (default: build/comfyui-waiting)
#
# Needs a built vardel (build/Vardel/vardel, or $VARDEL_PROGRAM), Xvfb, xdotool, ImageMagick and
# the test server's Python with aiohttp (scripts/install-deps.sh installs them). The clicks are
# placed for the default window (1400 x 860 at the top left of a 1600 x 1000 screen). The server
# binds 127.0.0.1 only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${VARDEL_PROGRAM:-$root/build/Vardel/vardel}"
out="$(mkdir -p "${1:-$root/build/comfyui-waiting}" && cd "${1:-$root/build/comfyui-waiting}" && pwd)"
for tool in Xvfb xdotool import; do
  command -v "$tool" > /dev/null || { echo "try-comfyui-waiting: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "try-comfyui-waiting: no program at $program (build the vardel target)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-comfyui-waiting.XXXXXX")"
chmod 700 "$work"
home="$work/home"
project="$home/Pictures/Renders"
mkdir -p "$project" "$work/runtime" "$work/comfy" "$home/.config/Vardel"
chmod 700 "$work/runtime"
for n in 1 2; do convert -size 64x48 "plasma:" "$project/made-$n.png"; done

# The server ends when its standard input closes: a pipe held open by this script.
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
[ -n "$port" ] || { echo "try-comfyui-waiting: the test server did not start: $(cat "$work/server.log")" >&2; exit 1; }
# The server holds every prompt at its first step until released.
/usr/bin/python3 - "$port" << 'PY'
import json, sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:%s/_test/config" % sys.argv[1], data=json.dumps({"hold": True}).encode(),
                                 headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=10).read()
PY
printf '{"comfyUI.enabled": true, "comfyUI.host": "127.0.0.1", "comfyUI.port": %s, "comfyUI.useTLS": false}\n' \
  "$port" > "$home/.config/Vardel/Vardel.json"

name=try-comfyui-waiting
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

launch "$project"
shot library 6
# The sidebar's Generate switch, the prompt, then Generate.
xdotool mousemove 54 75 click 1
shot generate 2
xdotool mousemove 1259 255 click 1
sleep 0.5
xdotool type --delay 30 "a lighthouse at dusk"
xdotool mousemove 1311 811 click 1
shot running 3
# The server goes away mid-job: the row, the popover and the canvas wait for it.
kill "$server"
shot waiting-for-comfyui 3
xdotool mousemove 1259 113 click 1
shot jobs-popover 1.5
xdotool key Escape
# Settings: the upscaler's row, then Test Connection's reason on the ComfyUI pane.
xdotool key ctrl+comma
sleep 2
xdotool mousemove 285 32 click 1
shot settings-image-generation 1.5
xdotool mousemove 409 32 click 1
sleep 1
xdotool mousemove 455 247 click 1
shot settings-test-connection-failed 2.5
if grep -q "Templates are being read on the GUI thread" "$vardel_log"; then
  echo "try-comfyui-waiting: the templates were read on the GUI thread" >&2
  exit 1
fi
grep -E "ComfyUI\].*(Job |WebSocket|Reconnect)" "$vardel_log" || true
echo "try-comfyui-waiting: screenshots in $out"
