#!/bin/sh
# The recent alerts under a storm: 10,000 large alerts, the history's memory.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
exec /usr/bin/python3 bench/history_bench.py "$@"
