#!/bin/sh
# Alertmanager's notifications at load: 1,000 notifications of 10 alerts
# from 32 clients, to four paced robots that answer after 1 s.
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
exec /usr/bin/python3 bench/source_bench.py "$@"
