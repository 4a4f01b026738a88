#!/usr/bin/env bash
# Builds the fuzz targets (clang, in build/fuzz or the tree FUZZ_TREE names)
# and runs each of them.
#   scripts/fuzz.sh [seconds per target] [target...]
# Targets: engine_lines strict_json path_key service_replies base64 (all five
# by default).
# Each starts from its seed corpus in fuzz/corpus/<target>; what it finds
# new is kept in build/fuzz/corpus/<target> for the next run, and a failing
# input is written to build/fuzz/artifacts/. Exits non-zero on the first
# target that fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(engine_lines strict_json path_key service_replies base64)
fi

jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
# FUZZ_TREE names a clang tree configured with -DTALMIRA_FUZZ=ON already
# (./test.sh uses its sanitizer tree: a Debug build, so fewer runs per
# second); without it an optimised tree of its own is made in build/fuzz.
tree="${FUZZ_TREE:-build/fuzz}"
if [ -z "${FUZZ_TREE:-}" ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTALMIRA_FUZZ=ON -DTALMIRA_TESTS=OFF -DTALMIRA_BENCH=OFF >/dev/null
fi
cmake --build "$tree" -j "$jobs" --target fuzz_all

mkdir -p build/fuzz/artifacts
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$tree/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=0 \
    -artifact_prefix="build/fuzz/artifacts/$t-" "$corpus" "fuzz/corpus/$t" 2> "build/fuzz/$t.log" || {
    echo "fuzz: $t failed; see build/fuzz/$t.log" >&2
    tail -n 40 "build/fuzz/$t.log" >&2
    exit 1
  }
  grep -E "^(#[0-9]+ *DONE|Done [0-9]+ runs)" "build/fuzz/$t.log" | tail -n 1 || true
done
echo "fuzz: every target ran clean (${targets[*]})"
