#!/usr/bin/env bash
# Builds the session fuzzer with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it from the seed corpus.
#
#   scripts/fuzz.sh [seconds] [jobs]      default: 180 seconds, 1 job
#
# Inputs it finds go to build-fuzz/corpus; an input that finds a fault is
# written to build-fuzz/ (crash-*, oom-*, leak-*, timeout-*) and the script
# fails. Replay one with the fuzzer binary and SCANBAND_FUZZ_VERBOSE=1:
#   build-fuzz/tests/fuzz/scanband_session_fuzzer build-fuzz/crash-...
#
#   scripts/fuzz.sh coverage              line coverage of src/ by the corpus
#                                         (build-fuzz/corpus and the seeds)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = coverage ]; then
  scripts/setup.sh clang-14 llvm-14
  cmake -S . -B build-fuzz-cov -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
    -DSCANBAND_BUILD_BENCH=OFF -DSCANBAND_BUILD_TOOLS=OFF >/dev/null
  cmake --build build-fuzz-cov --target scanband_session_replay -j8
  rm -f build-fuzz-cov/*.profraw
  dirs=(tests/fuzz/corpus)
  [ -d build-fuzz/corpus ] && dirs+=(build-fuzz/corpus)
  LLVM_PROFILE_FILE=build-fuzz-cov/replay.profraw \
    build-fuzz-cov/tests/fuzz/scanband_session_replay "${dirs[@]}"
  llvm-profdata-14 merge -o build-fuzz-cov/replay.profdata build-fuzz-cov/replay.profraw
  llvm-cov-14 report build-fuzz-cov/tests/fuzz/scanband_session_replay \
    -instr-profile=build-fuzz-cov/replay.profdata src/
  exit 0
fi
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
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# From the build folder, so that the logs of parallel jobs (fuzz-N.log) and
# any crashing input stay there.
cd build-fuzz
args=(corpus ../tests/fuzz/corpus
  -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2560
  -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
echo "== Fuzzing the host session for ${seconds}s (${jobs} job(s))"
status=0
./tests/fuzz/scanband_session_fuzzer "${args[@]}" || status=$?
if [ "$jobs" -gt 1 ]; then
  tail -n 3 fuzz-*.log
fi
if [ "$status" -ne 0 ] || ls crash-* oom-* leak-* timeout-* >/dev/null 2>&1; then
  echo "== Fuzzing found a fault: see build-fuzz/ (crash-*, oom-*, leak-*, timeout-*)"
  exit 1
fi
echo "== Fuzzing found nothing"
