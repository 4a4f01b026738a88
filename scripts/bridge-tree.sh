#!/usr/bin/env bash
# The programs of the page bridge's window tests (tests/app) in the tree
# without sanitizers, build/product (scripts/product-tree.sh), e.g. before
# `ctest --test-dir build/product -L bridge`.
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/product-tree.sh" talmira_app_tests fake-engine
