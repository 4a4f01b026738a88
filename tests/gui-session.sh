#!/usr/bin/env bash
# Runs a command under a virtual display and a session bus of its own, with
# a HOME, XDG folders and TMPDIR of its own in a fresh temporary folder.
# Xvfb picks a free display number itself (-displayfd) and says which once
# it accepts clients, so runs side by side (and any other X server on the
# machine) never collide. Whatever the command, its bus or its program
# starts ends with the session, and the folder goes with it
# (tests/support/session.sh).
#   tests/gui-session.sh <command> [args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=support/session.sh
source "$here/support/session.sh"

xvfb_pid=""
cmd_pid=""
cleanup() {
  session_kill
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  session_end
}
trap cleanup EXIT
trap 'exit 143' TERM INT
session_begin talmira-gui

mkfifo "$session_dir/display"
env "TALMIRA_TEST_SESSION=$session_dir" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$session_dir/display" 2>"$session_dir/xvfb.log" &
xvfb_pid=$!
# The number arrives once the server is ready; end of file means it died.
num=""
read -r -t 30 num <"$session_dir/display" || true
if [ -z "$num" ]; then
  echo "gui-session: Xvfb did not start" >&2
  cat "$session_dir/xvfb.log" >&2 || true
  exit 1
fi

# In the background, so that a TERM to this script is acted on at once.
session_bus_args
status=0
exec 4<&0
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK "${session_env[@]}" DISPLAY=":$num" \
  dbus-run-session "${session_bus[@]}" -- "$@" <&4 4<&- &
cmd_pid=$!
wait "$cmd_pid" || status=$?
exit "$status"
