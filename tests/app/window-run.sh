#!/usr/bin/env bash
# window-run.sh [--missing-worker PROGRAM] DATABASE ROWS -- COMMAND...
#
# Uses the program's window as a user does: COMMAND starts it (as the README's
# run command or a package's menu entry does) on a display of its own, with
# DATABASE in its edit, and the mouse clicks the run button (a validation, to
# its "Koniec.") and then the edit's menu "Statystyka" (a repack, to a file of
# 4096-byte pages whose table TOWARY still has ROWS rows). The log is read
# through the clipboard (the log area, Ctrl+A, Ctrl+C); any box that comes up
# fails the test with its text.
#
# --missing-worker PROGRAM: PROGRAM is removed once the window is up, and the
# run button must bring up a box that names it and the package to reinstall.
#
# DATABASE is the path as this script sees it; COMMAND names it as the window
# sees it (in a chroot, another path). An argument "{DISPLAY}" of COMMAND
# becomes DISPLAY=:N, for a command that clears its environment (env -i). The rows are counted with isql-fb;
# ROWS "-" skips that (a file of another Firebird).
# Exit 77 (skipped) when Xvfb, xdotool or xclip is missing.
set -uo pipefail

missing=""
if [ "${1:-}" = "--missing-worker" ]; then
  missing=$2
  shift 2
fi
db=$1
rows=$2
[ "$3" = "--" ] || { echo "usage: window-run.sh [--missing-worker PROGRAM] DATABASE ROWS -- COMMAND..."; exit 2; }
shift 3

for tool in Xvfb xdotool xclip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (bash scripts/deps.sh --for-tests installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
xvfb=""
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  if command -v import >/dev/null 2>&1; then
    import -window root "$work/screen.png" 2>/dev/null && cp "$work/screen.png" "${TMPDIR:-/tmp}/window-run-failed.png" &&
      echo "screen: ${TMPDIR:-/tmp}/window-run-failed.png"
  fi
  [ -f "$work/program.log" ] && { echo "--- the program's output:"; cat "$work/program.log"; }
  exit 1
}

# A display of its own, on a number it chooses; no window manager, so the
# window sits at the screen's corner, at its designed size.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"

# The window's own name, as the design gives it.
title='Naprawa i testowanie bazy Firebird'
command=()
for arg in "$@"; do
  [ "$arg" = "{DISPLAY}" ] && arg="DISPLAY=$DISPLAY"
  command+=("$arg")
done
"${command[@]}" >"$work/program.log" 2>&1 &
program=$!
window=""
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$program" 2>/dev/null || fail "the program ended before its window came up"
  sleep 0.2
done
[ -n "$window" ] || fail "no window named \"$title\" came up"
sleep 0.5

# The controls' places in the window, from its designed geometry.
click() { xdotool mousemove --window "$window" "$1" "$2" click "${3:-1}"; }
run_button() { click 165 103; }
edit_menu() { click 200 44 3; }
log_area() { click 250 240; }

# A box other than the window: its text, through Ctrl+C.
box_text() {
  local box
  box=$(xdotool search --onlyvisible --pid "$program" --name '.' 2>/dev/null | grep -vx "$window" | head -1)
  [ -z "$box" ] && box=$(xdotool search --onlyvisible --class naprawa 2>/dev/null | grep -vx "$window" | head -1)
  [ -z "$box" ] && return 1
  # The menu is up while a repack is asked for; only a box with an OK counts.
  local size
  size=$(xdotool getwindowgeometry "$box" | sed -n 's/.*Geometry: //p')
  [ "$size" = "" ] && return 1
  xdotool windowfocus --sync "$box" key ctrl+c 2>/dev/null
  sleep 0.3
  timeout 5 xclip -o -selection clipboard 2>/dev/null
  return 0
}

log_text() {
  log_area
  xdotool key ctrl+a ctrl+c
  sleep 0.3
  timeout 5 xclip -o -selection clipboard 2>/dev/null
}

# Waits until the log has N lines "Koniec."; a box on the way fails.
wait_for_end() {
  local want=$1 text
  for _ in $(seq 240); do
    sleep 0.5
    if text=$(box_text); then
      fail "a box came up: $text"
    fi
    kill -0 "$program" 2>/dev/null || fail "the window ended"
    text=$(log_text)
    [ "$(grep -cx 'Koniec\.' <<<"$text")" -ge "$want" ] && { printf '%s\n' "$text"; return 0; }
  done
  fail "no \"Koniec.\" in the log after two minutes; the log: $(log_text)"
}

if [ -n "$missing" ]; then
  rm -f "$missing"
  run_button
  text=""
  for _ in $(seq 20); do
    sleep 0.5
    text=$(box_text) && break
  done
  [ -n "$text" ] || fail "no box came up for the missing program"
  echo "the box: $text"
  grep -qF "Brak pliku programu $missing." <<<"$text" || fail "the box does not name $missing"
  grep -qF "Zainstaluj ponownie pakiet naprawa" <<<"$text" || fail "the box does not say to reinstall"
  echo "PASSED: the missing program is named"
  exit 0
fi

page_size() { od -An -tu2 -j16 -N2 "$1" | tr -d ' '; }
count_rows() {
  echo "select count(*) from towary;" | isql-fb -q "$1" 2>&1 | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }'
}

run_button
log=$(wait_for_end 1)
echo "--- after the run button:"
printf '%s\n' "$log"
grep -qx 'Start' <<<"$log" || fail "no \"Start\" in the log"

edit_menu
sleep 0.5
xdotool key Down Return
log=$(wait_for_end 2)
echo "--- after \"Statystyka\":"
printf '%s\n' "$log"
grep -q '^Rozpakowywanie\.\.\.$' <<<"$log" || fail "the repack did not restore"
[ "$(page_size "$db")" = 4096 ] || fail "the repacked file has pages of $(page_size "$db") bytes"
if [ "$rows" != "-" ]; then
  got=$(count_rows "$db")
  [ "$got" = "$rows" ] || fail "TOWARY has $got rows after the repack, not $rows"
fi
echo "PASSED: validated and repacked through the window"
