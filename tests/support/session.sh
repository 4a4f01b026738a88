# Sourced by tests/gui-session.sh and tests/keyring-session.sh: a folder of
# the session's own and an end for every process the session starts.
#
# session_begin creates the folder ($session_dir) with a HOME, XDG folders
# and a TMPDIR inside it, and sets session_env to the variables the
# session's command runs with. Among them is TALMIRA_TEST_SESSION, unique
# to the session: it is passed on to whatever the command starts, also to
# what the session bus starts for it and to daemons that detach from their
# parent, so session_end finds every one of them by it and ends them
# (TERM, then KILL), then removes the folder. A guard process of its own,
# detached, does the same should the script itself be killed first.
#
# session_bus_args sets session_bus to dbus-run-session's arguments for a
# bus that listens in the session's folder, so that its socket goes with
# the folder whatever way the bus ends (the stock session bus makes one in
# /tmp, which a daemon that is killed leaves behind).

session_begin() {
  session_dir="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  mkdir -p "$session_dir/home" "$session_dir/home/data" "$session_dir/home/config" "$session_dir/home/cache" \
    "$session_dir/home/state" "$session_dir/runtime" "$session_dir/tmp"
  chmod 700 "$session_dir/runtime"
  session_env=(
    "TALMIRA_TEST_SESSION=$session_dir"
    "HOME=$session_dir/home"
    "XDG_DATA_HOME=$session_dir/home/data"
    "XDG_CONFIG_HOME=$session_dir/home/config"
    "XDG_CACHE_HOME=$session_dir/home/cache"
    "XDG_STATE_HOME=$session_dir/home/state"
    "XDG_RUNTIME_DIR=$session_dir/runtime"
    "TMPDIR=$session_dir/tmp"
  )
  session_guard "$$" &
}

session_bus_args() {
  local dir="$session_dir/runtime"
  session_bus=()
  # A socket's path holds at most 107 bytes ("/dbus-" and ten characters
  # come after the folder), and an address takes only these characters
  # unescaped; anywhere else the stock bus is the fallback.
  if [ "${#dir}" -gt 90 ] || [[ ! "$dir" =~ ^[-A-Za-z0-9_/.]+$ ]]; then
    return 0
  fi
  cat >"$session_dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  session_bus=("--config-file=$session_dir/bus.conf")
}

# The processes that carry this session's mark.
session_pids() {
  local f pid
  for f in $(grep -lzxF "TALMIRA_TEST_SESSION=$session_dir" /proc/[0-9]*/environ 2>/dev/null); do
    pid="${f#/proc/}"
    echo "${pid%/environ}"
  done
}

# Ends every process of the session: TERM, up to five seconds to go, then KILL.
session_kill() {
  local pids i
  pids="$(session_pids)"
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for i in $(seq 1 50); do
    pids="$(session_pids)"
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

session_end() {
  [ -n "${session_dir:-}" ] || return 0
  session_kill
  rm -rf "$session_dir"
}

# Waits, detached from the script (so a kill of the script's process tree
# does not reach it, and without the script's output open), for the script
# to go, then ends the session's processes and removes its folder.
session_guard() {
  local owner="$1"
  (
    trap '' HUP INT TERM
    while kill -0 "$owner" 2>/dev/null; do sleep 0.5; done
    session_end
  ) </dev/null >/dev/null 2>&1 &
  disown 2>/dev/null || true
}
