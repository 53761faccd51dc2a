#!/bin/sh
# Soak with every channel on against local peers; see bench/soak.py.
# Needs root (the SMTP peer listens on port 25 of a loopback address).
set -eu
cd "$(dirname "$0")/.."
[ -x build/kestrix-msg ] || ./scripts/build.sh
ulimit -n 16384 2>/dev/null || true
exec /usr/bin/python3 bench/soak.py "$@"
