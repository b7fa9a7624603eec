#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build says goes to a log, so that the program's own output
# (`bash scripts/run.sh --help | less`) stands alone; on failure it is shown.
log=build/program-build.log
mkdir -p build
if ! {
  bash scripts/deps.sh &&
    # A build directory of its own, so the test command's builds never see its options.
    cmake -S . -B build/program -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=OFF \
      -DNAPRAWA_SANITIZE=OFF &&
    cmake --build build/program -j"$(nproc)" --target naprawa
} >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit 1
fi
exec build/program/bin/naprawa "$@"
