#!/usr/bin/env bash
# Watches a test run: every process of the build directory's programs that
# has run longer than the limit gets its threads' stacks printed once (to
# standard error), so that a test that hangs says where. Ends with its parent.
# Usage: stuck-report.sh BUILD_DIR [SECONDS]
set -u
dir=$(cd "$1" && pwd)
limit=${2:-300}
parent=$PPID
declare -A reported=()
while kill -0 "$parent" 2>/dev/null; do
  sleep 20
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ -n ${reported[$pid]:-} ]] && continue
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ $exe == "$dir"/* ]] || continue
    age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ') || continue
    [[ -n $age && $age -ge $limit ]] || continue
    reported[$pid]=1
    {
      echo "=== still running after ${age} s: $pid $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)"
      if command -v gdb >/dev/null; then
        timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt 25" 2>/dev/null | grep -E '^(#|Thread)'
      else
        for task in "$proc"/task/*; do echo "-- ${task##*/}: $(cat "$task/wchan" 2>/dev/null)"; done
      fi
    } >&2
  done
done
