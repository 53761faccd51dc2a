#!/bin/sh
# Installs what is missing, builds everything, starts a throwaway
# PostgreSQL for the whole run and runs every test: the unit tests through
# CTest, then the black-box suites against the built binary, slow ones
# included; then both once more on a second build with address and
# undefined-behaviour checks (the slow time-out test runs once, above); then
# both on a third build with the thread checker; then every fuzz target for
# a few seconds; last, builds the Debian package, installs, checks and
# purges it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# Runs the unit tests of build directory $1, then the black-box suites
# against its binary with the remaining arguments.
run_tests() {
  dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)")
  # CI=true: pytest prints a failed assertion's message whole (the
  # services' consoles), not its first lines.
  CI=true KESTRIX_BIN="$PWD/$dir/kestrix-msg" /usr/bin/python3 -m pytest tests/blackbox \
    -q -n 4 -p no:cacheprovider "$@"
}

./scripts/check-layers.sh
./scripts/build.sh

# One PostgreSQL for every test of the run; each test makes its own
# database in it. Stopped and removed on exit, failure and interrupt alike.
PG_DIR=$(mktemp -d /tmp/kestrix-pg-XXXXXX)
stop_postgres() {
  ./scripts/throwaway-postgres.sh stop "$PG_DIR" || true
  rm -rf "$PG_DIR"
}
trap stop_postgres EXIT
trap 'exit 130' INT TERM
KESTRIX_TEST_DATABASE=$(./scripts/throwaway-postgres.sh start "$PG_DIR")
export KESTRIX_TEST_DATABASE

run_tests build --run-slow "$@"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)"
# libfaketime, preloaded by the server-watch suite, comes before the
# sanitizer's runtime; the check for that order is off.
export ASAN_OPTIONS="verify_asan_link_order=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_tests build-sanitize "$@"

# The thread checker: any report fails the unit tests (exit status 66) and
# the black-box test whose service wrote it. Reports on library internals
# that are no race are suppressed in tests/sanitizer/tsan.supp, each with
# its reason.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE_THREAD=ON >/dev/null
cmake --build build-tsan -j"$(nproc)"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/tsan.supp:second_deadlock_stack=1:exitcode=66"
run_tests build-tsan "$@"
unset TSAN_OPTIONS

./scripts/fuzz.sh 5

./scripts/package-test.sh
