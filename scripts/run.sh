#!/usr/bin/env bash
# Installs what is needed, builds only what is installed (the program, lumagen, the video module and
# their resources; no test or benchmark), installs Vardel for this user (the program, its desktop
# entry and icon under ~/.local, or $VARDEL_INSTALL_PREFIX) and starts it with the given arguments
# (folders to open as projects). A second run with nothing changed starts it within seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
prefix="${VARDEL_INSTALL_PREFIX:-$HOME/.local}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" vardel_installed
cmake --install "$build" --prefix "$prefix" > /dev/null
if command -v update-desktop-database > /dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2> /dev/null || true
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); for a virtual one: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
exec "$prefix/bin/vardel" "$@"
