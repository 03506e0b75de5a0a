#!/usr/bin/env bash
# Runs the command-line tool under valgrind's memcheck: its default job (the
# built-in test chart) and a batch of small pages of every kind. Any memory
# error, and any leak, fails the script.
#
#   scripts/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh valgrind

build=build-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DSCANBAND_BUILD_BENCH=OFF >/dev/null
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --track-origins=yes --error-exitcode=99 -q)
workercheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --error-exitcode=99 -q)

targets=$(cmake --build "$build" --target help)
if grep -q scanband_cli <<<"$targets"; then
  cmake --build "$build" --target scanband_cli -j8
  tool="$build/tools/scanband"
  work="$build/valgrind-run"
  rm -rf "$work"
  mkdir -p "$work/pages"
  # A batch of small scans: colour, gray and 1-bit PNM, and raw sensor bytes.
  bytes() ( set +o pipefail; yes "$2" | head -c "$1" )
  { printf 'P6\n301 97\n255\n'; bytes $((301 * 97 * 3)) 'colour scan 0123456789'; } >"$work/colour.ppm"
  { printf 'P5\n257 64\n255\n'; bytes $((257 * 64)) 'gray~ramp|'; } >"$work/gray.pgm"
  { printf 'P4\n130 50\n'; bytes $(((130 + 7) / 8 * 50)) 'U3x'; } >"$work/bw.pbm"
  bytes $((200 * 40 * 3)) 'CIS sensor' >"$work/sensor.raw"

  echo "== valgrind: default job"
  (cd "$work" && "${memcheck[@]}" "../tools/scanband" >/dev/null)
  echo "== valgrind: a batch"
  "${memcheck[@]}" "$tool" -j 1 --gray --transfer callback --top-down --mirror --brightness 150 \
    --contrast 90 -o "$work/pages/" "$work/colour.ppm" "$work/gray.pgm" "$work/bw.pbm" >/dev/null
  "${memcheck[@]}" "$tool" -j 1 --bw --scan-dpi 300 --dpi 200 -o "$work/pages/" \
    "$work/colour.ppm" "$work/gray.pgm" >/dev/null
  echo "== valgrind: every output format, a multi-page TIFF, a pipe, JPEG and BMP read back"
  for f in png tiff pnm jpeg; do
    "${memcheck[@]}" "$tool" -j 1 --format "$f" -o "$work/pages/" "$work/colour.ppm" "$work/bw.pbm" >/dev/null
  done
  "${memcheck[@]}" "$tool" --gray --multi-page -o "$work/pages/doc.tif" "$work/colour.ppm" "$work/gray.pgm" >/dev/null
  "${memcheck[@]}" "$tool" -j 1 -o "$work/pages/doc.pdf" "$work/colour.ppm" "$work/gray.pgm" "$work/bw.pbm" >/dev/null
  "${memcheck[@]}" "$tool" -j 1 --lossless -o "$work/pages/lossless.pdf" "$work/colour.ppm" "$work/bw.pbm" >/dev/null
  "${memcheck[@]}" "$tool" -j 1 --scan-dpi 150 "$work/pages/doc.tif" -o "$work/pages/from-tiff/" >/dev/null
  "${memcheck[@]}" "$tool" --bw --scan-dpi 300 - <"$work/gray.pgm" >"$work/pages/piped.bmp"
  "${memcheck[@]}" "$tool" -j 1 -o "$work/pages/back/" "$work/pages/colour.jpg" "$work/pages/piped.bmp" >/dev/null
  echo "== valgrind: finished pages, their facts, a dropout"
  "${memcheck[@]}" "$tool" -j 1 --rotate auto --deskew --crop --despeckle=3 --mode auto --analyze \
    -o "$work/pages/finished/" "$work/colour.ppm" "$work/gray.pgm" "$work/bw.pbm" >/dev/null
  "${memcheck[@]}" "$tool" --dropout red --mode Lineart --rotate 90 --deskew \
    -o "$work/pages/dropped.png" "$work/colour.ppm" >/dev/null
  # Worker processes are forks of the parent: at their end they still hold
  # the parent's plan of the batch, reachable, which is no leak. A worker
  # with a memory error ends with valgrind's status, and the batch fails.
  echo "== valgrind: a batch in worker processes"
  "${workercheck[@]}" "$tool" -j 3 --gray \
    -o "$work/pages/workers/" "$work/colour.ppm" "$work/gray.pgm" "$work/bw.pbm" >/dev/null
  "${workercheck[@]}" "$tool" -j 3 -o "$work/pages/workers.pdf" "$work/colour.ppm" "$work/gray.pgm" "$work/bw.pbm" >/dev/null
  "${memcheck[@]}" "$tool" --raw 200x40 --sensor cis --scan-dpi 300 --dpi 150 \
    -o "$work/pages/sensor.bmp" "$work/sensor.raw" >/dev/null
else
  # Before the scanband command exists: the example host's page.
  cmake --build "$build" --target scanband_example -j8
  echo "== valgrind: example host"
  "${memcheck[@]}" "$build/tools/scanband_example" >/dev/null
fi
echo "== valgrind: no errors, no leaks"
