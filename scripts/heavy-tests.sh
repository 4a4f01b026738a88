#!/usr/bin/env bash
# The tests too heavy for ./test.sh: the ctest entries labelled `heavy` (the
# forms of a test where only size shows the fault, such as the 60 MiB late
# answer through the real window). They run in the tree ./test.sh builds
# with the sanitizers, build/test, which is set up and built here first;
# with --product (or --bridge, its older name), the heavy entries run in the
# tree built as the program is instead (build/product,
# scripts/product-tree.sh), where WebKit's own allocator is on and a fault
# in what the core hands it shows.
#   scripts/heavy-tests.sh [--product] [ctest arguments...]     e.g. scripts/heavy-tests.sh -R late_reply
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tree=build/test
if [ "${1:-}" = "--product" ] || [ "${1:-}" = "--bridge" ]; then
  shift
  tree=build/product
fi
if [ ! -d dist ]; then
  bash scripts/install-deps.sh
  source scripts/node-env.sh
  bash scripts/build-page.sh
fi
if [ "$tree" = build/product ]; then
  bash scripts/product-tree.sh
  exec ctest --test-dir build/product --output-on-failure -L heavy "$@"
fi

bash scripts/sanitizer-tree.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/test --output-on-failure -L heavy "$@"
