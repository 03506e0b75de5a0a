#!/usr/bin/env bash
# Builds scanband and runs its main job: the built-in test chart, an A4 page
# scanned at 300 dpi, through the library into a 150 dpi colour BMP in the
# current folder, twice: scanband-chart.bmp as a driver gets it by default,
# band by band (--banded), and scanband-chart-seamless.bmp converted as a
# whole, the tool's default; then the chart askew and dusty
# (scanband-chart-askew.png) and its finished page (scanband-chart-finished.png).
# The tool prints each file it wrote. With arguments, it runs
# the tool once with them instead (see scanband --help).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
# The library and the command alone, with what the command needs: no tests,
# no benchmarks, none of their packages.
scripts/setup.sh --tool
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSCANBAND_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target scanband_cli
cd "$here"
if [ "$#" -gt 0 ]; then
  exec "$root/build/tools/scanband" "$@"
fi
"$root/build/tools/scanband" --banded -o scanband-chart.bmp
"$root/build/tools/scanband" -o scanband-chart-seamless.bmp
# The chart lying 3 degrees askew on a dark lid, with dust, and the page
# finished from it: turned upright where its text says, straightened, cut
# to the sheet, despeckled (the dust is up to 3 pixels at 150 dpi).
"$root/build/tools/scanband" --chart-skew 3 -o scanband-chart-askew.png
"$root/build/tools/scanband" --chart-skew 3 --clean --despeckle=2 -o scanband-chart-finished.png
