#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
# The real Qwen3 tokenizer files for the tokenizer's golden tests (fetched once, hash-checked);
# without them those tests skip with a message, and the fetch says here why it could not get them.
if dir="$(bash "$root/scripts/fetch-test-tokenizer.sh")"; then
  export LUMAGEN_TEST_TOKENIZER_DIR="$dir"
fi
cd "$build"
ctest --output-on-failure -j "${VARDEL_JOBS:-$(nproc)}" --timeout 600 "$@"
