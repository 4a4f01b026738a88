#!/usr/bin/env bash
# Runs a command under a virtual display and a session bus of its own.
# Xvfb picks a free display number itself (-displayfd) and says which once
# it accepts clients, so runs side by side (and any other X server on the
# machine) never collide.
#   tests/gui-session.sh <command> [args...]
set -euo pipefail
tmp="$(mktemp -d "${TMPDIR:-/tmp}/talmira-gui.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
# The number arrives once the server is ready; end of file means it died.
num=""
read -r -t 30 num <"$tmp/display" || true
if [ -z "$num" ]; then
  echo "gui-session: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2 || true
  exit 1
fi

status=0
DISPLAY=":$num" dbus-run-session -- "$@" || status=$?
exit "$status"
