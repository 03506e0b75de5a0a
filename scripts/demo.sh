#!/usr/bin/env bash
# Builds scanband and runs its main job on the built-in default input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
./build/tools/scanband_example "$@"
