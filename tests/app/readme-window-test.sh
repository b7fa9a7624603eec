#!/usr/bin/env bash
# readme-window-test.sh PROGRAM
#
# The program as a newcomer meets it: PROGRAM (the build's bin/naprawa, which
# the README's run command starts) with a database's path, its window used
# with the mouse through a validation and a repack; then the two executables
# copied to another folder with mevix.ini beside the program, which names the
# database (no path given); then that copy with its program gone, whose run
# button must name the file it looked for.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

make_database() {
  cat >"$work/make.sql" <<SQL
create database '$1' page_size 8192 default character set utf8;
create table towary (id integer not null primary key, nazwa varchar(60));
commit;
set term ^;
execute block as declare i integer = 0; begin while (i < 2000) do begin
  insert into towary values (:i, 'Zażółć gęślą jaźń ' || :i); i = i + 1; end end^
set term ;^
commit;
SQL
  isql-fb -q -ch utf8 -i "$work/make.sql"
}

status=0
run() {
  local code=0
  bash "$here/window-run.sh" "$@" || code=$?
  [ "$code" -eq 77 ] && exit 77
  [ "$code" -eq 0 ] || status=1
}

echo "=== the README's way: the built program with the database's path"
mkdir -p "$work/firma"
make_database "$work/firma/firma.fdb"
run "$work/firma/firma.fdb" 2000 -- "$program" "$work/firma/firma.fdb"

echo "=== a copy of the two executables, with mevix.ini beside the program"
copy="$work/kopia programu"
mkdir -p "$copy/bin" "$copy/libexec/naprawa"
cp "$program" "$copy/bin/naprawa"
cp "$(dirname "$program")/../libexec/naprawa/naprawa" "$copy/libexec/naprawa/naprawa"
mkdir -p "$work/sklep"
make_database "$work/sklep/sklep.fdb"
printf '[database]\nfile=%s\n' "$work/sklep/sklep.fdb" >"$copy/bin/mevix.ini"
run "$work/sklep/sklep.fdb" 2000 -- "$copy/bin/naprawa"

echo "=== the same copy, its program gone"
run --missing-worker "$copy/bin/naprawa" "$work/sklep/sklep.fdb" - -- "$copy/bin/naprawa"
exit "$status"
