#!/usr/bin/env bash
# Builds the benchmarks and times the repack run on generated databases of
# about 250 MB and 1 GB against cp + gbak (through the service manager, with
# Debian's default engine settings) doing the same work, rounds alternating;
# then a full validation against fbsvcmgr and the window's resident memory.
# Arguments go to the benchmark instead (--size-mb N, --rounds N) for one size.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=ON \
  -DNAPRAWA_SANITIZE=OFF
cmake --build build/bench -j"$(nproc)" --target repack_bench validation_bench online_check_bench window_memory_bench
if [ $# -gt 0 ]; then
  exec build/bench/bench/repack_bench "$@"
fi
build/bench/bench/repack_bench --size-mb 250 --rounds 5
build/bench/bench/repack_bench --size-mb 1000 --rounds 5
# A full validation from the command line (its worker included) against fbsvcmgr.
build/bench/bench/validation_bench --size-mb 200 --rounds 5
# The online check from the command line against fbsvcmgr's action_validate.
build/bench/bench/online_check_bench --size-mb 200 --rounds 5
# The window's resident memory against an empty Qt window, under Xvfb when it is there.
if command -v xvfb-run >/dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a build/bench/bench/window_memory_bench
else
  QT_QPA_PLATFORM=offscreen build/bench/bench/window_memory_bench
fi
