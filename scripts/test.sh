#!/bin/sh
# Installs what is missing, builds everything and runs every test: the unit
# tests through CTest, then the black-box suites against the built binary,
# slow ones included.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
KESTRIX_BIN="$PWD/build/kestrix-msg" /usr/bin/python3 -m pytest tests/blackbox \
  -q -n 4 --run-slow -p no:cacheprovider "$@"
