#!/usr/bin/env bash
# The scanband command on a batch: 50 A4 pages scanned at 300 dpi (the
# built-in test chart, written as colour PNG files) to 150 dpi colour TIFF,
# JPEG, and one PDF (colour pages as JPEG; black-and-white pages as Group 4),
# each in one process and in one worker process a core; then where one
# page's time goes, by perf's samples a shared object (the command's own
# code, the library, the codecs, the C library, the kernel); then scanning
# ten pages at 300 dpi from SANE's test device against scanimage alone
# delivering the same pages.
#
#   bench/tool_batch.sh [pages] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
pages=${1:-50}
build=${2:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSCANBAND_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j8 --target scanband_cli >/dev/null
tool=$PWD/$build/tools/scanband
work=$build/tool-batch
rm -rf "$work"
mkdir -p "$work/in"
"$tool" -q --resolution 300 -o "$work/in/page.png"
for i in $(seq -w 1 "$pages"); do cp "$work/in/page.png" "$work/in/page$i.png"; done
rm "$work/in/page.png"
cores=$(nproc)

# Prints the wall time and, after it, the processor time of every process.
run() {  # jobs, then the output's options
  local jobs=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f '%e %U %S' -o "$work/time" \
    "$tool" -q -j "$jobs" --resolution 150 "$@" "$work"/in/*.png
  read -r wall user sys <"$work/time"
  echo "$wall $(echo "$user + $sys" | bc)"
}

# Three rounds of -j 1 against -j (cores), the best of each.
compare() {  # label, then the output's options
  local label=$1
  shift
  echo "== $pages pages, A4 at 300 dpi PNG -> 150 dpi $label, on $cores cores (load average now: $(cut -d" " -f1-3 /proc/loadavg))"
  local best1= bestN= t1 cpu1 tN cpuN
  for round in 1 2 3; do
    read -r t1 cpu1 < <(run 1 "$@")
    read -r tN cpuN < <(run "$cores" "$@")
    echo "round $round: -j 1 $t1 s ($cpu1 s of processor time), -j $cores $tN s ($cpuN s of processor time)"
    if [ -z "$best1" ] || (( $(echo "$t1 < $best1" | bc) )); then best1=$t1; fi
    if [ -z "$bestN" ] || (( $(echo "$tN < $bestN" | bc) )); then bestN=$tN; fi
  done
  printf 'best: -j 1 %.2f s (%.1f ms a page), -j %d %.2f s: %.1f times faster (%.2f x cores)\n' \
    "$best1" "$(echo "$best1 * 1000 / $pages" | bc -l)" "$cores" "$bestN" \
    "$(echo "$best1 / $bestN" | bc -l)" "$(echo "$best1 / $bestN / $cores" | bc -l)"
}

compare "colour TIFF" --batch "$work/out/%03d.tif"
compare "colour JPEG" --batch "$work/out/%03d.jpg"
compare "one PDF, colour JPEG pages" -o "$work/out/doc.pdf"
compare "one PDF, black-and-white Group 4 pages" --bw -o "$work/out/doc.pdf"

if command -v perf >/dev/null && perf record -q -o "$work/perf.data" -F 4999 -- true 2>/dev/null; then
  for output in "--batch $work/out/%03d.tif" "-o $work/out/doc.pdf"; do
    echo "== where a page's time goes (perf, -j 1, every page of the batch): $output"
    rm -rf "$work/out" && mkdir -p "$work/out"
    # shellcheck disable=SC2086  # the options are words
    perf record -q -o "$work/perf.data" -F 4999 -- \
      "$tool" -q -j 1 --resolution 150 $output "$work"/in/*.png 2>/dev/null
    perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -10
    echo "-- the command's own functions, and the C library's busiest:"
    perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+% +(scanband|libc[.-])' | head -12
  done
else
  echo "(perf is not usable here: no profile)"
fi

# Scanning from a device: SANE's test device, enabled in a configuration of
# its own, its feeder of ten pages, 200 x 200 mm (the most it scans) at 300
# dpi in colour: scanimage
# writing the pages as PNM, against scanband handing the lines to the
# library as they come and writing the pages as BMP at the same resolution.
if command -v scanimage >/dev/null && [ -f /etc/sane.d/test.conf ]; then
  export SANE_CONFIG_DIR=$work/sane
  mkdir -p "$SANE_CONFIG_DIR"
  echo test >"$SANE_CONFIG_DIR/dll.conf"
  cp /etc/sane.d/test.conf "$SANE_CONFIG_DIR/"
  echo "== ten pages of 200 x 200 mm at 300 dpi in colour from SANE's test device's feeder"
  best_frontend=; best_tool=
  for round in 1 2 3; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -f '%e' -o "$work/time" scanimage -d test:0 --source "Automatic Document Feeder" --mode Color \
      --resolution 300 -x 200 -y 200 --format=pnm --batch="$work/out/%d.pnm" 2>/dev/null
    frontend=$(cat "$work/time")
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -f '%e' -o "$work/time" "$tool" -q -d test:0 --source ADF --mode Color --scan-dpi 300 \
      --device-option br-x=200 --device-option br-y=200 --batch "$work/out/%d.bmp"
    scanned=$(cat "$work/time")
    echo "round $round: scanimage $frontend s, scanband $scanned s"
    if [ -z "$best_frontend" ] || (( $(echo "$frontend < $best_frontend" | bc) )); then best_frontend=$frontend; fi
    if [ -z "$best_tool" ] || (( $(echo "$scanned < $best_tool" | bc) )); then best_tool=$scanned; fi
  done
  printf 'best: scanimage %.2f s, scanband %.2f s: %.2f x scanimage\n' "$best_frontend" "$best_tool" \
    "$(echo "$best_tool / $best_frontend" | bc -l)"
else
  echo "(scanimage or SANE's test device is not installed: no device figures)"
fi
