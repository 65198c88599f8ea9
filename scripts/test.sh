#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
start=$SECONDS
bash "$root/scripts/install-deps.sh"
installed=$SECONDS
bash "$root/scripts/build.sh"
built=$SECONDS
export QT_QPA_PLATFORM=offscreen
# The real Qwen3 tokenizer files for the tokenizer's golden tests (fetched once, hash-checked);
# without them those tests skip with a message, and the fetch says here why it could not get them.
if dir="$(bash "$root/scripts/fetch-test-tokenizer.sh")"; then
  export LUMAGEN_TEST_TOKENIZER_DIR="$dir"
fi
cd "$build"
# Two tests more than build jobs: a share of the tests wait on timers, sockets and child programs,
# and their processor would otherwise stand idle (VARDEL_TEST_JOBS sets the number).
status=0
ctest --output-on-failure -j "${VARDEL_TEST_JOBS:-$(( ${VARDEL_JOBS:-$(nproc)} + 2 ))}" --timeout 600 "$@" || status=$?
echo "test.sh: install $((installed - start)) s, build $((built - installed)) s, tests $((SECONDS - built)) s," \
  "$(nproc) processors"
exit $status
