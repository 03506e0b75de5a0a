#!/usr/bin/env bash
# Builds scanband and runs its main job: the built-in test chart, an A4 page
# scanned at 300 dpi, through the library into a 150 dpi colour BMP,
# scanband-chart.bmp in the current folder. The tool prints the file it
# wrote; arguments are passed on to it (see scanband --help).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
cd "$here"
"$root/build/tools/scanband" "$@"
