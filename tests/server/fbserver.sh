#!/usr/bin/env bash
# A private Firebird server for the tests, run from Debian's own server
# package unpacked into the build directory: nothing is installed and no
# system service is started.
#
#   fbserver.sh start STATE CACHE [--firebird 4] [--namespace DIR FILE]
#   fbserver.sh stop STATE
#
# Firebird 3 (the default) is Debian 12's, of the installed engine's version.
# Firebird 4 is Debian 13's (trixie): its server and the libraries it needs
# come from trixie's packages (apt-get download with an apt state of its own
# under CACHE) and it runs through trixie's own loader, since Debian 12's C
# library is older than the one it was built for. It keeps Firebird 4's
# defaults: Srp256 and required wire encryption.
#
# STATE gets its own configuration root (FIREBIRD), lock directory, security
# database with a fresh SYSDBA password, a data directory owned by the
# server's user, and server.env, which the tests read:
#   PORT, PASSWORD, SERVER_USER, ROOT, DATA, PID, RELEASE; or SKIP with the reason.
# CACHE keeps the downloaded package between runs.
# With --namespace (root only) the server runs in a mount namespace of its
# own, where a tmpfs covers DIR and FILE is copied into it: a stand-in for a
# server on another machine that has a file at a path this machine also has.
set -euo pipefail

libdir=/usr/lib/x86_64-linux-gnu/firebird/3.0
server_user=naprawa-fb
release=3
# Trixie's packages for Firebird 4: the server, its tools and the libraries
# they load, all within this set (checked when unpacked).
fb4_packages=(firebird4.0-server firebird4.0-server-core firebird4.0-utils firebird4.0-common libfbclient2
  libc6 libgcc-s1 libstdc++6 libtommath1 libtomcrypt1 libgmp10 libicu76 libre2-11 libabsl20240722
  libedit2 libbsd0 libmd0 libtinfo6 zlib1g)

skip() {
  echo "SKIP=$*" >"$state/server.env"
  echo "fbserver: skipped: $*" >&2
  exit 0
}

# The server package of the same version as the installed engine, unpacked once.
unpack_server() {
  local cache=$1
  [ -x "$cache/pkg/usr/sbin/firebird" ] && return 0
  local version
  version=$(dpkg-query -W -f='${Version}' firebird3.0-server-core 2>/dev/null) || return 1
  mkdir -p "$cache"
  # apt's download user must be able to write here.
  chmod 0777 "$cache"
  (cd "$cache" && apt-get download -q "firebird3.0-server=$version" >/dev/null 2>&1) ||
    { [ "$(id -u)" -eq 0 ] && apt-get update -q >/dev/null 2>&1 &&
        (cd "$cache" && apt-get download -q "firebird3.0-server=$version" >/dev/null 2>&1); } || return 1
  rm -rf "$cache/pkg"
  dpkg -x "$cache"/firebird3.0-server_*.deb "$cache/pkg"
  chmod 0755 "$cache"
}

# This machine's Debian mirror (as its apt sources name it), for trixie's packages.
debian_mirror() {
  apt-cache policy 2>/dev/null | awk '$2 ~ /^[a-z]+:\/\// && $3 ~ /^[a-z]+\/main$/ { uri = $2; next }
    uri != "" && /o=Debian,/ && /l=Debian,/ { print uri; exit } { uri = "" }' | grep . ||
    echo http://deb.debian.org/debian
}

# Trixie's Firebird 4 server with the libraries it needs, unpacked once under CACHE/pkg4.
unpack_server4() {
  local cache=$1
  local pkg=$cache/pkg4 lib=$cache/pkg4/usr/lib/x86_64-linux-gnu
  [ -x "$pkg/usr/lib/firebird/4.0/bin/firebird" ] && return 0
  command -v apt-get >/dev/null && command -v dpkg >/dev/null || return 1
  local apt=$cache/apt-trixie
  rm -rf "$apt" "$cache/debs4" "$pkg.new"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/debs4"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror) trixie main" \
    >"$apt/sources.list"
  local opts=(-q -o Dir::State="$apt" -o Dir::State::status=/dev/null -o Dir::Cache="$apt/cache"
    -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
    -o APT::Architecture=amd64 -o APT::Sandbox::User="$(id -un)")
  { apt-get "${opts[@]}" update && (cd "$cache/debs4" && apt-get "${opts[@]}" download "${fb4_packages[@]}"); } \
    >"$cache/apt-trixie.log" 2>&1 || return 1
  local deb
  for deb in "$cache"/debs4/*.deb; do
    dpkg -x "$deb" "$pkg.new"
  done
  # Every library the server and its engine need must come from the set.
  if "$pkg.new/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" --library-path "$pkg.new/usr/lib/x86_64-linux-gnu" \
    --list "$pkg.new/usr/lib/firebird/4.0/bin/firebird" "$pkg.new/usr/lib/x86_64-linux-gnu/firebird/4.0/plugins/"*.so \
    2>&1 | grep 'not found' >>"$cache/apt-trixie.log"; then
    return 1
  fi
  rm -rf "$apt" "$cache/debs4" "$pkg"
  mv "$pkg.new" "$pkg"
  [ -x "$lib/ld-linux-x86-64.so.2" ]
}

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The configuration root: the release's files, and our own firebird.conf
# and databases.conf. Firebird 4's root is the unpacked package's, whose
# links point at /etc and /var: its intl and plugin configuration are
# written here with real paths (the plugin loader refuses a module reached
# through a link: "Actual module name does not match requested").
write_config() {
  local root=$1 port=$2
  mkdir -p "$root"
  if [ "$release" = 3 ]; then
    for f in UDF firebird.msg include lib plugins plugins.conf; do
      ln -sfn "$libdir/$f" "$root/$f"
    done
    # The installed fbintl.conf names its module as $(root)/intl/fbintl, and
    # the loader refuses a module reached through a link: a copy of it.
    rm -rf "$root/intl"
    mkdir -p "$root/intl"
    cp "$libdir/intl/libfbintl.so" "$root/intl/"
    ln -sfn "$libdir/intl/fbintl.conf" "$root/intl/fbintl.conf"
  else
    local fb etc=$pkg/etc/firebird/4.0 module name
    fb=$(realpath "$pkg/usr/lib/x86_64-linux-gnu/firebird/4.0")
    mkdir -p "$root/intl"
    ln -sfn "$fb/firebird.msg" "$root/firebird.msg"
    sed "s|\$(root)/intl/|$fb/intl/|" "$etc/fbintl.conf" >"$root/intl/fbintl.conf"
    sed "s|\$(dir_plugins)|$fb/plugins|" "$etc/plugins.conf" >"$root/plugins.conf"
    for module in "$fb"/plugins/lib*.so; do
      name=${module##*/lib}
      name=${name%.so}
      grep -qi "^Plugin = $name\b" "$root/plugins.conf" ||
        printf 'Plugin = %s {\n\tModule = %s\n}\n' "$name" "$module" >>"$root/plugins.conf"
    done
  fi
  local security=$root/security$release.fdb
  # Firebird 4 keeps its own defaults for authentication and wire encryption.
  local auth="AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
GuardianOption = 0"
  [ "$release" = 3 ] || auth="UserManager = Srp"
  cat >"$root/firebird.conf" <<EOF
ServerMode = Super
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $security
$auth
EOF
  cat >"$root/databases.conf" <<EOF
security.db = $security
{
	RemoteAccess = false
	DefaultDbCachePages = 50
}
EOF
}

# Runs the release's PROGRAM (isql-fb) with ARGS.
release_program() {
  local program=$1
  shift
  if [ "$release" = 3 ]; then
    "$program" "$@"
  else
    local lib=$pkg/usr/lib/x86_64-linux-gnu
    # Trixie's /usr/bin wrappers set FIREBIRD themselves: the programs are called directly.
    "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$pkg/usr/lib/firebird/4.0/bin/$program" "$@"
  fi
}

# The security database as Debian's package makes it, then our SYSDBA password.
make_security_database() {
  local root=$1 password=$2
  local db=$root/security$release.fdb sql=$pkg/usr/share/firebird/$release.0/security.sql
  rm -f "$db"
  local status=0
  {
    echo "create database '$db';" | release_program isql-fb -q &&
      release_program isql-fb -q -user SYSDBA -i "$sql" "$db" &&
      echo "create or alter user SYSDBA password '$password' using plugin Srp; commit;" |
      release_program isql-fb -q -user SYSDBA "$db"
  } >"$state/setup.log" 2>&1 || status=$?
  rm -rf "$state/setup-lock"
  return $status
}

# True when the server's user can reach PATH (and, for a program, run it).
reachable() {
  setpriv --reuid="$server_user" --regid="$server_user" --init-groups -- test -x "$1" 2>/dev/null
}

# A state directory whose parent the server's user may not enter (a
# checkout in root's 0700 home, or in a `mktemp -d` directory) is kept in a
# directory of its own under /tmp instead; STATE becomes a link to it.
remove_state() {
  if [ -L "$state" ]; then
    rm -rf --one-file-system "$(readlink "$state")"
  fi
  rm -rf "$state"
}

wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    ss -Htln "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

start() {
  state=$1
  local cache=$2
  shift 2
  local ns_dir="" ns_file=""
  while [ $# -gt 0 ]; do
    case $1 in
      --firebird) release=$2; shift 2 ;;
      --namespace) ns_dir=$2; ns_file=$3; shift 3 ;;
      *) echo "fbserver: unknown option $1" >&2; exit 2 ;;
    esac
  done
  remove_state
  mkdir -p "$state"
  if [ -n "$ns_dir" ] && [ "$(id -u)" -ne 0 ]; then
    skip "a mount namespace of its own needs root"
  fi
  local server pkg_name
  if [ "$release" = 3 ]; then
    command -v isql-fb >/dev/null || skip "isql-fb (firebird3.0-utils) is not installed"
    unpack_server "$cache" ||
      skip "firebird3.0-server $(dpkg-query -W -f='${Version}' firebird3.0-server-core 2>/dev/null) could not be downloaded"
    pkg_name=pkg
    server=usr/sbin/firebird
  else
    unpack_server4 "$cache" ||
      skip "trixie's Firebird 4 packages could not be downloaded or do not run here (log: $cache/apt-trixie.log)"
    pkg_name=pkg4
    server=usr/lib/firebird/4.0/bin/firebird
  fi
  pkg=$cache/$pkg_name

  local run_as=() user
  user=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    if ! id "$server_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$server_user"
    fi
    user=$server_user
    run_as=(setpriv --reuid="$server_user" --regid="$server_user" --init-groups --)
    chmod 0755 "$state"
    if ! reachable "$state"; then
      local link=$state
      rmdir "$state"
      state=$(mktemp -d /tmp/naprawa-fbserver.XXXXXX)
      ln -s "$state" "$link"
    fi
    # The unpacked server goes where its user can run it.
    if ! reachable "$pkg/$server"; then
      cp -a "$pkg" "$state/$pkg_name"
      pkg=$state/$pkg_name
    fi
  fi

  local password
  password=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 16)
  # Others must reach the state directory, the package and the data directory's parent.
  chmod 0755 "$state"
  mkdir -p "$state/lock" "$state/data"
  chmod 0770 "$state/data"

  local port pid attempt
  for attempt in 1 2 3 4 5; do
    port=$(free_port) || skip "no free port"
    write_config "$state/root" "$port"
    if [ "$attempt" -eq 1 ]; then
      FIREBIRD=$state/root FIREBIRD_LOCK=$state/setup-lock LANG=C make_security_database "$state/root" "$password" ||
        { cat "$state/setup.log" >&2; exit 1; }
    fi
    if [ "$(id -u)" -eq 0 ]; then
      chown -R "$server_user:$server_user" "$state/lock" "$state/data" "$state/root/security$release.fdb"
      chown "$server_user:$server_user" "$state/root"
    fi
    local env=(env FIREBIRD="$state/root" FIREBIRD_LOCK="$state/lock") command=("$pkg/$server")
    if [ "$release" = 4 ]; then
      command=("$pkg/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" --library-path "$pkg/usr/lib/x86_64-linux-gnu" "${command[@]}")
    fi
    if [ -n "$ns_dir" ]; then
      # unshare and setpriv both exec, so the pid is the server's.
      setsid unshare -m --propagation private -- bash -c '
        set -e
        mount -t tmpfs -o mode=0770 naprawa-ns "$1"
        chown "$2:$2" "$1"
        install -o "$2" -g "$2" -m 0660 "$3" "$1/"
        shift 3
        exec "$@"' ns "$ns_dir" "$user" "$ns_file" "${run_as[@]}" "${env[@]}" "${command[@]}" \
        >"$state/server.out" 2>&1 </dev/null &
    else
      setsid "${run_as[@]}" "${env[@]}" "${command[@]}" >"$state/server.out" 2>&1 </dev/null &
    fi
    pid=$!
    echo "$pid" >"$state/server.pid"
    if wait_listening "$port" "$pid"; then
      cat >"$state/server.env" <<EOF
PORT=$port
PASSWORD=$password
SERVER_USER=$user
ROOT=$state/root
DATA=$state/data
PID=$pid
RELEASE=$release
EOF
      return 0
    fi
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cat "$state/server.out" >&2 || true
  echo "fbserver: the server did not start" >&2
  exit 1
}

stop() {
  state=$1
  [ -f "$state/server.pid" ] || { [ ! -L "$state" ] || remove_state; return 0; }
  local pid
  pid=$(cat "$state/server.pid")
  if kill -TERM "$pid" 2>/dev/null; then
    # It usually ends at once; now and then it takes a while, and all its work is done by then.
    for _ in $(seq 50); do
      # Gone, or a zombie that nobody of ours can reap.
      [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo Z)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/server.pid"
  # A state kept under /tmp goes with its server.
  [ ! -L "$state" ] || remove_state
}

case "${1:-}" in
  start) start "$2" "$3" "${@:4}" ;;
  stop) stop "$2" ;;
  *)
    echo "usage: $0 start STATE CACHE [--firebird 4] [--namespace DIR FILE] | stop STATE" >&2
    exit 2
    ;;
esac
