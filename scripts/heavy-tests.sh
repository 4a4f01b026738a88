#!/usr/bin/env bash
# The tests too heavy for ./test.sh: the ctest entries labelled `heavy` (the
# forms of a test where only size shows the fault, such as the 60 MiB late
# answer through the real window). They run in the tree ./test.sh builds,
# build/test, which is set up and built here first when it is missing; with
# --bridge, the page bridge's heavy entries run in the tree without
# sanitizers instead (build/bridge, scripts/bridge-tree.sh), where WebKit's
# own allocator is on and a fault in what the core hands it shows.
#   scripts/heavy-tests.sh [--bridge] [ctest arguments...]     e.g. scripts/heavy-tests.sh -R late_reply
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ "${1:-}" = "--bridge" ]; then
  shift
  if [ ! -d dist ]; then
    bash scripts/install-deps.sh
    source scripts/node-env.sh
    bash scripts/build-page.sh
  fi
  bash scripts/bridge-tree.sh
  exec ctest --test-dir build/bridge --output-on-failure -L bridge -L heavy "$@"
fi

jobs="$(nproc)"
if [ ! -f build/test/CMakeCache.txt ]; then
  bash scripts/install-deps.sh
  source scripts/node-env.sh
  if [ -f ui/package.json ]; then
    (cd ui && npm run --silent build)
  fi
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALMIRA_SANITIZE=ON -DTALMIRA_FUZZ=ON -DTALMIRA_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/test --output-on-failure -L heavy -LE unsanitized "$@"
