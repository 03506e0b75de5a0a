#!/usr/bin/env bash
# Cross-builds scanband.dll, the tests and the tools for 64-bit Windows with
# MinGW-w64, then runs every test under Wine through CTest: headless, in a
# private Wine prefix inside the build tree, with one wineserver kept alive
# for the whole run so that no test waits for a server to start.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh g++-mingw-w64-x86-64 wine wine64 googletest
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build-windows}

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and installing them would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

echo "== Windows cross build (MinGW-w64)"
toolchain=()
# The toolchain is fixed when the build tree is made.
[ -f "$build/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake)
cmake -S . -B "$build" "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DSCANBAND_WERROR=ON -DSCANBAND_BUILD_BENCH=OFF \
  -DSCANBAND_WINEPREFIX="$WINEPREFIX"

# The build already runs the test programs (to list their tests), so the
# server and the prefix come first. Wine's own output and that of the
# services it starts go to a log, never to this script's output.
mkdir -p "$WINEPREFIX"
winelog="$PWD/$build/wine.log"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
trap stop_wine EXIT
stop_wine   # a server left by an interrupted run of this prefix
wineserver -p >"$winelog" 2>&1
wine wineboot --init >>"$winelog" 2>&1 </dev/null

cmake --build "$build" -j"$jobs"

echo "== Windows tests under Wine"
# A Wine process now and then fails to start under a full parallel load and
# its test fails in milliseconds with no output at all; a failed test gets
# one more run, so a real failure, which repeats, still fails the run.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --repeat until-pass:2 </dev/null
echo "== Windows tests passed"
