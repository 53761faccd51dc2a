#!/bin/sh
# Installs the Debian packages the project needs. With "service", only what
# building and running the service takes (the run command); without it,
# also what testing, packaging and benchmarking take: prometheus brings
# promtool, which checks the metrics; systemd and man-db let
# systemd-analyze verify the unit; chromium, its driver, selenium and the
# CJK fonts run the console's page in a real browser; postgresql is the
# throwaway database server of the tests and the benchmark;
# prometheus-alertmanager is the real Alertmanager the sources' tests post
# through. Safe to run again: apt-get update runs only when a package is
# missing.
set -eu

SERVICE_PACKAGES="
  build-essential g++ cmake pkg-config ca-certificates openssl
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libfmt-dev
  prometheus-cpp-dev libsystemd-dev libpq-dev libkainjow-mustache-dev
"
TEST_PACKAGES="
  git curl libgtest-dev googletest
  dpkg-dev lintian systemd man-db prometheus prometheus-alertmanager
  python3 python3-pytest python3-pytest-xdist python3-aiosmtpd
  faketime wrk nginx-light
  clang-16 libclang-rt-16-dev
  chromium chromium-driver python3-selenium fonts-noto-cjk
  postgresql
"

PACKAGES=$SERVICE_PACKAGES
if [ "${1:-}" != "service" ]; then
  PACKAGES="$SERVICE_PACKAGES $TEST_PACKAGES"
fi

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
