#!/usr/bin/env bash
# Cross-builds scanband.dll, the tests and the tools for Windows with
# MinGW-w64, 64-bit and 32-bit, and runs every test under Wine through
# CTest: headless, in a private Wine prefix inside each build tree, with
# one wineserver kept alive for the whole run so that no test waits for a
# server to start. Then both DLLs convert the same pages, which must be
# byte-identical.
#
#   scripts/test-windows.sh          64-bit, 32-bit, then the comparison
#   scripts/test-windows.sh 64       one of them (or 32)
#
# 32-bit programs need 32-bit Wine (wine32, from Debian's i386
# architecture). Where it cannot be installed, the 32-bit DLL is still built
# and its export and import tables checked, and the script says so; where
# Wine is there but cannot start a program, the tests fail (each test
# program must list and run its tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
SUDO=""
[ "$(id -u)" != 0 ] && SUDO="sudo"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and installing them would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
start_wine() {
  export WINEPREFIX=$1
  mkdir -p "$WINEPREFIX"
  stop_wine   # a server left by an interrupted run of this prefix
  wineserver -p >"$2" 2>&1
  wine wineboot --init >>"$2" 2>&1 </dev/null
}
trap stop_wine EXIT

# build <bits> <build dir>: configures, builds and tests one of them.
wine32=1
build() {
  local bits=$1 dir=$2 full=1
  if [ "$bits" = 64 ]; then
    scripts/setup.sh g++-mingw-w64-x86-64 wine wine64 googletest
  else
    scripts/setup.sh g++-mingw-w64-i686 wine googletest
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $SUDO dpkg --add-architecture i386 || true
    fi
    if ! scripts/setup.sh wine32:i386; then
      full=0
      wine32=0
      echo "== 32-bit Wine (wine32:i386) could not be installed: the 32-bit DLL is built and"
      echo "   its export and import tables are checked, its tests are NOT run"
    fi
  fi
  echo "== Windows cross build, ${bits}-bit (MinGW-w64)"
  local toolchain=()
  # The toolchain is fixed when the build tree is made.
  [ -f "$dir/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw${bits}.cmake)
  cmake -S . -B "$dir" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DSCANBAND_WERROR=ON -DSCANBAND_BUILD_BENCH=OFF \
    -DSCANBAND_WINEPREFIX="$root/$dir/wineprefix"
  if [ "$full" = 0 ]; then
    cmake --build "$dir" -j"$jobs" --target scanband scanband_cli
    ctest --test-dir "$dir" --output-on-failure -R '^windows_dll_' </dev/null
    return
  fi
  # The build already runs the test programs (to list their tests), so the
  # server and the prefix come first. Wine's own output and that of the
  # services it starts go to a log, never to this script's output.
  start_wine "$root/$dir/wineprefix" "$root/$dir/wine.log"
  cmake --build "$dir" -j"$jobs"
  echo "== Windows tests under Wine, ${bits}-bit"
  # A Wine process now and then fails to start under a full parallel load and
  # its test fails in milliseconds with no output at all; a failed test gets
  # one more run, so a real failure, which repeats, still fails the run.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --repeat until-pass:2 </dev/null
  stop_wine
  echo "== Windows tests passed, ${bits}-bit"
}

# The same pages through both DLLs, by the command-line tool of each: the
# built-in chart at exact and inexact factors, every depth, both sensors,
# both transfers, mirror and flip, tone, the whole-page conversion,
# every way of making 1-bit pages and threads inside the calls; each on
# every resampling path.
compare() {
  local out="$root/build-windows32/compare"
  rm -rf "$out"
  mkdir -p "$out/64" "$out/32"
  start_wine "$root/build-windows32/wineprefix" "$out/wine.log"
  local jobs_=(
    "colour_150|--banded"
    "colour_200|--banded --dpi 200"
    "colour_threads|--banded --dpi 200 --threads 4"
    "colour_up|--banded --scan-dpi 200 --dpi 300 --mirror"
    "cis_callback|--banded --sensor cis --dpi 240 --transfer callback --top-down"
    "gray_200|--banded --gray --dpi 200 --brightness 150 --contrast 90"
    "gray_callback|--banded --gray --dpi 120 --transfer callback --bottom-up --mirror"
    "bw_fixed|--banded --bw --dpi 200"
    "bw_dynamic|--banded --bw --dpi 200 --binarize dynamic"
    "bw_diffusion|--banded --bw --dpi 150 --binarize diffusion --transfer callback"
    "seamless|--seamless --dpi 200 --band 37"
    "seamless_gray|--gray --scan-dpi 300 --dpi 96 --transfer callback --top-down"
  )
  local n=0 job name args
  for job in "${jobs_[@]}"; do
    name=${job%%|*}
    args=${job#*|}
    # Each resampling path the processor has, the plain loops among them
    # (the ones x87 arithmetic would change), against the 64-bit default.
    for isa in avx2 sse41 scalar; do
      for bits in 64 32; do
        local dir=build-windows
        [ "$bits" = 32 ] && dir=build-windows32
        # shellcheck disable=SC2086  # the arguments are words
        (cd "$out/$bits" && SCANBAND_ISA=$isa wine "$root/$dir/bin/scanband.exe" --quiet $args \
          -o "$name-$isa.bmp" </dev/null)
        cmp "$out/64/$name-avx2.bmp" "$out/$bits/$name-$isa.bmp"
      done
    done
    n=$((n + 1))
  done
  # Threads inside the library's calls leave the page as it is.
  cmp "$out/64/colour_200-avx2.bmp" "$out/64/colour_threads-avx2.bmp"
  stop_wine
  echo "== The 32-bit and the 64-bit DLL gave the same bytes on all $n pages, on every path"
}

case "${1:-all}" in
  64) build 64 build-windows ;;
  32) build 32 build-windows32 ;;
  all)
    build 64 build-windows
    build 32 build-windows32
    if [ "$wine32" = 1 ]; then
      compare
    else
      echo "== No 32-bit Wine: the 32-bit and 64-bit DLLs' pages are NOT compared"
    fi
    ;;
  *) echo "usage: $0 [64|32]" >&2; exit 2 ;;
esac
