#!/usr/bin/env bash
# Builds the session fuzzer with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it from the seed corpus.
#
#   scripts/fuzz.sh [seconds] [jobs]      default: 180 seconds, 1 job
#
# Inputs it finds go to build-fuzz/corpus; a crashing input is written to
# build-fuzz/crash-* and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
jobs=${2:-1}
scripts/setup.sh clang-14 libclang-rt-14-dev

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DSCANBAND_SANITIZE=ON -DSCANBAND_FUZZ=ON \
  -DSCANBAND_BUILD_BENCH=OFF -DSCANBAND_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz --target scanband_session_fuzzer -j8

mkdir -p build-fuzz/corpus
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
args=(build-fuzz/corpus tests/fuzz/corpus
  -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2560
  -print_final_stats=1 -artifact_prefix=build-fuzz/)
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
echo "== Fuzzing the host session for ${seconds}s (${jobs} job(s))"
./build-fuzz/tests/fuzz/scanband_session_fuzzer "${args[@]}"
echo "== Fuzzing found nothing"
