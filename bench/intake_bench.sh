#!/bin/sh
# Throughput, latency and memory of the alert intake, side by side with nginx.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
ulimit -n 20000 2>/dev/null || ulimit -n 8192 2>/dev/null || true
exec /usr/bin/python3 bench/intake_bench.py "$@"
