#!/usr/bin/env bash
# Configures and builds everything into ./build (or $VARDEL_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
extra=()
if [ "${VARDEL_NO_DEBUG_INFO:-}" = "1" ]; then
  # Without debug information: with libtorch's headers it makes the build folder several times larger
  # (precompiled headers of hundreds of megabytes each) and the build slower.
  extra=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
jobs="${VARDEL_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DVARDEL_WERROR="$werror" "${extra[@]}" ${VARDEL_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
