#!/usr/bin/env bash
# A private Firebird 3 server for the tests, run from Debian's own server
# package unpacked into the build directory: nothing is installed and no
# system service is started.
#
#   fbserver.sh start STATE CACHE [--namespace DIR FILE]
#   fbserver.sh stop STATE
#
# STATE gets its own configuration root (FIREBIRD), lock directory, security
# database with a fresh SYSDBA password, a data directory owned by the
# server's user, and server.env, which the tests read:
#   PORT, PASSWORD, SERVER_USER, ROOT, DATA, PID; or SKIP with the reason.
# CACHE keeps the downloaded package between runs.
# With --namespace (root only) the server runs in a mount namespace of its
# own, where a tmpfs covers DIR and FILE is copied into it: a stand-in for a
# server on another machine that has a file at a path this machine also has.
set -euo pipefail

libdir=/usr/lib/x86_64-linux-gnu/firebird/3.0
server_user=naprawa-fb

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

write_config() {
  local root=$1 port=$2
  mkdir -p "$root"
  for f in UDF firebird.msg include intl lib plugins plugins.conf; do
    ln -sfn "$libdir/$f" "$root/$f"
  done
  cat >"$root/firebird.conf" <<EOF
ServerMode = Super
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
GuardianOption = 0
EOF
  cat >"$root/databases.conf" <<EOF
security.db = $root/security3.fdb
{
	RemoteAccess = false
	DefaultDbCachePages = 50
}
EOF
}

# The security database as Debian's package makes it, then our SYSDBA password.
make_security_database() {
  local root=$1 password=$2 sql=$3
  local db=$root/security3.fdb
  rm -f "$db"
  FIREBIRD=$root FIREBIRD_LOCK=$state/setup-lock LANG=C bash -c "
    set -e
    echo \"create database '$db';\" | isql-fb -q
    isql-fb -q -user SYSDBA -i '$sql' '$db'
    echo \"create or alter user SYSDBA password '$password' using plugin Srp; commit;\" |
      isql-fb -q -user SYSDBA '$db'" >"$state/setup.log" 2>&1
  rm -rf "$state/setup-lock"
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
  if [ "${1:-}" = "--namespace" ]; then
    ns_dir=$2
    ns_file=$3
  fi
  remove_state
  mkdir -p "$state"
  command -v isql-fb >/dev/null || skip "isql-fb (firebird3.0-utils) is not installed"
  if [ -n "$ns_dir" ] && [ "$(id -u)" -ne 0 ]; then
    skip "a mount namespace of its own needs root"
  fi
  unpack_server "$cache" ||
    skip "firebird3.0-server $(dpkg-query -W -f='${Version}' firebird3.0-server-core 2>/dev/null) could not be downloaded"
  local server=$cache/pkg/usr/sbin/firebird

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
    if ! reachable "$server"; then
      cp -a "$cache/pkg" "$state/pkg"
      server=$state/pkg/usr/sbin/firebird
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
      make_security_database "$state/root" "$password" "$cache/pkg/usr/share/firebird/3.0/security.sql" ||
        { cat "$state/setup.log" >&2; exit 1; }
    fi
    if [ "$(id -u)" -eq 0 ]; then
      chown -R "$server_user:$server_user" "$state/lock" "$state/data" "$state/root/security3.fdb"
      chown "$server_user:$server_user" "$state/root"
    fi
    local env=(env FIREBIRD="$state/root" FIREBIRD_LOCK="$state/lock")
    if [ -n "$ns_dir" ]; then
      # unshare and setpriv both exec, so the pid is the server's.
      setsid unshare -m --propagation private -- bash -c '
        set -e
        mount -t tmpfs -o mode=0770 naprawa-ns "$1"
        chown "$2:$2" "$1"
        install -o "$2" -g "$2" -m 0660 "$3" "$1/"
        shift 3
        exec "$@"' ns "$ns_dir" "$user" "$ns_file" "${run_as[@]}" "${env[@]}" "$server" \
        >"$state/server.out" 2>&1 </dev/null &
    else
      setsid "${run_as[@]}" "${env[@]}" "$server" >"$state/server.out" 2>&1 </dev/null &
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
    echo "usage: $0 start STATE CACHE [--namespace DIR FILE] | stop STATE" >&2
    exit 2
    ;;
esac
