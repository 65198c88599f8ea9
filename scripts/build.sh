#!/usr/bin/env bash
# Configures and builds into ./build (or $VARDEL_BUILD_DIR): the given targets, or everything.
#   build.sh [TARGET...]
# A build folder configured before with the same settings is not configured again (Ninja runs CMake
# itself when a CMakeLists.txt changed), so a build with nothing to do takes a moment.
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
configure=(cmake -S "$root" -B "$build" -G Ninja -DVARDEL_WERROR="$werror" "${extra[@]}" ${VARDEL_CMAKE_ARGS:-})
stamp="$build/.vardel-configured-with"
if [ ! -f "$build/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${configure[*]}" ]; then
  rm -f "$stamp"
  "${configure[@]}"
  printf '%s' "${configure[*]}" > "$stamp"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
