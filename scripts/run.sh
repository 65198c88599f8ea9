#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Vardel.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VARDEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
app="$build/Vardel/Vardel"
if [ ! -x "$app" ]; then
  echo "run: the Vardel application is not part of this build yet; libraries, lumagen and tests were built in $build" >&2
  exit 1
fi
exec "$app" "$@"
