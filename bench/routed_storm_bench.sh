#!/bin/sh
# A routed alert storm: N alerts at once over four bots chosen by group,
# beside the same storm to one bot, against webhooks that answer after 1 s.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
ulimit -n 16384 2>/dev/null || ulimit -n 8192 2>/dev/null || true
exec /usr/bin/python3 bench/routed_storm_bench.py "$@"
