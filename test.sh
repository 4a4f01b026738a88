#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

bash scripts/install-deps.sh
# The Node that install-deps.sh put into the project, when the system has none
# new enough.
source scripts/node-env.sh

# Includes between the source folders go one way only.
bash scripts/check-layers.sh

jobs="$(nproc)"

# Front end: type check, unit tests, then the build that the native side embeds.
if [ -f ui/package.json ]; then
  (cd ui && npm run --silent typecheck && npm run --silent lint && npm test && npm run --silent build)
fi

# Native: one build with AddressSanitizer and UndefinedBehaviorSanitizer on,
# used for every native test.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALMIRA_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"

# The fuzz targets of the doors where outside bytes come in, a few seconds
# each from their seed corpus (clang, a build tree of their own;
# scripts/fuzz.sh runs them as long as asked).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/test --output-on-failure -j "$jobs"
