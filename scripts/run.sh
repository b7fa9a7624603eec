#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=OFF
cmake --build build/release -j"$(nproc)" --target naprawa
exec build/release/app/naprawa "$@"
