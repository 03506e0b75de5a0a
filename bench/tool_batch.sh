#!/usr/bin/env bash
# The scanband command on a batch: 50 A4 pages scanned at 300 dpi (the
# built-in test chart, written as colour PNG files) to 150 dpi colour TIFF,
# in one process and in one worker process a core; then where one page's
# time goes, by perf's samples a shared object (the command's own code, the
# library, the codecs, the C library, the kernel).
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
run() {  # jobs
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f '%e %U %S' -o "$work/time" \
    "$tool" -q -j "$1" --resolution 150 --batch "$work/out/%03d.tif" "$work"/in/*.png
  read -r wall user sys <"$work/time"
  echo "$wall $(echo "$user + $sys" | bc)"
}

echo "== $pages pages, A4 at 300 dpi PNG -> 150 dpi TIFF, on $cores cores (load average now: $(cut -d" " -f1-3 /proc/loadavg))"
best1=; bestN=
for round in 1 2 3; do
  read -r t1 cpu1 < <(run 1)
  read -r tN cpuN < <(run "$cores")
  echo "round $round: -j 1 $t1 s ($cpu1 s of processor time), -j $cores $tN s ($cpuN s of processor time)"
  if [ -z "$best1" ] || (( $(echo "$t1 < $best1" | bc) )); then best1=$t1; fi
  if [ -z "$bestN" ] || (( $(echo "$tN < $bestN" | bc) )); then bestN=$tN; fi
done
printf 'best: -j 1 %.2f s (%.1f ms a page), -j %d %.2f s: %.1f times faster (%.2f x cores)\n' \
  "$best1" "$(echo "$best1 * 1000 / $pages" | bc -l)" "$cores" "$bestN" \
  "$(echo "$best1 / $bestN" | bc -l)" "$(echo "$best1 / $bestN / $cores" | bc -l)"

if command -v perf >/dev/null && perf record -q -o "$work/perf.data" -F 4999 -- true 2>/dev/null; then
  echo "== where a page's time goes (perf, -j 1, every page of the batch)"
  rm -rf "$work/out" && mkdir -p "$work/out"
  perf record -q -o "$work/perf.data" -F 4999 -- \
    "$tool" -q -j 1 --resolution 150 --batch "$work/out/%03d.tif" "$work"/in/*.png 2>/dev/null
  perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -10
  echo "-- the command's own functions, and the C library's busiest:"
  perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+% +(scanband|libc[.-])' | head -12
else
  echo "(perf is not usable here: no profile)"
fi
