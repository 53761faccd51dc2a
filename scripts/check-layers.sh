#!/bin/sh
# Checks the dependency rule of ARCHITECTURE.md: a file under src/ includes
# project headers only from its own folder or from folders earlier in
# LAYERS. Prints every include that runs up the order and fails if any does.
set -eu
cd "$(dirname "$0")/.."

LAYERS="common transport core channels delivery watch service"

rank() {
  i=0
  for layer in $LAYERS; do
    i=$((i + 1))
    if [ "$layer" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo 0
}

bad=0
for dir in src/*/; do
  from=$(basename "$dir")
  from_rank=$(rank "$from")
  if [ "$from_rank" -eq 0 ]; then
    echo "src/$from/ is not a layer named in ARCHITECTURE.md"
    bad=1
    continue
  fi
  for file in "$dir"*; do
    for to in $(sed -n 's|^#include "\([a-z_]*\)/.*|\1|p' "$file" | sort -u); do
      to_rank=$(rank "$to")
      if [ "$to_rank" -eq 0 ] || [ "$to_rank" -gt "$from_rank" ]; then
        echo "$file includes $to/, which is not below $from/"
        bad=1
      fi
    done
  done
done

if [ "$bad" -ne 0 ]; then
  exit 1
fi
echo "layers: every include runs down the order ($LAYERS)"
