#!/usr/bin/env bash
# tests/gui-session.sh: sessions started side by side each get a display of
# their own that accepts clients, and a bus of their own; nothing is left
# behind: no process the command, its bus or its program started (even one
# that detached, even when the session itself is killed), no folder, nothing
# in the caller's HOME. Prints "N passed, M failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(mktemp -d "${TMPDIR:-/tmp}/talmira-gui-test.XXXXXX")"
trap 'rm -rf "$out"' EXIT
passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1" >&2; fi
}

n=4
pids=()
for i in $(seq 1 "$n"); do
  "$here/gui-session.sh" bash -c '
    num="${DISPLAY#:}"
    [ -S "/tmp/.X11-unix/X$num" ] || exit 3
    echo "$DISPLAY $DBUS_SESSION_BUS_ADDRESS" > "$1/$2"
    # Stay until every session is up, so that they all run at once.
    for _ in $(seq 1 600); do
      [ "$(ls "$1" | wc -l)" -ge "$3" ] && exit 0
      sleep 0.05
    done
    exit 4' session "$out" "$i" "$n" &
  pids+=($!)
done
ok=1
for p in "${pids[@]}"; do wait "$p" || ok=0; done
check "every session ran at the same time as the others" '[ "$ok" -eq 1 ]'
check "every session ran" '[ "$(ls "$out" | wc -l)" -eq "$n" ]'
check "displays differ" '[ "$(cut -d" " -f1 "$out"/* | sort -u | wc -l)" -eq "$n" ]'
check "buses differ" '[ "$(cut -d" " -f2 "$out"/* | sort -u | wc -l)" -eq "$n" ]'

"$here/gui-session.sh" bash -c 'exit 7'
check "the command's exit status is kept" '[ $? -eq 7 ]'
displays="$(cut -d" " -f1 "$out"/* | tr -d :)"
gone=1
for d in $displays; do [ -e "/tmp/.X$d-lock" ] && gone=0; done
check "the display servers are gone" '[ "$gone" -eq 1 ]'

# Whether any of the pids is still alive (zombies count as gone).
alive() {
  local p
  for p in "$@"; do
    [ -n "$p" ] && [ -r "/proc/$p/stat" ] && [ "$(cut -d' ' -f3 "/proc/$p/stat")" != Z ] && return 0
  done
  return 1
}
# Waits up to `limit` seconds until none of the pids is alive.
gone_within() {
  local limit="$1" i
  shift
  for i in $(seq 1 $((limit * 10))); do
    alive "$@" || return 0
    sleep 0.1
  done
  return 1
}

# The session's own folders, not the caller's; the caller's HOME stays
# untouched even by a keyring daemon the bus starts for the program.
caller_home="$out/caller-home"
mkdir -p "$caller_home"
HOME="$caller_home" XDG_CACHE_HOME="" XDG_RUNTIME_DIR="" "$here/gui-session.sh" bash -c '
  for v in HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR TMPDIR; do
    echo "$v=${!v}"
  done > "$1/folders"
  echo "$DBUS_SESSION_BUS_ADDRESS" > "$1/bus"
  [ -d "$HOME" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -d "$TMPDIR" ] && touch "$TMPDIR/left-behind" || exit 5
  # Wake the keyring daemon through the bus, as the credential store does.
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.DBus.Peer.Ping >/dev/null || exit 6
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "{print \$2}" > "$1/keyring"
  ' session "$out"
check "the keyring session ran" '[ $? -eq 0 ] && [ -s "$out/keyring" ]'
session_root="$(sed -n 's/^HOME=\(.*\)\/home$/\1/p' "$out/folders")"
check "HOME, XDG folders and TMPDIR lie in the session's folder" \
  '[ -n "$session_root" ] && [ "$(grep -c "=$session_root/" "$out/folders")" -eq 7 ]'
check "the bus listens in the session's folder" '[ -n "$session_root" ] && [[ "$(cat "$out/bus")" == "unix:path=$session_root/"* ]]'
check "the session's folder is gone" '[ -n "$session_root" ] && [ ! -e "$session_root" ]'
check "the keyring daemon the bus started is gone" 'gone_within 5 "$(cat "$out/keyring")"'
check "nothing was written into the caller's HOME" '[ -z "$(ls -A "$caller_home")" ]'
rm -f "$out/keyring" "$out/folders" "$out/bus"

# The keyring session's bus, too, lies in its folder, and goes with it.
"$here/keyring-session.sh" bash -c 'echo "$TALMIRA_TEST_SESSION $DBUS_SESSION_BUS_ADDRESS" > "$1/keyring-bus"' session "$out"
read -r keyring_dir keyring_bus < "$out/keyring-bus" || true
check "the keyring session's bus listens in its folder" '[ -n "$keyring_dir" ] && [[ "$keyring_bus" == "unix:path=$keyring_dir/"* ]]'
check "the keyring session's folder is gone" '[ -n "$keyring_dir" ] && [ ! -e "$keyring_dir" ]'
rm -f "$out/keyring-bus"

# A daemon that leaves its parent's session and keeps the output open ends
# with the session, so whoever reads that output is not kept waiting.
start=$SECONDS
"$here/gui-session.sh" bash -c 'setsid sleep 600 & echo $! > "$1/daemon"' session "$out" | cat
check "a detached daemon does not hold the session's output" '[ $((SECONDS - start)) -lt 60 ]'
check "a detached daemon ends with the session" '[ -s "$out/daemon" ] && gone_within 5 "$(cat "$out/daemon")"'
rm -f "$out/daemon"

# Killed outright (as a test runner does at its time limit), the session
# still ends everything it started and removes its folder.
"$here/gui-session.sh" bash -c '
  setsid sleep 600 </dev/null >/dev/null 2>&1 &
  echo "$! $$ ${DISPLAY#:} $TALMIRA_TEST_SESSION" > "$1/killed"
  sleep 600' session "$out" >/dev/null 2>&1 &
victim=$!
for _ in $(seq 1 600); do [ -s "$out/killed" ] && break; sleep 0.05; done
read -r daemon_pid command_pid killed_display killed_dir < "$out/killed" || true
kill -KILL "$victim"
wait "$victim" 2>/dev/null
check "a killed session's processes end" 'gone_within 10 "$daemon_pid" "$command_pid"'
check "a killed session's display server ends" \
  'for _ in $(seq 1 100); do [ -e "/tmp/.X$killed_display-lock" ] || break; sleep 0.1; done; [ ! -e "/tmp/.X$killed_display-lock" ]'
check "a killed session's folder goes" \
  'for _ in $(seq 1 100); do [ -e "$killed_dir" ] || break; sleep 0.1; done; [ -n "$killed_dir" ] && [ ! -e "$killed_dir" ]'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
