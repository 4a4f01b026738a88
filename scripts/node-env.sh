# Sourced by run.sh, test.sh and install-deps.sh: puts the project's own
# Node (installed by install-deps.sh into .tools/node when the system's Node
# is missing or older than ui/package.json asks) first on PATH, and keeps
# npm from checking the registry for a newer npm of its own: the project
# pins the npm it uses, so "new major version available" is only noise.
export npm_config_update_notifier=false
_talmira_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Vite, ESLint and Rolldown turn on Node's compile cache (Node 22), which
# by default is a folder of the whole machine in /tmp that outlives the run
# and that the first user to make it keeps to themselves: it goes into the
# project's build folder instead.
export NODE_COMPILE_CACHE="${NODE_COMPILE_CACHE:-$_talmira_root/build/node-compile-cache}"
_talmira_bin="$_talmira_root/.tools/node/bin"
if [ -x "$_talmira_bin/node" ]; then
  _talmira_path=":$PATH:"
  _talmira_path="${_talmira_path//:$_talmira_bin:/:}"
  _talmira_path="${_talmira_path#:}"
  export PATH="$_talmira_bin:${_talmira_path%:}"
  unset _talmira_path
fi
unset _talmira_bin _talmira_root
