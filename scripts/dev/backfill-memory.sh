#!/usr/bin/env bash
# The resident memory of the real program through a first thumbnail back-fill of a big library,
# ten minutes idle after it, and a relaunch on the same library, sampled every few seconds.
#
#   bash scripts/dev/backfill-memory.sh FOLDER [OUTPUT_DIR]
#
# FOLDER is opened as a project under Xvfb with a fresh home (a temporary folder, XDG_* under it;
# scripts/dev/lib/desktop-session.sh);
# the back-fill counts as done when the thumbnails on disk have stopped growing, the program's log
# holds DONE_LINE ("Hash backfill:", the end of the content-hash pass of a first import, which
# rekeys every thumbnail; empty to skip) and the program has rested for BACKFILL_QUIET seconds
# (20): under 3 % of a core and under 50 read and write calls a sample. The content-hash pass runs
# at the lowest processor and disk priority; on a machine others keep busy it can take hours, and
# BOOST_BACKGROUND=1 gives the program's low-priority threads normal priority during the back-fill
# (renice, ionice) so that it ends within minutes (its memory is the same, its pace not). Then it stays IDLE_SECONDS
# (600) idle, is quit with SIGTERM (the program's own quit), started again on the same library and
# sampled RELAUNCH_SECONDS (180) more.
#
# Each sample (every SAMPLE_SECONDS, 5) is a line of OUTPUT_DIR/samples.tsv: seconds since the
# launch, phase, VmRSS, RssAnon (status), Anonymous (smaps_rollup), in kB, the processor seconds
# used, the thumbnails on disk, the threads and the resident pages of the mapped library file. OUTPUT_DIR/summary.txt has the figures (launch, peak, end of
# back-fill, each minute of idle, relaunch) and a plot of the resident size. With MALLOC_STATS=1
# the allocator's statistics (malloc_stats through gdb) go into OUTPUT_DIR/vardel-*.log at the end
# of the back-fill, of the idle time and of the relaunch, and after the idle time a malloc_trim(0) is
# called through gdb, and its gain is sampled, to tell memory in use from free pages kept.
#
# VARDEL_BUILD_DIR picks the build (build/ of this checkout by default); CPUS the processors the
# program may use (taskset; 4-11 by default). The thumbnail cache written under the temporary home
# (a few GB for 100,000 files) is deleted at the end; KEEP_HOME=1 keeps it, and RELAUNCH_HOME=DIR
# (a home kept so) samples only a relaunch on its library, which stays.
# A big tree to open: the indexing benchmark writes one and keeps it
# (vardel_indexing_benchmark 100000 DIR --first-scan-only writes DIR/Tree).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
folder="${1:?usage: backfill-memory.sh FOLDER [OUTPUT_DIR]}"
out="${2:-$repo/build/backfill-memory}"
program="${VARDEL_BUILD_DIR:-$repo/build}/Vardel/vardel"
cpus="${CPUS:-4-11}"
sample_seconds="${SAMPLE_SECONDS:-5}"
idle_seconds="${IDLE_SECONDS:-600}"
relaunch_seconds="${RELAUNCH_SECONDS:-180}"
backfill_quiet="${BACKFILL_QUIET:-20}"
done_line="${DONE_LINE-Hash backfill:}"
[ -x "$program" ] || { echo "no program at $program: build the vardel target first" >&2; exit 1; }
[ -d "$folder" ] || { echo "no folder at $folder" >&2; exit 1; }
for tool in Xvfb xdotool taskset python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ "${MALLOC_STATS:-0}" = 1 ]; then command -v gdb >/dev/null || { echo "MALLOC_STATS=1 needs gdb" >&2; exit 1; }; fi

mkdir -p "$out"
if [ -n "${RELAUNCH_HOME:-}" ]; then
    work="$RELAUNCH_HOME"
    KEEP_HOME=1
    [ -d "$work/home/.local/share/Vardel" ] || { echo "no kept home at $work" >&2; exit 1; }
else
    work="$(mktemp -d "${TMPDIR:-/tmp}/backfill-memory.XXXXXX")"
fi
home="$work/home"
mkdir -p "$home"
name=backfill-memory
source "$repo/scripts/dev/lib/desktop-session.sh"
cleanup() {
    desktop_stop
    if [ "${KEEP_HOME:-0}" = 1 ]; then echo "home kept at $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
desktop_start
thumbnails="$home/.cache/Vardel/Thumbnails"
samples="$out/samples.tsv"
printf 'seconds\tphase\tvmrss_kb\trssanon_kb\tanonymous_kb\tcpu_s\tthumbnails\tthreads\tmapped_library_kb\n' > "$samples"
hz="$(getconf CLK_TCK)"
start_ns=0
run=0

# The session's launch, on the chosen processors, with the first window's report on standard output.
launch() {
    run=$((run + 1))
    vardel_log="$out/vardel-$run.log"
    # Appended to, so that the markers written beside the program's own lines stay in order.
    : > "$vardel_log"
    taskset -c "$cpus" "${run_env[@]}" "$program" --report-startup "$folder" \
        > "$out/vardel-$run.out" 2>> "$vardel_log" &
    vardel_pid=$!
    start_ns=$(date +%s%N)
}
# One sample line; prints the processor seconds so far.
sample() {
    local phase="$1" now rss anon anonymous cpu count threads mapped
    [ -r "/proc/$vardel_pid/status" ] || { echo "the program ended during $phase" >&2; tail -n 20 "$vardel_log" >&2; exit 1; }
    now=$(( ($(date +%s%N) - start_ns) / 1000000 ))
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$vardel_pid/status")
    anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$vardel_pid/status")
    threads=$(awk '/^Threads/ { print $2 }' "/proc/$vardel_pid/status")
    # The resident pages of the library file SQLite maps: clean file pages the kernel may take back.
    mapped=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { library = ($6 ~ /Vardel\.sqlite$/) } library && /^Rss:/ { kb += $2 }
                  END { print kb + 0 }' "/proc/$vardel_pid/smaps")
    anonymous=$(awk '/^Anonymous/ { print $2 }' "/proc/$vardel_pid/smaps_rollup")
    cpu=$(sed 's/.*) //' "/proc/$vardel_pid/stat" | awk -v hz="$hz" '{ printf "%.2f", ($12 + $13) / hz }')
    count=0
    # (A shard folder may go while it is listed.)
    [ -d "$thumbnails" ] && count=$({ find "$thumbnails" -name '*.heic' 2>/dev/null || true; } | wc -l)
    printf '%d.%03d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' $((now / 1000)) $((now % 1000)) "$phase" "$rss" "$anon" \
        "$anonymous" "$cpu" "$count" "$threads" "$mapped" >> "$samples"
    last_cpu="$cpu"
    last_count="$count"
    last_calls=$(awk '/^sysc[rw]:/ { n += $2 } END { print n + 0 }' "/proc/$vardel_pid/io")
}
malloc_stats() {
    [ "${MALLOC_STATS:-0}" = 1 ] || return 0
    echo "=== malloc_stats: $1" >&2
    echo "=== malloc_stats: $1" >> "$vardel_log"
    gdb -p "$vardel_pid" -batch -ex 'call (void) malloc_stats()' > /dev/null 2>&1 || true
}
# The program's threads at nice 19 (its background passes) to normal processor and disk priority.
boost() {
    local task
    for task in /proc/"$vardel_pid"/task/*; do
        # The nice value, the 19th field; the name before it, in parentheses, may hold spaces.
        [ "$(sed 's/.*) //' "$task/stat" 2>/dev/null | awk '{ print $17 }')" = 19 ] || continue
        renice -n 0 -p "${task##*/}" > /dev/null 2>&1 || true
        ionice -c 2 -n 4 -p "${task##*/}" > /dev/null 2>&1 || true
    done
}
quit() {
    kill -TERM "$vardel_pid"
    for _ in $(seq 600); do kill -0 "$vardel_pid" 2>/dev/null || break; sleep 0.1; done
    wait "$vardel_pid" 2>/dev/null || true
    vardel_pid=""
}

# The first launch: the scan, then the back-fill until its thumbnails stop coming and the
# program rests.
first_run() {
    launch
    for _ in $(seq 600); do grep -q "first window painted" "$out/vardel-$run.out" 2>/dev/null && break; sleep 0.1; done
    last_cpu=0
    last_count=0
    quiet=0
    previous_cpu=0
    previous_count=-1
    previous_calls=0
    while :; do
        sleep "$sample_seconds"
        sample backfill
        [ "${BOOST_BACKGROUND:-0}" = 1 ] && boost
        busy=$(python3 -c "print(1 if ($last_cpu - $previous_cpu) / $sample_seconds > 0.03 or $last_calls - $previous_calls > 50 else 0)")
        if [ -n "$done_line" ] && ! grep -q "$done_line" "$vardel_log"; then busy=1; fi
        if [ "$busy" = 0 ] && [ "$last_count" = "$previous_count" ] && [ "$last_count" -gt 0 ]; then
            quiet=$((quiet + sample_seconds))
        else
            quiet=0
        fi
        previous_cpu="$last_cpu"
        previous_count="$last_count"
        previous_calls="$last_calls"
        [ "$quiet" -ge "$backfill_quiet" ] && break
    done
    echo "back-fill done: $last_count thumbnails"
    malloc_stats "end of the back-fill"
    idle_start=$(date +%s)
    while [ $(( $(date +%s) - idle_start )) -lt "$idle_seconds" ]; do
        sleep "$sample_seconds"
        sample idle
    done
    malloc_stats "end of the idle time"
    if [ "${MALLOC_STATS:-0}" = 1 ]; then
        gdb -p "$vardel_pid" -batch -ex 'call (int) malloc_trim(0)' > /dev/null 2>&1 || true
        sleep 1
        sample after-trim
        malloc_stats "after malloc_trim"
    fi
    quit
}
[ -n "${RELAUNCH_HOME:-}" ] || first_run

# The relaunch on the same library.
launch
relaunch_start=$(date +%s)
while [ $(( $(date +%s) - relaunch_start )) -lt "$relaunch_seconds" ]; do
    sleep "$sample_seconds"
    sample relaunch
done
malloc_stats "end of the relaunch"
quit

python3 "$repo/scripts/dev/backfill-memory-summary.py" "$samples" | tee "$out/summary.txt"
df -h "$work" | tail -n1
