#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# A build directory of its own, so the test command's builds never see its options.
cmake -S . -B build/program -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=OFF \
  -DNAPRAWA_SANITIZE=OFF
cmake --build build/program -j"$(nproc)" --target naprawa
exec build/program/app/naprawa "$@"
