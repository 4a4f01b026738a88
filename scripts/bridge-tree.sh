#!/usr/bin/env bash
# Sets up and builds build/bridge: the native tree without sanitizers in
# which ./test.sh runs the page bridge's window tests (ctest -L bridge) and
# scripts/heavy-tests.sh --bridge the heavy ones. Only the programs those
# tests need are built (those of tests/app), unoptimised and with line
# tables only, which keeps the build short: WebKit's allocator, whose
# checks these tests are for, is the same whatever our code's flags.
# Expects the page built (dist/) and the packages in.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A tree configured earlier with another compiler or build type is
# configured anew.
if [ -f build/bridge/CMakeCache.txt ] && ! grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$' build/bridge/CMakeCache.txt; then
  rm -rf build/bridge/CMakeCache.txt build/bridge/CMakeFiles
fi
cmake -S . -B build/bridge -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DTALMIRA_SANITIZE=OFF -DTALMIRA_FUZZ=OFF -DTALMIRA_BENCH=OFF >/dev/null
cmake --build build/bridge -j "$(nproc)" --target talmira_app_tests fake-engine
