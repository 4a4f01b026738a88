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
  local status="${1:-$?}" i total=0
  if [ "$status" -ne 0 ]; then stage "" && stage_names[-1]+=" (failed)"; else stage ""; fi
  echo "test.sh: stage times"
  for i in "${!stage_names[@]}"; do
    printf '  %-21s %3d:%02d\n' "${stage_names[$i]}" $((stage_times[i] / 60)) $((stage_times[i] % 60))
    total=$((total + stage_times[i]))
  done
  printf '  %-21s %3d:%02d\n' total $((total / 60)) $((total % 60))
}
# Every test's temporary folders go under one folder of this run, removed
# at the end however the run ends: a test that ctest kills at its time-out
# cannot remove its own.
tmp_root="$(mktemp -d "${TMPDIR:-/tmp}/talmira-run.XXXXXX")"
export TMPDIR="$tmp_root"
on_exit() {
  local status=$?
  rm -rf "$tmp_root"
  print_stage_times "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage install

bash scripts/install-deps.sh
# The Node that install-deps.sh put into the project, when the system has none
# new enough.
source scripts/node-env.sh

# Includes between the source folders go one way only.
bash scripts/check-layers.sh

jobs="$(nproc)"

stage page
# Front end: type check, unit tests (scripts/page-tests.sh: a worker Vitest
# could not start in time fails no test), then the build that the native side embeds
# (dist/ is touched only where the page changed).
if [ -f ui/package.json ]; then
  (cd ui && npm run --silent typecheck && npm run --silent lint)
  bash scripts/page-tests.sh
  bash scripts/build-page.sh
fi

stage "native build"
# Native: one clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# on, used for every native test and, with the fuzzer's coverage in the
# library, for the fuzz targets too (scripts/sanitizer-tree.sh).
bash scripts/sanitizer-tree.sh

stage fuzz
# The fuzz targets of the doors where outside bytes come in, a few seconds
# each from their seed corpus, from the tree above (scripts/fuzz.sh alone
# runs them as long as asked, from an optimised tree of its own).
FUZZ_TREE=build/test bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

stage "product build"
# A second native tree, built as the program people run is: GCC, no
# sanitizers, the release build's optimisation (scripts/product-tree.sh).
# Every native test runs in it too, because some faults show only there:
# a value one compiler moves out of a function where the other builds it
# in place (so a reader of the moved-from object crashes in GCC's build
# only), and WebKit's own allocator, which turns itself off in a process
# with AddressSanitizer and uses the system's, so the tree above cannot see
# a fault in what the core hands WebKit (a script value made in the wrong
# context, a double free, a value never let go).
bash scripts/product-tree.sh

stage "native tests"
# Both trees' tests in one ctest run, so that one scheduler shares the
# machine between them: the window tests' claims on processors and their
# turns with each other hold across both trees. The tests labelled `heavy`
# are left to scripts/heavy-tests.sh; those labelled `unsanitized` exist in
# the product tree only.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build/all
{
  echo "# Written by test.sh: the entries of both native trees in one ctest run."
  printf 'subdirs("%s" "%s")\n' "$PWD/build/test" "$PWD/build/product"
} >build/all/CTestTestfile.cmake
sanitized_entries="$(ctest --test-dir build/test -N | sed -n 's/^Total Tests: //p')"
echo "test.sh: entries 1 to $sanitized_entries are the sanitizer tree's (label sanitized), the rest the product tree's (label product)"
ctest --test-dir build/all --output-on-failure -j "$jobs" -LE heavy
