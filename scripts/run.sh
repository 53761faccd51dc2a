#!/bin/sh
# Installs what is missing, builds the service and runs it from the project
# directory. A missing settings file is first copied from the example, so a
# new installation listens on the example's port at once.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh service
./scripts/build.sh service
if [ ! -f config/application.properties ]; then
  cp config/application.properties.example config/application.properties
  echo "created config/application.properties from the example"
fi
exec ./build/kestrix-msg
