#!/usr/bin/env bash
# Runs a command on a private session bus with an unlocked keyring of its
# own: HOME, the XDG folders and TMPDIR point into a fresh temporary folder
# before the bus starts, so nothing touches the user's keyring. The keyring
# daemon, and whatever else the command or its bus starts, ends with the
# session, and the folder goes with it (tests/support/session.sh).
#   tests/keyring-session.sh <command> [args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=support/session.sh
source "$here/support/session.sh"

trap session_end EXIT
trap 'exit 143' TERM INT
session_begin talmira-keyring

session_bus_args
status=0
exec 4<&0
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK "${session_env[@]}" \
  dbus-run-session "${session_bus[@]}" -- sh -c '
    printf "talmira-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@" <&4 4<&- &
wait "$!" || status=$?
exit "$status"
