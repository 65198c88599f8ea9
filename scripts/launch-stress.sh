#!/usr/bin/env bash
# Launches the real program many times, several at once, each as the process tests start it: on a
# display of its own (Xvfb), with a private session bus, in a fresh home, with --report-startup. A
# launch that ends before its first window came up, or that does not end with status 0 when asked
# to (SIGTERM), is kept with its standard output and error (and its core, when one was written);
# every sanitizer report too.
#
#   scripts/launch-stress.sh [options]
#
#   --program PATH   the program (default: build/Vardel/vardel)
#   --count N        launches in all (default 100)
#   --parallel N     launches at once, each on a display of its own (default 8)
#   --display N      the first display number; slot k uses N + k (default 160)
#   --out DIR        where the launches are kept (default: build/launch-stress)
#   --timeout S      seconds a launch may take to show its window (default 60)
#   --offscreen      no display: the launches use the offscreen platform, as most process tests do
#   --hand-over      the first launch names nothing; once its start window is up, later launches
#                    (from the folder above) name the folder, the folder as "Name/." and nothing,
#                    as a user who opens the program again would, then nine at once (three new
#                    folders, and three times the folder and nothing); each must end with status 0 within 30 s, and
#                    the folder's window must come up. When one does not, the
#                    threads of the first launch (and of the later one still running) are written
#                    to gdb-first.txt / gdb-later.txt beside its output (gdb, when installed).
#
# Each launch names, in turn: a folder with one 16-bit PNG, a folder of a few PNGs and JPEGs,
# nothing (the start window of an empty home); with --hand-over, the later launches name them
# (an empty folder in place of nothing). The summary is in DIR/summary.txt; a kept launch is
# in DIR/kept/<n>. Cores are written when the environment allows them (ulimit -c, core_pattern).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$root/build/Vardel/vardel"
count=100
parallel=8
first=160
out="$root/build/launch-stress"
timeout=60
handOver=0
platform=xcb
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="${2:?}"; shift ;;
    --count) count="${2:?}"; shift ;;
    --parallel) parallel="${2:?}"; shift ;;
    --display) first="${2:?}"; shift ;;
    --out) out="${2:?}"; shift ;;
    --timeout) timeout="${2:?}"; shift ;;
    --hand-over) handOver=1 ;;
    --offscreen) platform=offscreen ;;
    -h|--help) sed -n '2,27p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "launch-stress.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$program" ] || { echo "launch-stress.sh: no program at $program" >&2; exit 2; }
# Absolute: each launch runs in a folder of its own.
program="$(realpath "$program")"
tools=(dbus-daemon convert)
[ $platform = xcb ] && tools+=(Xvfb)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "launch-stress.sh: $tool is not installed" >&2; exit 2; }
done
mkdir -p "$out/kept" "$out/images"
: > "$out/results.txt"

# The pictures, made once.
images="$out/images"
if [ ! -f "$images/deep/deep.png" ]; then
  mkdir -p "$images/deep" "$images/mixed"
  convert -size 97x61 xc: +noise Random -depth 16 "png48:$images/deep/deep.png"
  for i in 1 2 3; do
    convert -size $((300 * i))x$((200 + 50 * i)) gradient:red-blue "$images/mixed/render-$i.png"
    convert -size $((200 + 100 * i))x300 plasma:fractal "$images/mixed/photo-$i.jpg"
  done
fi

# The threads of process $1, where each waits, into file $2 (nothing without gdb).
threadsOf() {
  command -v gdb >/dev/null || return 0
  timeout 60 gdb -p "$1" -batch -ex 'thread apply all bt' >"$2" 2>&1
}

# One launch: slot $1 (its display), launch number $2. Appends one line to results.txt.
launch() {
  local slot="$1" n="$2"
  local display=$((first + slot))
  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/vardel-launch-XXXXXX")"
  mkdir -p "$dir/home" "$dir/config" "$dir/data/Vardel" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir/runtime"
  local kind folder=()
  case $((n % 3)) in
    0) kind=deep; mkdir -p "$dir/work/Deep"; cp "$images/deep/deep.png" "$dir/work/Deep/"; folder=("$dir/work/Deep") ;;
    1) kind=mixed; mkdir -p "$dir/work/Mixed"; cp "$images/mixed/"* "$dir/work/Mixed/"; folder=("$dir/work/Mixed") ;;
    2) kind=empty ;;
  esac
  # With --hand-over the folder is named by the later launches, by its name alone.
  local handed=""
  if [ $handOver = 1 ]; then
    [ $kind = empty ] && mkdir -p "$dir/work/Renders" && folder=("$dir/work/Renders")
    handed="$(basename "${folder[0]}")"
    folder=()
  fi

  # The display, as the tests start theirs; its number is written once it takes connections.
  local xvfb=""
  if [ $platform = xcb ]; then
    Xvfb ":$display" -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb=$!
    local waited=0
    while [ ! -s "$dir/display" ] && [ $waited -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
    if [ ! -s "$dir/display" ]; then
      echo "$n slot=$slot kind=$kind result=no-display" >> "$out/results.txt"
      kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
      rm -rf "$dir"; return
    fi
  fi
  local busLines=()
  mapfile -t busLines < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  local bus="${busLines[0]:-}" busPid="${busLines[1]:-}"

  local runEnv=(env -i HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
    XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" PATH="$PATH" LANG=C.UTF-8
    QT_QPA_PLATFORM=$platform DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus" VARDEL_TEST_RUN=1
    HF_ENDPOINT=https://127.0.0.1:9
    ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"}
    ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"}
    ${OMP_NUM_THREADS:+OMP_NUM_THREADS="$OMP_NUM_THREADS"})
  (
    cd "$dir" || exit 1
    ulimit -c unlimited
    exec "${runEnv[@]}" "$program" --report-startup "${folder[@]}" >"$dir/stdout" 2>"$dir/stderr"
  ) &
  local vardel=$!
  local want="vardel: window "
  local started=$SECONDS result="" status=""
  while :; do
    if grep -q "^$want" "$dir/stdout" 2>/dev/null; then result=up; break; fi
    if ! kill -0 "$vardel" 2>/dev/null; then
      wait "$vardel"; status=$?
      grep -q "^$want" "$dir/stdout" 2>/dev/null && result=up-then-ended || result=ended-early
      break
    fi
    if [ $((SECONDS - started)) -ge "$timeout" ]; then result=timeout; break; fi
    sleep 0.05
  done
  local upAfter=$((SECONDS - started))
  if [ $handOver = 1 ] && [ "$result" = up ]; then
    local failed=""
    # The folder, which opens its window; the folder again as "Name/.", which brings it forward;
    # nothing, which brings the program forward.
    local step=0 later
    for later in "$handed" "$handed/." ""; do
      step=$((step + 1))
      local args=()
      [ -n "$later" ] && args=("$later")
      (
        cd "$dir/work" || exit 1
        exec "${runEnv[@]}" "$program" "${args[@]}" >"$dir/later-$step.out" 2>"$dir/later-$step.err"
      ) &
      local laterPid=$! lw=0 laterStatus
      while kill -0 "$laterPid" 2>/dev/null && [ $lw -lt 300 ]; do sleep 0.1; lw=$((lw + 1)); done
      if kill -0 "$laterPid" 2>/dev/null; then
        threadsOf "$vardel" "$dir/gdb-first.txt"
        threadsOf "$laterPid" "$dir/gdb-later.txt"
        kill -KILL "$laterPid" 2>/dev/null
        wait "$laterPid" 2>/dev/null
        failed="$step:no-answer"
        break
      fi
      wait "$laterPid"; laterStatus=$?
      if [ "$laterStatus" != 0 ]; then
        threadsOf "$vardel" "$dir/gdb-first.txt"
        failed="$step:status-$laterStatus"
        break
      fi
      if [ $step = 1 ]; then
        local ww=0
        while ! grep -q "^vardel: window mainApp-" "$dir/stdout" 2>/dev/null && [ $ww -lt 300 ]; do
          sleep 0.1; ww=$((ww + 1))
        done
        if ! grep -q "^vardel: window mainApp-" "$dir/stdout" 2>/dev/null; then
          threadsOf "$vardel" "$dir/gdb-first.txt"
          failed="1:no-window"
          break
        fi
      fi
    done
    # Then several at once, while windows are opening: new folders, the folder again, nothing.
    if [ -z "$failed" ]; then
      local burst=() k
      for k in 1 2 3; do
        mkdir -p "$dir/work/More-$k"
        for later in "More-$k" "$handed/." ""; do
          local args=()
          [ -n "$later" ] && args=("$later")
          (
            cd "$dir/work" || exit 1
            exec "${runEnv[@]}" "$program" "${args[@]}" >>"$dir/later-burst.out" 2>>"$dir/later-burst.err"
          ) &
          burst+=($!)
        done
      done
      local bw=0 pid running
      while :; do
        running=0
        for pid in "${burst[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
        [ $running = 0 ] || [ $bw -ge 300 ] && break
        sleep 0.1; bw=$((bw + 1))
      done
      if [ $running = 1 ]; then
        threadsOf "$vardel" "$dir/gdb-first.txt"
        failed="burst:no-answer"
        for pid in "${burst[@]}"; do kill -KILL "$pid" 2>/dev/null; done
      fi
      for pid in "${burst[@]}"; do
        wait "$pid"; local st=$?
        [ -z "$failed" ] && [ $st != 0 ] && { threadsOf "$vardel" "$dir/gdb-first.txt"; failed="burst:status-$st"; }
      done
    fi
    [ -n "$failed" ] && result="$result,hand-over-$failed"
  fi
  if [ -z "$status" ]; then
    # Up (or stuck): asked to end, as the tests do.
    sleep 1
    kill -TERM "$vardel" 2>/dev/null
    local w=0
    while kill -0 "$vardel" 2>/dev/null && [ $w -lt 600 ]; do sleep 0.1; w=$((w + 1)); done
    if kill -0 "$vardel" 2>/dev/null; then
      threadsOf "$vardel" "$dir/gdb-sigterm.txt"
      kill -KILL "$vardel" 2>/dev/null
      result="$result,no-exit"
    fi
    wait "$vardel"; status=$?
  fi
  [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
  [ -n "$busPid" ] && kill "$busPid" 2>/dev/null
  local keep=0
  [ "$result" = up ] || keep=1
  [ "$status" = 0 ] || keep=1
  grep -q "Sanitizer\|runtime error:" "$dir/stderr" 2>/dev/null && { keep=1; result="$result,sanitizer"; }
  ls "$dir"/core* >/dev/null 2>&1 && { keep=1; result="$result,core"; }
  echo "$n slot=$slot kind=$kind result=$result status=$status seconds=$upAfter" >> "$out/results.txt"
  if [ $keep = 1 ]; then
    rm -rf "$out/kept/$n"; mkdir -p "$out/kept/$n"
    cp "$dir/stdout" "$dir/stderr" "$dir/xvfb.log" "$dir"/later-* "$dir"/gdb-*.txt "$out/kept/$n/" 2>/dev/null
    mv "$dir"/core* "$out/kept/$n/" 2>/dev/null
    echo "$n slot=$slot kind=$kind result=$result status=$status" > "$out/kept/$n/what.txt"
  fi
  rm -rf "$dir"
}

next=0
slotLoop() {
  local slot="$1"
  for ((n = slot; n < count; n += parallel)); do launch "$slot" "$n"; done
}
for ((slot = 0; slot < parallel; slot++)); do slotLoop "$slot" & done
wait

{
  echo "launches: $(wc -l < "$out/results.txt") of $count, $parallel at once, program $program"
  sed 's/.* result=\([^ ]*\) status=\([^ ]*\).*/result=\1 status=\2/' "$out/results.txt" | sort | uniq -c
} | tee "$out/summary.txt"
