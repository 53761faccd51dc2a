#!/bin/sh
# The cluster's benchmark: relays sharing a throwaway PostgreSQL on loopback
# (durable, with pg_stat_statements loaded), beside one relay on its
# ./spool/. The server is stopped and its directory removed at the end,
# also when the run fails or is interrupted.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
dir=$(mktemp -d /tmp/kestrix-bench-pg.XXXXXX)
bench=""
cleanup() {
  ./scripts/throwaway-postgres.sh stop "$dir" || true
  rm -rf "$dir"
}
# The bench stops its relays and peer on SIGTERM before it ends.
interrupted() {
  if [ -n "$bench" ]; then
    kill -TERM "$bench" 2>/dev/null || true
    wait "$bench" || true
  fi
  exit 130
}
trap cleanup EXIT
trap interrupted INT TERM
./scripts/throwaway-postgres.sh start "$dir" --durable >/dev/null
# pg_stat_statements counts every statement the relays send; the server
# loads it only at start.
./scripts/throwaway-postgres.sh stop "$dir"
echo "shared_preload_libraries = 'pg_stat_statements'" >>"$dir/data/postgresql.conf"
KESTRIX_BENCH_DATABASE=$(./scripts/throwaway-postgres.sh start "$dir" --durable)
export KESTRIX_BENCH_DATABASE
/usr/bin/python3 bench/cluster_bench.py "$@" &
bench=$!
wait "$bench"
