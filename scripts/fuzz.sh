#!/bin/sh
# Builds the fuzz targets of tests/fuzz with clang in ./build-fuzz and runs
# each for the given number of seconds (default 60), one after another:
#   scripts/fuzz.sh [seconds] [target...]
# A target is named as its source file (alert_decode, json_text, ...); no
# name runs them all. Each starts from its seeds in tests/fuzz/corpus/<name>
# and from what earlier runs kept in build-fuzz/corpus/<name>; its output
# goes to build-fuzz/logs/<name>.log. An input that breaks a property or
# crashes is kept as build-fuzz/artifacts/<name>-crash-... and fails the run;
# replay it with build-fuzz/fuzz_<name> <file>.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKESTRIX_FUZZ=ON -DKESTRIX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

targets=$*
if [ -z "$targets" ]; then
  for source in tests/fuzz/*.cpp; do
    targets="$targets $(basename "$source" .cpp)"
  done
fi

mkdir -p build-fuzz/logs build-fuzz/artifacts
failed=""
for name in $targets; do
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  log=build-fuzz/logs/$name.log
  if build-fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
       -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- \
       "$work" tests/fuzz/corpus/"$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${seconds}s, $runs inputs, no property broken"
  else
    echo "fuzz $name: FAILED; the end of $log:"
    tail -n 30 "$log"
    failed="$failed $name"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed"
  exit 1
fi
