#!/usr/bin/env bash
# tests/gui-session.sh: sessions started side by side each get a display of
# their own that accepts clients, and a bus of their own; nothing is left
# behind. Prints "N passed, M failed".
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
