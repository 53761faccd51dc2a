#!/bin/sh
# At-least-once delivery under chaos: 300 alerts at once, a robot peer that
# answers 500 to 30 % of its requests, the service killed 2 s in and
# started again. Extra arguments go to chaos_bench.py (--robot dingtalk,
# --alerts N, --failure F, --kill-after S, --window S, --seed N).
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
ulimit -n 8192 2>/dev/null || true
exec /usr/bin/python3 bench/chaos_bench.py "$@"
