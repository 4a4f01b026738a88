#!/usr/bin/env bash
# Installs what is missing, builds the front end and a release build, and
# starts the program (under a virtual display when there is none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/install-deps.sh
# The Node that install-deps.sh put into the project, when the system has none
# new enough.
source scripts/node-env.sh

if [ -f ui/package.json ]; then
  (cd ui && npm run --silent build)
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMIRA_TESTS=OFF -DTALMIRA_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target talmira

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/release/talmira
fi
exec build/release/talmira
