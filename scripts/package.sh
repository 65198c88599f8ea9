#!/usr/bin/env bash
# Builds the Debian package vardel_<version>_amd64.deb into build/package/ (or $VARDEL_BUILD_DIR/package/):
# the program, lumagen, the video module, the desktop entry and the icon under /usr, its
# dependencies computed from the binaries. Builds only what is installed (no test, no benchmark).
# On any Debian 12 machine, `sudo apt install ./vardel_<version>_amd64.deb` is then all it needs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" vardel_installed
mkdir -p "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake > "$build/package/cpack.log" 2>&1) || {
  cat "$build/package/cpack.log" >&2
  exit 1
}
ls "$build"/package/vardel_*_amd64.deb
