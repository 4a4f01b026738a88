#!/usr/bin/env bash
# Installs what is missing, builds the front end and a release build, and
# starts the program (under a virtual display when there is none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/install-deps.sh
# The Node that install-deps.sh put into the project, when the system has none
# new enough.
source scripts/node-env.sh

# The page the program embeds (dist/ is touched only where it changed).
if [ -f ui/package.json ]; then
  bash scripts/build-page.sh
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMIRA_TESTS=OFF -DTALMIRA_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target talmira

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual display of our own (Xvfb picks a free number and tells it on
  # a pipe), reached only with a cookie from a private folder. The script
  # stays to take it all down again however the program ends: Ctrl+C, a
  # kill of this script or the program's own exit leave no Xvfb and no
  # folder behind.
  xdir="$(mktemp -d "${TMPDIR:-/tmp}/talmira-display.XXXXXX")"
  xvfb_pid=""
  app_pid=""
  finish() {
    trap - INT TERM HUP
    if [ -n "$app_pid" ]; then
      kill -TERM "$app_pid" 2>/dev/null || true
      wait "$app_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
      kill -TERM "$xvfb_pid" 2>/dev/null || true
      wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$xdir"
  }
  trap finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  export XAUTHORITY="$xdir/Xauthority"
  # The server takes every cookie of its file, whatever display it names;
  # the entry for the real number follows once the number is known.
  cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  touch "$XAUTHORITY"
  xauth -q add :0 . "$cookie"
  mkfifo "$xdir/display"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1920x1080x24 3>"$xdir/display" \
    >"$xdir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  number=""
  read -r number <"$xdir/display" || true
  if [ -z "$number" ]; then
    echo "run.sh: the virtual display (Xvfb) did not start:" >&2
    cat "$xdir/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  xauth -q add "$DISPLAY" . "$cookie"
  # The one line that tells where the program went: without it a finished
  # build followed by silence looks like a hang.
  echo "run.sh: no display here, so the program started under the virtual display $DISPLAY (Xvfb): no window will show on this screen; stop it with Ctrl+C or kill $$"
  build/release/talmira &
  app_pid=$!
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  exit "$status"
fi
exec build/release/talmira
