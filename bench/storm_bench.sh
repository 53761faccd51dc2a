#!/bin/sh
# An alert storm: N alerts at once against a webhook that answers after 1 s.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
ulimit -n 16384 2>/dev/null || ulimit -n 8192 2>/dev/null || true
exec /usr/bin/python3 bench/storm_bench.py "$@"
