#!/bin/sh
# Runs a keyring test program (the program and its arguments) in a D-Bus session of its own,
# with a fresh home, data, configuration and runtime folder: it never sees the desktop's password
# store, and no test sees another's keyring. The session's bus starts no service on demand, so
# that a test without a Secret Service has none; a test that needs one starts
# gnome-keyring-daemon itself. Listing the tests needs no session.
set -eu
for arg in "$@"; do
  case $arg in
    --gtest_list_tests) exec "$@" ;;
  esac
done
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "in_fresh_session.sh: dbus-run-session is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/keyring-test.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
# The session bus of dbus-run-session, less its service folders (no activation).
cat > "$home/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
status=0
env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" QCP_KEYRING_SESSION="$home" \
  dbus-run-session --config-file="$home/bus.conf" -- "$@" || status=$?
exit "$status"
