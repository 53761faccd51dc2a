#!/bin/sh
# A throwaway PostgreSQL server for the tests and the benchmark, on loopback.
#
#   throwaway-postgres.sh start DIR [PORT] [--durable]
#   throwaway-postgres.sh stop DIR
#
# `start` makes a fresh cluster in DIR (created when missing) with the
# superuser `kestrix`, whose password it keeps in DIR/password; every
# connection, over TCP or the socket, authenticates with scram-sha-256. The
# server listens on 127.0.0.1:PORT (a free port when none is given) and on
# a socket in DIR, writes its log to DIR/server.log, and runs with fsync off
# unless --durable is given. Once it accepts connections, `start` prints the
# admin URI: postgresql://kestrix:PASSWORD@127.0.0.1:PORT/postgres
# On a DIR that already holds a cluster, `start` starts that one again with
# its data, password, port (or PORT when given) and durability; when it
# runs already, `start` only prints its URI.
#
# `stop` stops the server of DIR (fast: open sessions are ended) and does
# nothing when it is not running.
#
# The server runs as an unprivileged user: `postgres` when run as root (DIR
# is then given to that user, so its parent must be reachable by it: a
# directory made with mktemp -d under /tmp is), else the caller itself.
set -eu

usage() {
  echo "usage: $0 start DIR [PORT] [--durable] | stop DIR" >&2
  exit 2
}

fail() {
  echo "throwaway-postgres: $*" >&2
  exit 1
}

# Seconds start-up may take before it counts as failed.
PATIENCE=60

BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -n "$BIN" ] && [ -x "$BIN/pg_ctl" ] || fail "no PostgreSQL server under /usr/lib/postgresql (apt-get install postgresql)"

# Runs a command as the server's user, in DIR so that it never starts in
# a directory that user cannot read.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    (cd "$DIR" && runuser -u postgres -- "$@")
  else
    (cd "$DIR" && "$@")
  fi
}

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Makes the cluster in DIR/data: the superuser kestrix with a fresh random
# password, scram-sha-256 for every connection.
make_cluster() {
  mkdir -p "$DIR"
  [ -z "$(ls -A "$DIR")" ] || fail "$DIR is not empty"
  chmod 700 "$DIR"
  if [ "$(id -u)" = 0 ]; then
    getent passwd postgres >/dev/null || fail "no user postgres to run the server as"
    chown postgres: "$DIR"
    runuser -u postgres -- test -w "$DIR" ||
      fail "$DIR cannot be reached by the user postgres (is a parent directory private?)"
  fi
  (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$DIR/password")
  if [ "$(id -u)" = 0 ]; then chown postgres: "$DIR/password"; fi
  as_owner "$BIN/initdb" -D "$DIR/data" -U kestrix --pwfile="$DIR/password" \
    --auth=scram-sha-256 --encoding=UTF8 --no-locale $NOSYNC >"$DIR/initdb.log" 2>&1 ||
    fail "initdb failed: $(cat "$DIR/initdb.log")"
  # Our lines come last in postgresql.conf, so they win over the defaults.
  {
    echo "# throwaway-postgres.sh"
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = '$DIR'"
    echo "max_connections = 200"
    if [ "$DURABLE" = no ]; then
      echo "fsync = off"
      echo "full_page_writes = off"
      echo "synchronous_commit = off"
    fi
  } >>"$DIR/data/postgresql.conf"
}

# The port the cluster of DIR was last started on.
stored_port() {
  sed -n "s/^port = \([0-9]*\)$/\1/p" "$DIR/data/postgresql.conf" | tail -n1
}

# Starts the server on port $1; fails when it does not come up in time.
start_server() {
  echo "port = $1" >>"$DIR/data/postgresql.conf"
  as_owner "$BIN/pg_ctl" start -w -t "$PATIENCE" -D "$DIR/data" -l "$DIR/server.log" >/dev/null 2>&1
}

# Waits until the server takes connections on its TCP port.
wait_ready() {
  i=0
  until "$BIN/pg_isready" -q -h 127.0.0.1 -p "$1" -t 2; do
    i=$((i + 1))
    [ "$i" -le "$PATIENCE" ] || fail "the server on port $1 does not accept connections; see $DIR/server.log"
    sleep 1
  done
}

start() {
  if [ ! -f "$DIR/data/PG_VERSION" ]; then
    make_cluster
  fi
  port=$PORT
  [ -n "$port" ] || port=$(stored_port)
  if running; then
    [ "$port" = "$(stored_port)" ] || fail "the server of $DIR already runs on port $(stored_port)"
  elif [ -n "$port" ]; then
    start_server "$port" || fail "the server did not start on port $port: $(tail -n5 "$DIR/server.log")"
  else
    # A free port may be taken by someone else before the server binds it:
    # then it tries another.
    tries=0
    until port=$(free_port) && start_server "$port"; do
      tries=$((tries + 1))
      [ "$tries" -lt 5 ] || fail "the server did not start: $(tail -n5 "$DIR/server.log")"
    done
  fi
  wait_ready "$port"
  echo "postgresql://kestrix:$(cat "$DIR/password")@127.0.0.1:$port/postgres"
}

# Whether the server of DIR runs (pg_ctl status: 0 running, 3 not).
running() {
  [ -f "$DIR/data/PG_VERSION" ] && as_owner "$BIN/pg_ctl" status -D "$DIR/data" >/dev/null 2>&1
}

stop() {
  if running; then
    as_owner "$BIN/pg_ctl" stop -m fast -w -t "$PATIENCE" -D "$DIR/data" >/dev/null ||
      fail "the server of $DIR did not stop"
  fi
}

[ $# -ge 2 ] || usage
COMMAND=$1
DIR=$2
shift 2
PORT=""
DURABLE=no
for arg in "$@"; do
  case $arg in
    --durable) DURABLE=yes ;;
    *[!0-9]* | "") usage ;;
    *) PORT=$arg ;;
  esac
done
case $DIR in
  /*) ;;
  *) DIR="$PWD/$DIR" ;;
esac
NOSYNC="--no-sync"
[ "$DURABLE" = no ] || NOSYNC=""

case $COMMAND in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
