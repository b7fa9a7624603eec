#!/usr/bin/env bash
# Builds the benchmarks and times the repack run on a generated database of
# about 250 MB against cp + gbak (through the service manager) doing the same work. Extra arguments go to
# the benchmark (--size-mb N, --rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=ON \
  -DNAPRAWA_SANITIZE=OFF
cmake --build build/bench -j"$(nproc)" --target repack_bench
exec build/bench/bench/repack_bench "$@"
