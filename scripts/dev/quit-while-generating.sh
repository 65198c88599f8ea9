#!/usr/bin/env bash
# Asks the real vardel to quit while local generations run, as a user would, and watches the
# question follow the queue: lumagen's tiny random Z-Image model is installed from a loopback asset
# server (scripts/dev/lib/local-model-server.sh) through the setup card's controls, which the
# accessibility bus places (what the card shows above them moves them), the model hub being a closed
# loopback port so that nothing leaves this machine; the image count is raised to 7 with the footer's
# stepper, Ctrl+Return in the prompt queues the seven jobs, and Ctrl+Q asks "Quit Vardel?" while the
# first one runs. Until the last job ends, the alert is read through the accessibility bus and
# photographed every couple of seconds: its count of local generations must be the number of jobs
# still to finish (as the program's log counts them), only fall, reach "No generations are running
# any more.", and its buttons stay "Quit" and "Cancel" in that order. Cancel then keeps the program running, and a second Ctrl+Q,
# with nothing running, quits without asking.
#
#   bash scripts/dev/quit-while-generating.sh [OUTPUT_FOLDER]   (default: build/quit-while-generating)
#
# Writes OUTPUT_FOLDER/alert.tsv (seconds since Ctrl+Q, the alert's text, its buttons, the images
# saved before the reading and after its screenshot, and the screenshot) and menu-keys.txt (the rows
# the model menu's Down key reached) beside the screenshots and the program's log. Needs a built vardel,
# lumagen and vardel_local_tiny_models (build/, or $VARDEL_BUILD_DIR), Xvfb, openbox, xdotool,
# ImageMagick, nginx, openssl, dbus-daemon, at-spi2-core and python3-pyatspi. $VARDEL_DISPLAY picks
# the display and VARDEL_THEME=dark the dark look. Ends with status 1 when the alert does not follow the queue.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
program="${VARDEL_PROGRAM:-$build/Vardel/vardel}"
writer="$build/Vardel/local/vardel_local_tiny_models"
out="$(mkdir -p "${1:-$build/quit-while-generating}" && cd "${1:-$build/quit-while-generating}" && pwd)"
for tool in Xvfb openbox xdotool import openssl python3 dbus-daemon curl; do
  command -v "$tool" > /dev/null || { echo "quit-while-generating: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2> /dev/null ||
  { echo "quit-while-generating: python3-pyatspi is missing" >&2; exit 1; }
[ -x "$program" ] || { echo "quit-while-generating: no program at $program (build vardel and lumagen)" >&2; exit 1; }
# Only what an earlier run of this script left there.
rm -f "$out"/[0-9][0-9]-*.png "$out"/failed-waiting* "$out"/vardel*.log "$out/alert.tsv" "$out/menu-keys.txt"

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-quit-generating.XXXXXX")"
chmod 700 "$work"
home="$work/home"
mkdir -p "$home/.config/Vardel"
project="$home/Pictures/Renders"
mkdir -p "$project"
convert -size 96x64 "plasma:" "$project/sketch.png" 2> /dev/null || true

name=quit-while-generating
source "$root/scripts/dev/lib/desktop-session.sh"
source "$root/scripts/dev/lib/local-model-server.sh"
wm=""
bus_pid=""
cleanup() {
  desktop_stop
  model_server_stop
  [ -n "$wm" ] && kill "$wm" 2> /dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
model_server_start

theme="${VARDEL_THEME:-light}"
case "$theme" in light|dark) ;; *) echo "quit-while-generating: VARDEL_THEME is light or dark" >&2; exit 2 ;; esac
# The model hub is a closed port of the loopback address: the sizes the setup card asks it for fail
# at once, and nothing leaves this machine.
closed_hub="https://127.0.0.1:9"
printf '{"generation.local.assetServer": "https://127.0.0.1:%s", "generation.local.hubAddress": "%s", "appearance.theme": "%s"}\n' \
  "$model_server_port" "$closed_hub" "$theme" > "$home/.config/Vardel/Vardel.json"

desktop_start
openbox > "$work/openbox.log" 2>&1 &
wm=$!
# A session bus of its own, on which the accessibility bus starts when the program asks for it.
bus_address="$(dbus-daemon --session --fork --print-address=1 --print-pid=2 2> "$work/dbus.pid" | head -1)"
bus_pid="$(head -1 "$work/dbus.pid")"
run_env+=("DBUS_SESSION_BUS_ADDRESS=$bus_address" "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1" "QT_ACCESSIBILITY=1"
          "HF_ENDPOINT=$closed_hub"
          "VARDEL_LOCAL_MODEL_PINS=$model_pins" "VARDEL_WORKER_ZIMAGE_ARCHITECTURE=tiny" "VARDEL_WORKER_THREADS=2")
alert() {
  env "DBUS_SESSION_BUS_ADDRESS=$bus_address" "DISPLAY=$DISPLAY" /usr/bin/python3 \
    "$root/scripts/dev/lib/atspi_window_texts.py" "$vardel_pid" "Quit Vardel?"
}
bus_tree() {
  env "DBUS_SESSION_BUS_ADDRESS=$bus_address" "DISPLAY=$DISPLAY" /usr/bin/python3 \
    "$root/Vardel/shell/tests/accessible_tree.py" "$@"
}
# ROLE NAME: clicks the middle of the program's shown element of that role and name (a final "*"
# matches the start of the name), found through the accessibility bus, once it is shown (10 s at most).
click_on() {
  local role="$1" label="$2" place=""
  for _ in $(seq 50); do
    place="$(bus_tree where "$vardel_pid" "$role" "$label" 2> /dev/null)" && break
    place=""
    sleep 0.2
  done
  if [ -z "$place" ]; then
    echo "quit-while-generating: no $role \"$label\" is shown" >&2
    import -window root "$out/failed-waiting.png" || true
    bus_tree dump "$vardel_pid" > "$out/failed-waiting-tree.txt" 2>&1 || true
    exit 1
  fi
  xdotool mousemove $place click 1
}
# NAME: in the open popup menu, the Down key until the bus says the row whose name starts with NAME
# holds the focus, then Return, as a keyboard user chooses it (the bus lists a popup under no window,
# so its rows have no place to ask for).
choose_in_menu() {
  local label="$1" line=""
  for _ in $(seq 12); do
    line="$(bus_tree keys "$vardel_pid" Down)"
    echo "$line" >> "$out/menu-keys.txt"
    case "$(cut -f2 <<< "$line")" in *":$label"*) xdotool key Return; return 0 ;; esac
  done
  echo "quit-while-generating: the menu has no row \"$label\"" >&2
  import -window root "$out/failed-waiting.png" || true
  exit 1
}
saved() { grep -c 'completed and saved' "$vardel_log" || true; }
running() { kill -0 "$vardel_pid" 2> /dev/null; }

launch "$project"
wait_for 30 "the project window" window_shown "Renders"
win="$(window_named Renders)"
on_bus() { bus_tree dump "$vardel_pid" > /dev/null 2>&1; }
wait_for 30 "the program on the accessibility bus" on_bus
xdotool windowactivate --sync "$win" 2> /dev/null || true
shot project-open 3
# The sidebar's Generate switch; the setup card's "Other Models" menu, Z-Image Turbo, "Download Model"
# and its confirmation's "Download", found where the card shows them (a banner above moves them).
click_in "$win" 54 75
shot generate-section 2
click_on "push button" "Other Models"
sleep 1
shot model-menu 0
choose_in_menu "Z-Image Turbo"
sleep 1
click_on "push button" "Download Model*"
shot download-confirmation 1
click_on "push button" "Download"
wait_for 60 "the model's installation" logged "Local model z-image-turbo-q4 installed"
shot model-installed 1
# The prompt, and the footer's image count from 1 up to 7.
click_in "$win" 1259 206
sleep 0.3
xdotool type --delay 20 "a lighthouse on a cliff at dusk"
for _ in 1 2 3 4 5 6; do click_in "$win" 1215 827; sleep 0.3; done
shot seven-images 1
click_in "$win" 1259 206
sleep 0.3
xdotool key ctrl+End ctrl+Return
wait_for 60 "the first job's start" logged "Started local job"
shot generating 1
# Ctrl+Q while the jobs run.
xdotool key ctrl+q
asked() { alert > /dev/null; }
wait_for 20 "the quit question" asked
quit_at="$(date +%s.%N)"

# Each reading lies between two counts of the program's log: the jobs saved before it (a job is
# over in the queue before its save is logged) and those saved after its screenshot.
printf 'seconds\ttext\tbuttons\tplaces\tsaved before\tsaved after\tscreenshot\n' > "$out/alert.tsv"
status=0
last=""
done_text="No generations are running any more."
for _ in $(seq 120); do
  running || { echo "quit-while-generating: the program ended while the question was open" >&2; exit 1; }
  before="$(saved)"
  now="$(alert)" || { echo "quit-while-generating: the quit question went away by itself" >&2; status=1; break; }
  text="$(sed -n 's/^labels\t//p' <<< "$now")"
  buttons="$(sed -n 's/^buttons\t//p' <<< "$now")"
  places="$(sed -n 's/^places\t//p' <<< "$now")"
  shot alert 0
  shot_file="$(printf '%02d' "$step")-alert.png"
  printf '%.1f\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(echo "$(date +%s.%N) - $quit_at" | bc)" "$text" "$buttons" "$places" "$before" \
    "$(saved)" "$shot_file" >> "$out/alert.tsv"
  [ "$text" != "$last" ] && echo "quit-while-generating: $shot_file: $text [$buttons] ($before saved)"
  last="$text"
  case "$text" in *"$done_text"*) break ;; esac
  sleep 2
done

# The counts as the alert showed them: each at most the jobs left before the reading and at least
# those left after it, never rising, ending at no generations; the buttons always Quit then Cancel,
# never moving up or sideways (a shorter text must not pull them from under the pointer).
python3 - "$out/alert.tsv" "$done_text" << 'PY' || status=1
import csv, re, sys
table, done_text = sys.argv[1:3]
rows = list(csv.DictReader(open(table), delimiter="\t"))
counts, faults, places = [], [], None
for row in rows:
    if row["buttons"] != "Quit, Cancel":
        faults.append("%s: the buttons are %r" % (row["screenshot"], row["buttons"]))
    now = [tuple(map(int, re.split(r"[, x]", place))) for place in row["places"].split("; ")]
    if places and any(x != px or y < py for (x, y, _, _), (px, py, _, _) in zip(now, places)):
        faults.append("%s: the buttons moved from %s to %s" % (row["screenshot"], places, now))
    places = now
    found = re.search(r"(\d+) local generations? will be cancelled\.", row["text"])
    if found:
        count = int(found.group(1))
    elif done_text in row["text"]:
        count = 0
    else:
        faults.append("%s: no count in %r" % (row["screenshot"], row["text"]))
        continue
    left_before, left_after = 7 - int(row["saved before"]), 7 - int(row["saved after"])
    if count > left_before:
        faults.append("%s: %d shown with %d left: the count is stale" % (row["screenshot"], count, left_before))
    if count < left_after:
        faults.append("%s: %d shown with %d left" % (row["screenshot"], count, left_after))
    counts.append(count)
if not counts or counts[0] < 1:
    faults.append("the first count is %s" % (counts[:1] or "missing"))
if any(b > a for a, b in zip(counts, counts[1:])):
    faults.append("the count rose: %s" % counts)
if counts and counts[-1] != 0:
    faults.append("the count never reached none: %s" % counts)
if len(set(counts)) < 3:
    faults.append("the count did not follow the jobs: %s" % counts)
print("quit-while-generating: counts shown %s" % " ".join(map(str, counts)))
for fault in faults:
    print("quit-while-generating: " + fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
[ "$(saved)" -eq 7 ] || { echo "quit-while-generating: $(saved) of 7 images saved behind the question" >&2; status=1; }

# Cancel keeps the program; with nothing running, Ctrl+Q quits without asking.
xdotool key Escape
sleep 2
shot cancelled 0
running || { echo "quit-while-generating: Cancel quit the program" >&2; exit 1; }
alert > /dev/null && { echo "quit-while-generating: the question stayed open after Cancel" >&2; status=1; }
xdotool windowactivate --sync "$win" 2> /dev/null || true
xdotool key ctrl+q
for _ in $(seq 50); do running || break; sleep 0.2; done
if running; then
  shot second-quit 0
  echo "quit-while-generating: Ctrl+Q with nothing running did not quit" >&2
  status=1
fi
echo "quit-while-generating: screenshots and alert.tsv in $out"
exit "$status"
