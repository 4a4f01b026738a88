#!/bin/sh
# Runs a command on a private session bus with an unlocked keyring of its
# own: HOME and the XDG folders point into a fresh temporary folder before
# the bus starts, so nothing touches the user's keyring.
#   tests/keyring-session.sh <command> [args...]
set -eu
tmp="$(mktemp -d "${TMPDIR:-/tmp}/talmira-keyring.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/state" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- sh -c '
  printf "talmira-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-session "$@" || status=$?
exit "$status"
