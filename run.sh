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
  # The one line that tells where the program went: without it a finished
  # build followed by silence looks like a hang.
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c \
    'echo "run.sh: no display here, so the program started under the virtual display $DISPLAY (Xvfb): no window will show on this screen; stop it with Ctrl+C or kill $$"
     exec "$0"' build/release/talmira
fi
exec build/release/talmira
