#!/usr/bin/env bash
# Builds scripts/bench/photo-tree.cpp into a temporary folder and writes the tree with it:
#   bash scripts/bench/photo-tree.sh DIR [COUNT=10000] [FOLDERS=10] [THREADS=4]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$(mktemp -d)"
trap 'rm -rf "$tool"' EXIT
g++ -std=c++20 -O2 -fPIC "$here/photo-tree.cpp" -o "$tool/photo-tree" $(pkg-config --cflags --libs Qt6Gui) -lpthread
"$tool/photo-tree" "$@"
