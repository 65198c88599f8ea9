# Sourced by the scripts that walk the real vardel on a virtual display as a user would.
# The caller sets, before sourcing: `name` (the script's name, for its messages), `work` (its private
# folder), `home` (the private home inside it), `out` (where screenshots and logs go) and `program`.
#
#   desktop_start [SCREEN]   starts Xvfb (on $VARDEL_DISPLAY, else a random display; SCREEN defaults to
#                            1600x1000x24), exports DISPLAY and fills `run_env`, the program's
#                            environment (a private home and runtime folder, nothing inherited); append
#                            the script's own variables with run_env+=(...)
#   desktop_stop             stops the program and the display (call it from the script's cleanup)
#   launch ARGS...           starts the program in the background; its log is "$vardel_log"
#                            (vardel-1.log, vardel-2.log, ... in $out, one a launch)
#   shot NAME [SECONDS]      waits (1 s by default), then saves the screen as $out/NN-NAME.png
#   wait_for SECONDS WHAT COMMAND...   runs COMMAND every 0.2 s until it succeeds; gives up with a
#                            screenshot (failed-waiting.png) and status 1
#   logged TEXT              the current launch's log holds TEXT
#   window_shown NAME        a visible window's title matches NAME
#   window_named NAME        prints the first visible window whose title matches NAME (20 s at most)
#   quit_program             Ctrl+Q, then waits for the program to end (10 s, then it is stopped)
#   click_in WINDOW X Y      a click at X,Y in the window's own coordinates

xvfb=""
vardel_pid=""
vardel_log=""
step=0
run=0

desktop_start() {
  local screen="${1:-1600x1000x24}"
  display="${VARDEL_DISPLAY:-:$(( (RANDOM % 400) + 100 ))}"
  Xvfb "$display" -screen 0 "$screen" -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY="$display"
  for _ in $(seq 50); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.1; done
  mkdir -p "$work/runtime"
  chmod 700 "$work/runtime"
  run_env=(env -i "HOME=$home" "DISPLAY=$display" "XDG_RUNTIME_DIR=$work/runtime" "PATH=/usr/bin:/bin"
           "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache"
           "QT_QPA_PLATFORM=xcb" "LANG=C.UTF-8")
}

desktop_stop() {
  [ -n "$vardel_pid" ] && kill "$vardel_pid" 2> /dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2> /dev/null || true
  vardel_pid=""
  xvfb=""
}

launch() {
  run=$((run + 1))
  vardel_log="$out/vardel-$run.log"
  "${run_env[@]}" "$program" "$@" > "$vardel_log" 2>&1 &
  vardel_pid=$!
}

shot() {
  step=$((step + 1))
  sleep "${2:-1}"
  import -window root "$out/$(printf '%02d' "$step")-$1.png"
  echo "$name: $(printf '%02d' "$step")-$1.png"
}

wait_for() {
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  echo "$name: gave up waiting for $what" >&2
  import -window root "$out/failed-waiting.png" || true
  exit 1
}

logged() { grep -q "$1" "$vardel_log"; }

window_shown() { xdotool search --onlyvisible --name "$1" > /dev/null 2>&1; }

window_named() {
  local id
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1 || true)"
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

quit_program() {
  xdotool key ctrl+q 2> /dev/null || true
  for _ in $(seq 50); do kill -0 "$vardel_pid" 2> /dev/null || break; sleep 0.2; done
  if kill -0 "$vardel_pid" 2> /dev/null; then
    echo "$name: Ctrl+Q did not quit; stopping the program" >&2
    kill "$vardel_pid" 2> /dev/null || true
  fi
  wait "$vardel_pid" 2> /dev/null || true
  vardel_pid=""
}

# Relative to the window itself: under a window manager that reparents it into a frame,
# getwindowgeometry reports the frame's offset twice.
click_in() {
  local id="$1" x="$2" y="$3"
  xdotool mousemove --window "$id" "$x" "$y" click 1
}
