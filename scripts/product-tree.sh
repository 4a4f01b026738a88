#!/usr/bin/env bash
# Sets up and builds build/product: the native tree built as the program
# people run is (./run.sh): GCC, no sanitizers, the release build's
# optimisation (-O3, NDEBUG), with line tables (-g1) so that a crash's
# backtrace names file and line; debug information changes no code.
# ./test.sh runs every native test in it as well as in the sanitizer tree
# (why: test.sh). scripts/heavy-tests.sh --product runs the heavy entries
# in it.
#   scripts/product-tree.sh [target...]      (every target by default)
# Expects the page built (dist/) and the packages in.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A tree configured earlier with another compiler or build type is
# configured anew.
if [ -f build/product/CMakeCache.txt ] && { ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' build/product/CMakeCache.txt ||
  ! grep -q '^CMAKE_CXX_COMPILER:.*=.*g++$' build/product/CMakeCache.txt; }; then
  rm -rf build/product/CMakeCache.txt build/product/CMakeFiles
fi
cmake -S . -B build/product -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g1" "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g1" \
  -DTALMIRA_SANITIZE=OFF -DTALMIRA_FUZZ=OFF -DTALMIRA_BENCH=OFF -DTALMIRA_TEST_SUFFIX=.product \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/product -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
