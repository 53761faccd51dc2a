#!/bin/sh
# Builds the Debian package, checks its relations (libpq5, the cluster's
# database client; postgresql suggested) and lintian, and installs it on this
# machine; runs the installed binary, checks the example settings in the
# installed working directory as the service's user and verifies the unit;
# then removes and purges the package and checks that the user and the
# directories are gone. Where systemd runs, it also waits for the started
# unit to become active. Runs as root on a test machine: a kestrix-msg
# package already installed is purged first.
set -eu
cd "$(dirname "$0")/.."

USER_NAME=kestrix-msg
WORKDIR=/var/lib/kestrix-msg
APT="apt-get -y -q -o DPkg::Lock::Timeout=300"
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

installed() {
  dpkg-query -W -f='${Status}' kestrix-msg 2>/dev/null | grep -q "ok installed\|config-files"
}

purge() {
  if installed; then $APT purge kestrix-msg >/dev/null; fi
}

./scripts/build.sh
(cd build && cpack -G DEB >/dev/null)
version=$(./build/kestrix-msg --version | cut -d' ' -f2)
deb="$PWD/build/kestrix-msg_${version}-1_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package at $deb"

echo "package test: relations"
# The cluster's database client comes with the package; the server is only
# suggested, as it may run elsewhere.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -Eq '^ *libpq5( |$)' || fail "the package does not depend on libpq5"
dpkg-deb -f "$deb" Suggests | tr ',' '\n' | grep -Eq '^ *postgresql( |$)' || fail "the package does not suggest postgresql"

echo "package test: lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

if installed; then
  echo "package test: purging the kestrix-msg package already installed"
  purge
fi
trap purge EXIT

echo "package test: install $deb"
$APT install "$deb" >/dev/null

[ "$(/usr/bin/kestrix-msg --version)" = "kestrix-msg $version" ] || fail "--version of the installed binary"
getent passwd "$USER_NAME" >/dev/null || fail "no system user $USER_NAME"
[ "$(readlink -f "$WORKDIR/config")" = /etc/kestrix-msg ] || fail "$WORKDIR/config is not a link to /etc/kestrix-msg"
[ "$(readlink -f "$WORKDIR/log")" = /var/log/kestrix-msg ] || fail "$WORKDIR/log is not a link to /var/log/kestrix-msg"
[ -d "$WORKDIR/spool" ] && [ ! -L "$WORKDIR/spool" ] || fail "$WORKDIR/spool is not a directory"
[ -d "$WORKDIR/state" ] && [ ! -L "$WORKDIR/state" ] || fail "$WORKDIR/state is not a directory"
for dir in /var/log/kestrix-msg "$WORKDIR/spool" "$WORKDIR/state"; do
  [ "$(stat -c %U:%G "$dir")" = "$USER_NAME:$USER_NAME" ] || fail "$dir is not owned by $USER_NAME"
done
[ "$(stat -c %a:%U:%G /etc/kestrix-msg/application.properties)" = "640:root:$USER_NAME" ] ||
  fail "the settings file is not readable to the service's group alone"
dpkg-query -W -f='${Conffiles}' kestrix-msg | grep -q ' /etc/kestrix-msg/application.properties ' ||
  fail "the settings file is not a conffile"

echo "package test: --check-config in $WORKDIR as $USER_NAME"
(cd "$WORKDIR" && runuser -u "$USER_NAME" -- /usr/bin/kestrix-msg --check-config) ||
  fail "--check-config in the installed working directory"

echo "package test: systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/kestrix-msg.service || fail "systemd-analyze verify"

if [ -d /run/systemd/system ]; then
  echo "package test: waiting for the unit to be active"
  i=0
  until systemctl is-active --quiet kestrix-msg.service; do
    i=$((i + 1))
    [ "$i" -le 60 ] || fail "the unit did not become active"
    sleep 1
  done
fi

echo "package test: remove"
$APT remove kestrix-msg >/dev/null
[ ! -e /usr/bin/kestrix-msg ] || fail "/usr/bin/kestrix-msg is left after removal"
[ -f /etc/kestrix-msg/application.properties ] || fail "removal took the settings file"

echo "package test: purge"
$APT purge kestrix-msg >/dev/null
trap - EXIT
! installed || fail "the package is still known after purge"
! getent passwd "$USER_NAME" >/dev/null || fail "the user $USER_NAME is left after purge"
! getent group "$USER_NAME" >/dev/null || fail "the group $USER_NAME is left after purge"
for path in /etc/kestrix-msg "$WORKDIR" /var/log/kestrix-msg /lib/systemd/system/kestrix-msg.service \
    /etc/systemd/system/multi-user.target.wants/kestrix-msg.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done
echo "package test: passed"
