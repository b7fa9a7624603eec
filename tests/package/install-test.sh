#!/usr/bin/env bash
# Installs the Debian package the way a user would, into clean Debian 12 and
# Debian 13 roots, and checks the installed program in each.
#
#   bash tests/package/install-test.sh [BUILD_DIR]     (default build/release)
#
# Builds the program in BUILD_DIR (configured as a release build if it is not
# configured yet), makes the .deb with CPack, makes a minimal Debian 12
# (bookworm) and a minimal Debian 13 (trixie) root with debootstrap, installs
# the .deb in each with apt (which fetches its dependencies from Debian) and
# checks the files, the libraries, a start of the program without a display,
# and validations and repacks on the engines the package recommends: on
# Debian 13 of a Firebird 3 file and a Firebird 4 file, without any setting.
# Each root (before the package) is kept as a tarball under
# build/package-test/, and so are the packages apt fetched, so a second run
# needs neither debootstrap nor a full download.
# Needs root (debootstrap, chroot, mount): as another user it skips.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: package install test: it needs root (debootstrap, chroot and mount)"
  exit 0
fi

start=$SECONDS
build=${1:-build/release}
arch=$(dpkg --print-architecture)
cache="$source_dir/build/package-test"
user=naprawa-test

# The suite under test and its own root, tarball and package cache.
set_suite() {
  suite=$1
  tarball="$cache/$suite-minbase-$arch.tar.gz"
  archives="$cache/apt-archives-$suite"
  root="$cache/root-$suite"
  mkdir -p "$cache" "$archives"
}
set_suite bookworm

failures=0
pass() { echo "  ok: $*"; }
fail() {
  echo "  FAILED: $*"
  failures=$((failures + 1))
}

# The Debian sources of this machine's apt set-up, as "URI SUITE" lines, for
# the suite and its updates and security suites: the new root uses the same
# mirrors as the host.
host_debian_sources() {
  apt-cache policy | awk -v suite="$suite" -v arch="$arch" '
    $2 ~ /^[a-z]+:\/\// && $4 == arch && $3 ~ "^" suite "(-[a-z]+)?/main$" { uri = $2; s = $3; sub("/main$", "", s); next }
    uri != "" && /o=Debian,/ { print uri, s }
    { uri = "" }'
}

unmount_root() {
  local m
  for m in "$root/var/cache/apt/archives" "$root/proc"; do
    if mountpoint -q "$m" 2>/dev/null; then
      umount "$m" || umount -l "$m"
    fi
  done
}

remove_root() {
  unmount_root
  # --one-file-system: never follow a mount that was left into the host.
  [ ! -e "$root" ] || rm -rf --one-file-system "$root"
}
trap remove_root EXIT

in_root() { chroot "$root" "$@"; }

make_package() {
  echo "== Package"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAPRAWA_WERROR=ON >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target naprawa naprawa_manpage naprawa_changelog >/dev/null
  rm -rf "$build/package"
  local log="$cache/cpack.log"
  if ! cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$log" 2>&1; then
    cat "$log"
    echo "FAILED: cpack"
    exit 1
  fi
  deb=$(echo "$build"/package/naprawa_*_"$arch".deb)
  [ -f "$deb" ] || { echo "FAILED: cpack made no naprawa_*_$arch.deb"; exit 1; }
  echo "  $deb"
}

# The clean root before the package: debootstrap's minimal variant, the
# host's Debian sources and fresh package lists.
make_root_tarball() {
  echo "== Debian $suite root (debootstrap, once; kept as $tarball)"
  local sources mirror=()
  sources=$(host_debian_sources)
  # Without Debian sources on the host, debootstrap's default mirror is used.
  local main_uri
  main_uri=$(awk -v suite="$suite" '$2 == suite { print $1; exit }' <<<"$sources")
  [ -z "$main_uri" ] || mirror=("$main_uri")
  local tmp="$cache/root.new"
  rm -rf --one-file-system "$tmp"
  local log="$cache/debootstrap.log"
  if ! debootstrap --variant=minbase --arch="$arch" "$suite" "$tmp" "${mirror[@]}" >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "FAILED: debootstrap (log: $log)"
    exit 1
  fi
  if [ -n "$sources" ]; then
    awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$tmp/etc/apt/sources.list"
  fi
  # Packages that start services must not start them in the root.
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod 755 "$tmp/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$tmp/etc/resolv.conf"
  log="$cache/apt-update.log"
  chroot "$tmp" apt-get update -q >"$log" 2>&1 || { cat "$log"; echo "FAILED: apt-get update"; exit 1; }
  chroot "$tmp" apt-get clean
  tar -C "$tmp" --numeric-owner -I 'gzip -1' -cf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  rm -rf --one-file-system "$tmp"
}

install_package() {
  echo "== Install with apt"
  remove_root
  mkdir -p "$root"
  tar -C "$root" --numeric-owner -xpzf "$tarball"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # A root made where debootstrap could not make device nodes lacks them.
  local dev name major minor
  for dev in "null 1 3" "zero 1 5" "random 1 8" "urandom 1 9"; do
    read -r name major minor <<<"$dev"
    [ -c "$root/dev/$name" ] || { rm -f "$root/dev/$name"; mknod -m 666 "$root/dev/$name" c "$major" "$minor"; }
  done
  mount -t proc proc "$root/proc"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  install -m 644 "$deb" "$root/tmp/"
  local log="$cache/apt.log"
  # The cached lists may be old; refresh them (cheap when nothing changed).
  if ! { in_root apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q "/tmp/$(basename "$deb")"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAILED: apt-get install of the package (log: $log)"
    exit 1
  fi
  echo "  $(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$log")"
}

check_files() {
  echo "== Files"
  local expected=(/usr/bin/naprawa /usr/libexec/naprawa/naprawa
    /usr/share/applications/pl.mevix.naprawa.desktop
    /usr/share/metainfo/pl.mevix.naprawa.metainfo.xml
    /usr/share/man/man1/naprawa.1.gz
    /usr/share/doc/naprawa/copyright
    /usr/share/doc/naprawa/changelog.Debian.gz)
  local size
  for size in 16 24 32 48 64 72 96; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/naprawa.png")
  done
  local listed file
  listed=$(in_root dpkg-query -L naprawa)
  for file in "${expected[@]}"; do
    if grep -qxF "$file" <<<"$listed" && [ -f "$root$file" ]; then
      pass "$file"
    else
      fail "$file is not installed by the package"
    fi
  done
  for file in /usr/bin/naprawa /usr/libexec/naprawa/naprawa; do
    [ -x "$root$file" ] || fail "$file is not executable"
  done
  cmp -s "$root/usr/share/applications/pl.mevix.naprawa.desktop" packaging/pl.mevix.naprawa.desktop ||
    fail "the installed desktop entry differs from packaging/"
  cmp -s "$root/usr/share/metainfo/pl.mevix.naprawa.metainfo.xml" packaging/pl.mevix.naprawa.metainfo.xml ||
    fail "the installed metainfo differs from packaging/"
  cmp -s "$root/usr/share/doc/naprawa/copyright" packaging/copyright ||
    fail "the installed copyright file differs from packaging/"
  # The manual page is the help text's: the same options, and the repack's page size.
  local page
  page=$(gzip -dc "$root/usr/share/man/man1/naprawa.1.gz" 2>/dev/null) || page=""
  local word
  for word in '\-\-repair' '\-\-repack' '\-\-password\-file' '4096' 'Kod wyj'; do
    if grep -qF -- "$word" <<<"$page"; then
      pass "naprawa.1 has $word"
    else
      fail "naprawa.1 lacks $word"
    fi
  done
  # The entry's Exec= must be found on a user's PATH.
  local exec
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/pl.mevix.naprawa.desktop")
  if [ "$(in_root env PATH=/usr/local/bin:/usr/bin:/bin sh -c "command -v '$exec'")" = /usr/bin/naprawa ]; then
    pass "Exec=$exec is /usr/bin/naprawa"
  else
    fail "Exec=$exec is not found on PATH"
  fi
}

check_dependencies() {
  echo "== Dependencies"
  # Named by the package itself, not only pulled in by another package.
  local depends recommends p
  depends=$(in_root dpkg-query -W -f='${Depends}' naprawa)
  recommends=$(in_root dpkg-query -W -f='${Recommends}' naprawa)
  for p in libfbclient2 libqt6widgets6; do
    if grep -qE "(^|, )$p( |,|$)" <<<"$depends"; then
      pass "Depends: $p"
    else
      fail "Depends lacks $p: $depends"
    fi
  done
  for p in firebird3.0-server-core firebird4.0-server-core fonts-wine fonts-liberation; do
    if grep -qE "(^|, )$p( |,|$)" <<<"$recommends"; then
      pass "Recommends: $p"
    else
      fail "Recommends lacks $p: $recommends"
    fi
  done
  for p in libfbclient2 $engines fonts-wine fonts-liberation; do
    if in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      pass "$p installed"
    else
      fail "$p was not installed with the package"
    fi
  done
  # The program, and what it loads at run time: the client library, the
  # embedded engine with its character sets, and Qt's platform plugins.
  local libs=(/usr/bin/naprawa /usr/libexec/naprawa/naprawa)
  local pattern f
  local patterns=("usr/lib/*/libfbclient.so.2" "usr/lib/*/firebird/3.0/plugins/libEngine12.so"
    "usr/lib/*/firebird/3.0/intl/libfbintl.so" "usr/lib/*/qt6/plugins/platforms/libqoffscreen.so"
    "usr/lib/*/qt6/plugins/platforms/libqxcb.so")
  [ "$suite" = bookworm ] ||
    patterns+=("usr/lib/*/firebird/4.0/plugins/libEngine13.so" "usr/lib/*/firebird/4.0/intl/libfbintl.so")
  for pattern in "${patterns[@]}"; do
    f=$(cd "$root" && compgen -G "$pattern" | head -n 1) || true
    if [ -n "$f" ]; then
      libs+=("/$f")
    else
      fail "no $pattern in the root"
    fi
  done
  local out missing
  for f in "${libs[@]}"; do
    out=$(in_root ldd "$f" 2>&1) || true
    missing=$(grep -E "not found|not a dynamic" <<<"$out" || true)
    if [ -z "$missing" ]; then
      pass "ldd $f"
    else
      fail "ldd $f: $missing"
    fi
  done
}

# Debian's own check of the package: no error and no warning that is not
# overridden (packaging/naprawa.lintian-overrides says why for each).
check_lintian() {
  echo "== lintian"
  if ! command -v lintian >/dev/null; then
    fail "lintian is not installed (bash scripts/deps.sh installs it)"
    return
  fi
  local out status=0
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    pass "lintian: no error or warning"
  else
    fail "lintian:"
    printf '%s\n' "$out" | grep -v '^running with root privileges' | sed 's/^/    /'
  fi
}

check_start() {
  echo "== Start without a display"
  in_root useradd -m -U "$user"
  local log="$root/tmp/naprawa-start.log"
  local status=0
  chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen timeout 5 naprawa >"$log" 2>&1 || status=$?
  # timeout's 124: still running after 5 seconds, then ended by it.
  if [ "$status" -eq 124 ]; then
    pass "naprawa ran for 5 s under QT_QPA_PLATFORM=offscreen"
  else
    fail "naprawa ended with status $status within 5 s"
  fi
  if [ -s "$log" ]; then
    echo "  its output:"
    sed 's/^/    /' "$log"
  fi
}

# The installed window as a user of the package starts it (naprawa with a
# database's path), on a display of its own, used with the mouse: a
# validation and a repack (tests/app/window-run.sh).
check_window() {
  echo "== The window, used with the mouse"
  local db="/home/$user/okno.fdb"
  local made="$build/package-test/okno.fdb"
  mkdir -p "$build/package-test"
  rm -f "$made"
  printf "CREATE DATABASE '%s' USER 'SYSDBA';\nCREATE TABLE TOWARY (ID INTEGER);\nCOMMIT;\nINSERT INTO TOWARY SELECT RDB\$RELATION_ID FROM RDB\$RELATIONS;\nCOMMIT;\n" \
    "$made" | isql-fb -q >/dev/null 2>&1 || true
  local rows
  rows=$(echo "select count(*) from towary;" | isql-fb -q "$made" 2>&1 | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }')
  if [ -z "$rows" ]; then
    fail "could not make a test database with isql-fb"
    return
  fi
  install -o "$(in_root id -u "$user")" -g "$(in_root id -g "$user")" -m 0600 "$made" "$root$db"
  local out status=0
  out=$(bash tests/app/window-run.sh "$root$db" "$rows" -- chroot --userspec="$user:$user" "$root" \
    env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8 "{DISPLAY}" naprawa "$db" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    pass "naprawa $db: the window validated and repacked it ($rows rows, 4096-byte pages)"
  elif [ "$status" -eq 77 ]; then
    echo "  SKIPPED: $(printf '%s\n' "$out" | tail -n 1)"
  else
    fail "naprawa $db: the window's runs failed:"
    printf '%s\n' "$out" | sed 's/^/    /'
  fi
}

check_command_line() {
  echo "== Command line, without a display"
  local version
  version=$(chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    naprawa --version 2>&1) || true
  if [ "$version" = "naprawa 1.1.0.0" ]; then
    pass "naprawa --version: $version"
  else
    fail "naprawa --version said: $version"
  fi

  # A database made on this machine with Firebird's own isql, repacked by path
  # inside the root on the embedded engine that the package recommends.
  local db="/home/$user/analizy.fdb"
  local made="$build/package-test/analizy.fdb"
  mkdir -p "$build/package-test"
  rm -f "$made"
  # WIN1250, as most Polish databases are: the restore needs the installed
  # character sets.
  printf "CREATE DATABASE '%s' USER 'SYSDBA' DEFAULT CHARACTER SET WIN1250;\nCREATE TABLE T (ID INTEGER, N VARCHAR(30));\nINSERT INTO T VALUES (1, 'Zażółć gęślą jaźń');\nINSERT INTO T VALUES (2, NULL);\nCOMMIT;\n" \
    "$made" | isql-fb -q -ch UTF8 >/dev/null 2>&1 || true
  if [ ! -s "$made" ]; then
    fail "could not make a test database with isql-fb"
    return
  fi
  install -o "$(in_root id -u "$user")" -g "$(in_root id -g "$user")" -m 0600 "$made" "$root$db"
  check_runs "$db" "3.0" "12.0"

  [ "$suite" != bookworm ] || return 0
  # A Firebird 4 file, made in the root by Firebird 4's own isql (its
  # utilities are installed for this only, after the package's checks).
  local log="$cache/apt-utils.log"
  if ! DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q firebird4.0-utils >"$log" 2>&1; then
    tail -n 20 "$log"
    fail "apt-get install firebird4.0-utils (log: $log)"
    return
  fi
  local db4="/home/$user/analizy4.fdb"
  printf "CREATE DATABASE '%s' USER 'SYSDBA' DEFAULT CHARACTER SET WIN1250;\nCREATE TABLE T (ID INTEGER, N VARCHAR(30));\nINSERT INTO T VALUES (1, 'Zażółć gęślą jaźń');\nCOMMIT;\n" \
    "$db4" | chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin \
    /usr/lib/firebird/4.0/bin/isql-fb -q -ch UTF8 >/dev/null 2>&1 || true
  if [ ! -s "$root$db4" ]; then
    fail "could not make a Firebird 4 database with Firebird 4's isql"
    return
  fi
  check_runs "$db4" "4.0" "13.0"
}

# The on-disk structure in a database's header, "12.0".
ods_of() {
  local bytes
  bytes=$(od -A n -t u2 -j 18 -N 2 "$1" | tr -d ' ')
  printf '%s.%s' $((bytes & 0x7fff)) "$(od -A n -t u2 -j 64 -N 2 "$1" | tr -d ' ')"
}

# A validation and a repack of DB by the test user, without any setting: each
# names Firebird VERSION in its second line (Firebird 3.0, most users' own,
# in none), and the file keeps its structure ODS.
check_runs() {
  local db=$1 version=$2 ods=$3
  local engine=""
  if [ "$version" != 3.0 ]; then
    engine="Baza danych w formacie Firebird $version (struktura pliku $ods): pracuje na niej Firebird $version."
  fi
  local mode out status engine_ok
  for mode in --repair --repack; do
    status=0
    if [ "$mode" = --repair ]; then
      out=$(chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        naprawa --repair --validate --full "$db" 2>&1) || status=$?
    else
      out=$(chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        naprawa --repack "$db" 2>&1) || status=$?
    fi
    if [ -n "$engine" ]; then
      engine_ok=$([ "$(printf '%s\n' "$out" | sed -n 2p)" = "$engine" ] && echo yes)
    else
      engine_ok=$(printf '%s\n' "$out" | grep -q '^Baza danych w formacie' || echo yes)
    fi
    if [ "$status" -eq 0 ] && [ "$engine_ok" = yes ] &&
      [ "$(printf '%s\n' "$out" | tail -n 1)" = "Koniec." ] && [ -s "$root$db" ] &&
      [ ! -e "$root$db.kopia" ] && [ "$(ods_of "$root$db")" = "$ods" ]; then
      pass "naprawa $mode $db: status 0, Firebird $version, ODS $ods kept, \"Koniec.\""
    else
      fail "naprawa $mode $db: status $status, ODS $(ods_of "$root$db") (expected Firebird $version, ODS $ods)"
      printf '%s\n' "$out" | grep -v '^running with root privileges' | sed 's/^/    /'
    fi
  done
}

make_package
check_lintian
root_note=""
for each in bookworm:firebird3.0-server-core "trixie:firebird3.0-server-core firebird4.0-server-core"; do
  set_suite "${each%%:*}"
  engines=${each#*:}
  echo "==== Debian $suite"
  if [ ! -f "$tarball" ]; then
    root_note+=" $suite: made the root;"
    make_root_tarball
  else
    root_note+=" $suite: root from the cache;"
  fi
  install_package
  check_files
  check_dependencies
  check_start
  check_window
  check_command_line
  echo "== Hardening"
  for file in /usr/bin/naprawa /usr/libexec/naprawa/naprawa; do
    bash tests/package/hardening.sh "$root$file" || fail "hardening of $file"
  done
  remove_root
done
root_note=${root_note# }
root_note=${root_note%;}

elapsed=$((SECONDS - start))
if [ "$failures" -ne 0 ]; then
  echo "Package install test FAILED: $failures check(s) failed (${elapsed} s, $root_note)."
  exit 1
fi
echo "Package install test passed (${elapsed} s, $root_note)."
