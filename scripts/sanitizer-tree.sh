#!/usr/bin/env bash
# Sets up and builds build/test: the clang tree with AddressSanitizer and
# UndefinedBehaviorSanitizer on, in which ./test.sh runs every native test,
# and, with the fuzzer's coverage in the library, the fuzz targets too.
# Line tables only (-g1): the sanitizers' reports still name file and line
# and the inlined frames, and the build is markedly shorter than with full
# debug information.
#   scripts/sanitizer-tree.sh [target...]      (every target by default)
# Expects the page built (dist/) and the packages in.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A tree configured earlier with another compiler is configured anew.
if [ -f build/test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*=.*clang++$' build/test/CMakeCache.txt; then
  rm -rf build/test/CMakeCache.txt build/test/CMakeFiles
fi
# The benchmarks are left to a release tree of their own (README): nothing
# here would run them.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DTALMIRA_SANITIZE=ON -DTALMIRA_FUZZ=ON -DTALMIRA_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/test -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
