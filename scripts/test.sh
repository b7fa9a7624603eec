#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer; then
# installs the plain build's Debian package into a clean Debian root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --for-tests

jobs=$(nproc)
# The embedded engine's lock files go to a directory of our own, so that a
# Firebird server on the machine (or another user's earlier run) cannot
# leave /tmp/firebird unusable for the tests.
export FIREBIRD_LOCK="$PWD/build/firebird-lock"
mkdir -p "$FIREBIRD_LOCK"

run_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DNAPRAWA_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  # A test that hangs has its stacks printed before its time is up.
  bash scripts/stuck-report.sh "$dir" 300 &
  local watcher=$!
  local status=0
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" || status=$?
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  return "$status"
}

# Every option is given, so whatever configured these directories before
# (another command, an older checkout) cannot change what is built.
run_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_TESTS=ON -DNAPRAWA_BENCH=ON \
  -DNAPRAWA_SANITIZE=OFF
run_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DNAPRAWA_TESTS=ON -DNAPRAWA_BENCH=OFF -DNAPRAWA_SANITIZE=ON
# The .deb from the plain build, installed with apt into a clean Debian 12
# root (skipped when not root).
bash tests/package/install-test.sh build/release
echo "All tests passed in both builds."
