#!/bin/sh
# Configures and builds in ./build. With "service", only the service (no
# unit tests, so GoogleTest need not be installed) and without debug
# information, which running it does not need; without it, the
# service, its library and its unit tests, with debug information. Each
# states its flags, so whichever ran last in ./build decides them.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "service" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
  cmake --build build -j"$(nproc)" --target kestrix-msg
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_TESTS=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" >/dev/null
  cmake --build build -j"$(nproc)"
fi
