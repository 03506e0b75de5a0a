#!/usr/bin/env bash
# Builds scanband and runs every test: a Release build with warnings as
# errors; the install, the Debian packages and a consumer project built
# against them; the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer; the export tests (threads among them) and the
# worker pool's tests under ThreadSanitizer; a few minutes of fuzzing the exports
# (SCANBAND_FUZZ_SECONDS, default 180); the command-line tool under
# valgrind; the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# A test that hangs fails after 5 minutes with its output, rather than
# holding the run to its end, and runs once more: on a busy machine SANE's
# test backend has been seen to hang its frontend (scanimage waiting on a
# lock, a process stuck in glibc as the backend starts its reader thread),
# which is the device's and not the library's. A test that fails twice
# fails the run.

echo "== Release build and tests"
# Tests and benchmarks on, whatever a demo build left in the cache.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSCANBAND_WERROR=ON -DBUILD_TESTING=ON -DSCANBAND_BUILD_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2

scripts/test-package.sh

echo "== Sanitizer build and tests"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANBAND_WERROR=ON \
  -DSCANBAND_SANITIZE=ON -DSCANBAND_BUILD_BENCH=OFF
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2

echo "== ThreadSanitizer build: the exports called from several threads, threads inside a call"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANBAND_WERROR=ON \
  -DSCANBAND_THREAD_SANITIZE=ON -DSCANBAND_BUILD_TOOLS=OFF -DSCANBAND_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target scanband_export_tests scanband_unit_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/scanband_export_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/scanband_unit_tests --gtest_filter='WorkerPool*:HandlerThreads*'

echo "== Session fuzzing (clang, libFuzzer)"
scripts/fuzz.sh "${SCANBAND_FUZZ_SECONDS:-180}"

echo "== Memory checking (valgrind)"
scripts/valgrind.sh

scripts/test-windows.sh
echo "== All tests passed"
