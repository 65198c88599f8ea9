#!/usr/bin/env bash
# Builds the project with a sanitizer, each into a build folder of its own, and runs test
# executables under it: ThreadSanitizer, and AddressSanitizer with UndefinedBehaviorSanitizer.
#
#   scripts/sanitize.sh [options] [test-executable ...] [-- test arguments]
#
#   --thread, --address   only that sanitizer (default: both, the thread sanitizer first)
#   --all                 every test executable of the build (the targets named *_tests)
#   -R, --ctest REGEX     run the CTest tests matching REGEX (one process per test, in random
#                         order) instead of whole test executables
#   --repeat N            run every executable N times in a row, each in a new shuffled order
#   --seed N              the first shuffle seed (default: random; run k uses N + k - 1)
#   --no-build            run what the build folders hold
#   -j N                  build jobs and parallel CTest tests (default: $VARDEL_JOBS, else 3)
#   -- ARGS               passed on to every test executable (e.g. --gtest_filter=Scan*)
#
# The thread sanitizer's run also checks that the deliberate races of vardel_race_probe are reported.
# Test executables are CMake target names (e.g. vardel_scanning_tests); without any, the store, library,
# scanning, thumbnails, file operations, watching and worker test executables run. In CTest mode the named executables (or those same
# ones) are built first. The build folders are $VARDEL_SANITIZE_DIR/tsan and .../asan (default:
# build-tsan and build-asan in the repository); $VARDEL_CMAKE_ARGS goes to CMake, CI=true turns
# on -Werror. Every run prints its seed: --gtest_shuffle --gtest_random_seed=SEED repeats its
# order. The script ends non-zero when any run reported or failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
here="$root/scripts/sanitize"

sanitizers=()
regex=""
repeat=1
seed=""
build=1
all=0
jobs="${VARDEL_JOBS:-3}"
targets=()
passthrough=()
while [ $# -gt 0 ]; do
  case "$1" in
    --thread) sanitizers+=(thread) ;;
    --address) sanitizers+=(address) ;;
    -R|--ctest) regex="${2:?$1 needs a regular expression}"; shift ;;
    --repeat) repeat="${2:?--repeat needs a count}"; shift ;;
    --seed) seed="${2:?--seed needs a number}"; shift ;;
    --no-build) build=0 ;;
    --all) all=1 ;;
    -j) jobs="${2:?-j needs a count}"; shift ;;
    -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; passthrough=("$@"); break ;;
    -*) echo "sanitize.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(thread address)
if [ "$all" = 1 ] && [ ${#targets[@]} -gt 0 ]; then
  echo "sanitize.sh: --all runs every test executable; name none beside it" >&2; exit 2
fi
[ ${#targets[@]} -gt 0 ] || [ "$all" = 1 ] || targets=(vardel_support_tests vardel_imaging_tests vardel_store_tests vardel_browsing_tests vardel_library_tests vardel_placement_tests vardel_scanning_tests vardel_thumbnails_tests vardel_fileops_tests vardel_watching_tests lumagen_worker_tests)
case "$repeat" in ''|*[!0-9]*|0) echo "sanitize.sh: --repeat needs a positive count" >&2; exit 2 ;; esac
[ -n "$seed" ] || seed=$(( (RANDOM << 15 | RANDOM) % 90000 + 1 ))

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
base="${VARDEL_SANITIZE_DIR:-}"

folder_of() {
  if [ -n "$base" ]; then
    [ "$1" = thread ] && echo "$base/tsan" || echo "$base/asan"
  else
    [ "$1" = thread ] && echo "$root/build-tsan" || echo "$root/build-asan"
  fi
}

# What each sanitizer is told at run time. Reports make the process end with a failure; the
# suppression files name only third-party code.
sanitizer_environment() {
  export QT_QPA_PLATFORM=offscreen
  # A test run, as under CTest: a build with diagnostics endpoints sends nothing from the suite.
  export VARDEL_TEST_RUN=1
  if [ "$1" = thread ]; then
    # Tests fork children that give up their privileges and then start threads (libvips, Qt):
    # the thread sanitizer would otherwise end those children.
    # ignore_noninstrumented_modules=1: the copies, allocations and frees that a library not built
    # with the sanitizer makes through the intercepted functions (memmove, realloc, free) are not
    # recorded, as its own loads and stores are not; its locks and threads are still seen. Such an
    # access matched no race_top: entry, whose top frame is then the interceptor: QThreadPool's
    # bookkeeping between two tasks (its idle-thread list, moved by one pool thread and then another
    # under its futex lock, with no frame of the program on either stack) read as a race in most
    # suites. called_from_lib: does the same for one library but drops its locks too (Qt's wait
    # conditions, through which the pool hands a task to an idle thread). The probe runs with it.
    export TSAN_OPTIONS="suppressions=$here/tsan.supp ignore_noninstrumented_modules=1 die_after_fork=0 second_deadlock_stack=1 history_size=7 halt_on_error=0 exitcode=66 ${TSAN_OPTIONS:-}"
    # libgomp is not instrumented: the ordering of its fork and join would read as thousands of races
    # in the worker's parallel regions (in lumagen's tests and in the lumagen the application's tests
    # start, which gets these variables), so they run on one thread.
    export OMP_NUM_THREADS=1
  else
    # In CTest mode (the view suites, one test a process) every allocation keeps its full stack:
    # the fast unwinder stops in libraries built without frame pointers (FFmpeg's, under Qt
    # Multimedia), and a leak seen only as "av_malloc" can be neither told apart nor suppressed by
    # the module that made it. Whole executables keep the fast unwinder: full stacks made the
    # library suite seven times slower.
    # intercept_tls_get_addr=0: the leak checker's tracer otherwise walks the dynamic TLS blocks it
    # recorded for modules loaded at run time (Qt's plugins); a stale record (a block at address
    # 0x7a79) made it die with "Tracer caught signal 11" at the exit of the program under test.
    local unwind=""
    if [ -n "$regex" ]; then unwind="fast_unwind_on_malloc=0"; fi
    export ASAN_OPTIONS="detect_stack_use_after_return=1 $unwind strict_init_order=1 check_initialization_order=1 detect_leaks=1 halt_on_error=1 intercept_tls_get_addr=0 ${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$here/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
  fi
}

# Every test executable the configured build folder $1 can build, into targets.
all_targets() {
  mapfile -t targets < <(ninja -C "$1" -t targets all | sed -n 's/^\([a-z0-9_]*_tests\): .*/\1/p' | grep -v '^cmake_' | sort -u)
  if [ ${#targets[@]} -eq 0 ]; then echo "sanitize.sh: no test executables in $1" >&2; exit 1; fi
  echo "== every test executable: ${#targets[@]} (${targets[*]})"
}

failures=()
for sanitizer in "${sanitizers[@]}"; do
  dir="$(folder_of "$sanitizer")"
  if [ "$build" = 1 ]; then
    echo "== $sanitizer sanitizer: building ${targets[*]} in $dir"
    mkdir -p "$dir"
    # Line tables only (-g1): enough for the reports' stacks to name files and lines, a fraction of
    # full debug information, which with libtorch's headers makes a sanitizer build folder many GB.
    cmake -S "$root" -B "$dir" -G Ninja -DVARDEL_SANITIZE="$sanitizer" -DVARDEL_WERROR="$werror" \
      -DVARDEL_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      ${VARDEL_CMAKE_ARGS:-} > "$dir/sanitize-configure.log" 2>&1 ||
      { cat "$dir/sanitize-configure.log" >&2; exit 1; }
    [ "$all" = 0 ] || all_targets "$dir"
    probe=()
    if [ "$sanitizer" = thread ]; then probe=(vardel_race_probe); fi
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" ${probe[@]+"${probe[@]}"}
  elif [ "$all" = 1 ]; then
    all_targets "$dir"
  fi
  if [ "$sanitizer" = thread ]; then
    # The suppressions and the program's hand-over marks must leave its own races visible: deliberate
    # ones on a pool thread, in an event-loop slot, in a call posted with postQueued and after a child
    # process was started are reported.
    echo "== thread sanitizer: the race probe (deliberate races that must be reported)"
    if ! ctest --test-dir "$dir" -R '^RaceProbe\.' --no-tests=error --output-on-failure; then
      echo "== thread sanitizer: the suppressions hide a race of the program's own code" >&2
      failures+=("thread (race probe)")
    fi
  fi
  (
    sanitizer_environment "$sanitizer"
    if [ -n "$regex" ]; then
      echo "== $sanitizer sanitizer: ctest -R '$regex' ($repeat time(s), random order)"
      ctest --test-dir "$dir" -R "$regex" -j "$jobs" --schedule-random --repeat "until-fail:$repeat" \
        --output-on-failure
    else
      status=0
      for target in "${targets[@]}"; do
        exe="$(find "$dir" -type f -name "$target" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)"
        if [ -z "$exe" ]; then echo "sanitize.sh: no executable $target in $dir" >&2; status=1; continue; fi
        # A whole executable that plays media through Qt Multimedia keeps full malloc stacks too:
        # FFmpeg's leak (lsan.supp) can be told apart only by the plugin on its stack.
        full_stacks=""
        if [ "$sanitizer" = address ] && readelf -d "$exe" 2>/dev/null | grep -q 'libQt6Multimedia'; then
          full_stacks="fast_unwind_on_malloc=0"
        fi
        for ((run = 0; run < repeat; run++)); do
          runseed=$((seed + run))
          echo "== $sanitizer sanitizer: $target, run $((run + 1))/$repeat, seed $runseed"
          if (cd "$(dirname "$exe")" && ASAN_OPTIONS="${ASAN_OPTIONS:-} $full_stacks" "$exe" --gtest_shuffle --gtest_random_seed="$runseed" --gtest_brief=1 \
                ${passthrough[@]+"${passthrough[@]}"}); then
            echo "== $sanitizer sanitizer: $target, run $((run + 1)): clean"
          else
            echo "== $sanitizer sanitizer: $target, run $((run + 1)) FAILED (seed $runseed)"
            status=1
          fi
        done
      done
      exit "$status"
    fi
  ) || failures+=("$sanitizer")
done

if [ ${#failures[@]} -gt 0 ]; then
  echo "sanitize.sh: failures under: ${failures[*]}" >&2
  exit 1
fi
echo "sanitize.sh: clean under: ${sanitizers[*]}"
