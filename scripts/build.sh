#!/usr/bin/env bash
# Configures and builds everything into ./build (or $VARDEL_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs="${VARDEL_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DVARDEL_WERROR="$werror" ${VARDEL_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
