#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

# Each stage's time, printed at the end (also when a stage fails), so a slow
# stage shows at once.
stage_names=()
stage_times=()
stage_name=""
stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_times+=($((SECONDS - stage_start)))
  fi
  stage_name="$1"
  stage_start=$SECONDS
}
print_stage_times() {
  local status=$? i total=0
  if [ "$status" -ne 0 ]; then stage "" && stage_names[-1]+=" (failed)"; else stage ""; fi
  echo "test.sh: stage times"
  for i in "${!stage_names[@]}"; do
    printf '  %-21s %3d:%02d\n' "${stage_names[$i]}" $((stage_times[i] / 60)) $((stage_times[i] % 60))
    total=$((total + stage_times[i]))
  done
  printf '  %-21s %3d:%02d\n' total $((total / 60)) $((total % 60))
}
trap print_stage_times EXIT

stage install

bash scripts/install-deps.sh
# The Node that install-deps.sh put into the project, when the system has none
# new enough.
source scripts/node-env.sh

# Includes between the source folders go one way only.
bash scripts/check-layers.sh

jobs="$(nproc)"

stage page
# Front end: type check, unit tests, then the build that the native side embeds
# (dist/ is touched only where the page changed).
if [ -f ui/package.json ]; then
  (cd ui && npm run --silent typecheck && npm run --silent lint && npm test)
  bash scripts/build-page.sh
fi

stage "native build"
# Native: one clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# on, used for every native test and, with the fuzzer's coverage in the
# library, for the fuzz targets too.
# A tree configured earlier with another compiler is configured anew.
if [ -f build/test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*=.*clang++$' build/test/CMakeCache.txt; then
  rm -rf build/test/CMakeCache.txt build/test/CMakeFiles
fi
# The benchmarks are left to a release tree of their own (README): nothing
# here would run them.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALMIRA_SANITIZE=ON -DTALMIRA_FUZZ=ON -DTALMIRA_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/test -j "$jobs"

stage fuzz
# The fuzz targets of the doors where outside bytes come in, a few seconds
# each from their seed corpus, from the tree above (scripts/fuzz.sh alone
# runs them as long as asked, from an optimised tree of its own).
FUZZ_TREE=build/test bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

stage "native tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The tests labelled `heavy` are left to scripts/heavy-tests.sh, those
# labelled `unsanitized` to the tree below. The page's loops of quick
# commands run their full 40 s in that tree, where they can fail.
TALMIRA_LOOP_SECONDS=10 ctest --test-dir build/test --output-on-failure -j "$jobs" -LE 'heavy|unsanitized'

stage "bridge tree"
# A second native tree, without sanitizers, for the page bridge's window
# tests (label `bridge`). WebKit's own allocator turns itself off in a
# process with AddressSanitizer and uses the system's, so the tree above
# cannot see a fault in what the core hands WebKit (a script value made in
# the wrong context, a double free): such faults show only here. Only the
# programs these tests need are built (scripts/bridge-tree.sh).
bash scripts/bridge-tree.sh
ctest --test-dir build/bridge --output-on-failure -j "$jobs" -L bridge -LE heavy
