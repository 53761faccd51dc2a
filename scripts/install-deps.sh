#!/bin/sh
# Installs every Debian package that building, running, testing,
# packaging and benchmarking the service needs (prometheus brings promtool,
# which checks the metrics; systemd and man-db let systemd-analyze verify
# the unit; chromium, its driver and selenium run the console's page in a
# real browser; postgresql is the throwaway database server of the tests
# and the benchmark, libpq-dev the client library the relays of a cluster
# share their database through). Safe to run again: apt-get update runs
# only when a package is missing.
set -eu

PACKAGES="
  build-essential g++ cmake pkg-config git ca-certificates openssl curl
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libfmt-dev
  libgtest-dev googletest prometheus-cpp-dev libsystemd-dev
  dpkg-dev lintian systemd man-db prometheus
  python3 python3-pytest python3-pytest-xdist python3-aiosmtpd
  faketime wrk nginx-light
  clang-16 libclang-rt-16-dev
  chromium chromium-driver python3-selenium
  postgresql libpq-dev
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi
