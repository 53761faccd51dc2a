#!/bin/sh
# Configures and builds in ./build. With "service", only the service (no
# unit tests, so GoogleTest need not be installed); without it, the
# service, its library and its unit tests.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "service" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_TESTS=OFF >/dev/null
  cmake --build build -j"$(nproc)" --target kestrix-msg
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_TESTS=ON >/dev/null
  cmake --build build -j"$(nproc)"
fi
