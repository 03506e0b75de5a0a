#!/usr/bin/env bash
# Builds scanband and runs its main job: the built-in test chart, an A4 page
# scanned at 300 dpi, through the library into a 150 dpi colour BMP in the
# current folder, twice: scanband-chart.bmp as a driver gets it by default,
# band by band (--banded), and scanband-chart-seamless.bmp converted as a
# whole, the tool's default. The tool prints each file it wrote. With arguments, it runs
# the tool once with them instead (see scanband --help).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
cd "$here"
if [ "$#" -gt 0 ]; then
  exec "$root/build/tools/scanband" "$@"
fi
"$root/build/tools/scanband" --banded -o scanband-chart.bmp
"$root/build/tools/scanband" -o scanband-chart-seamless.bmp
