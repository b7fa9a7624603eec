#!/usr/bin/env bash
# Makes the README's pictures of the real window under Xvfb (no window
# manager, so no title bar): the window as it opens, its file dialog, a
# repack in progress, the log after it, and a Polish error box, under a
# Polish locale, so Qt's own texts are Polish too. Needs root for /opt/naprawa.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --with-screen
command -v xdotool >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q xdotool >/dev/null

cmake -S . -B build/program -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_TESTS=OFF -DNAPRAWA_BENCH=OFF \
  -DNAPRAWA_SANITIZE=OFF >/dev/null
cmake --build build/program -j"$(nproc)" --target naprawa >/dev/null
# The program and its window's executable in their places, as a package has them.
cmake --install build/program --prefix /opt/naprawa >/dev/null
export FIREBIRD_LOCK="$PWD/build/firebird-lock"
mkdir -p "$FIREBIRD_LOCK" /opt/naprawa/bin/baza

# A database big enough that the repack takes a few seconds; the program's
# default path, so no settings file is needed.
db=/opt/naprawa/bin/baza/analizy.gdb
rm -f "$db" "$db.kopia" "$db.naprawa"
isql-fb -q >/dev/null <<SQL
CREATE DATABASE '$db' USER 'SYSDBA' PAGE_SIZE 8192;
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), PAYLOAD VARCHAR(2000));
SET TERM ^;
EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 500000) DO BEGIN
  INSERT INTO T VALUES (:I, 'wiersz ' || :I, LPAD('', 600, UUID_TO_CHAR(GEN_UUID()))); I = I + 1; END END^
SET TERM ;^
COMMIT;
SQL

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  shot() { import -window root -crop "$1" +repage "$2"; }
  LANG=pl_PL.UTF-8 /opt/naprawa/bin/naprawa & program=$!
  sleep 3
  shot 539x425+0+0 docs/naprawa.png
  # The file dialog, from Alt+Down in the edit; no window manager, so the dialog alone.
  xdotool mousemove 200 45 click 1 key alt+Down
  sleep 1.5
  import -window "$(xdotool search --sync --name "^Przegl" | head -n 1)" docs/naprawa-dialog.png
  xdotool key Escape
  sleep 0.5
  # "Statystyka" from the file-name edit'"'"'s menu.
  xdotool mousemove 200 45 click 3
  sleep 0.5
  xdotool key Down Return
  # Into the backup or the restore.
  sleep 3
  shot 539x425+0+0 docs/naprawa-postep.png
  for _ in $(seq 1 120); do [ -e /opt/naprawa/bin/baza/analizy.gdb.naprawa ] || break; sleep 0.5; done
  sleep 1
  shot 539x425+0+0 docs/naprawa-log.png
  # A file that is not there: the error box.
  xdotool mousemove 200 45 click 1 key ctrl+a
  xdotool type --delay 5 /opt/naprawa/bin/baza/brak.gdb
  xdotool mousemove 165 103 click 1
  sleep 3
  shot 539x425+0+0 docs/naprawa-blad.png
  kill $program
'
echo "Pictures in docs/."
