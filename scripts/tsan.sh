#!/usr/bin/env bash
# ThreadSanitizer run: builds a tree of its own (build/tsan, TALMIRA_TSAN=ON)
# and runs every native test in it under ctest. Not part of ./test.sh: the
# instrumented build and run take a while.
#
#   scripts/tsan.sh [ctest arguments...]     e.g. scripts/tsan.sh -R engine_
#
# Without arguments the tests labelled `heavy` (and `unsanitized`, for the
# tree without sanitizers) are left out, as in ./test.sh
# (under ThreadSanitizer they would take hours); with arguments ctest gets
# just those.
#
# A race and a failing test are told apart: ThreadSanitizer ends a process
# that reported something with exit code 66, which the tsan build's ctest
# counts as "skipped", not "failed"; every report is also written to a file
# of its own under build/tsan/tsan-reports (one per process, children such
# as the application under the end-to-end tests included).
#
# Exit status: 0 clean; 1 a test failed on its own; 2 ThreadSanitizer
# reported a race (or another error); 3 both.
#
# Library internals that run uninstrumented (GLib/GIO, WebKit/JSC,
# fontconfig, OpenSSL) are suppressed by scripts/tsan.supp.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
build="$root/build/tsan"
reports="$build/tsan-reports"
jobs="${TSAN_JOBS:-4}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMIRA_TSAN=ON -DTALMIRA_BENCH=OFF \
  >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || exit 1

rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="exitcode=66 halt_on_error=0 ignore_noninstrumented_modules=1 second_deadlock_stack=1 history_size=4 \
suppressions=$root/scripts/tsan.supp log_path=$reports/tsan log_exe_name=1 ${TSAN_EXTRA_OPTIONS:-}"

ctest_log="$build/tsan-ctest.log"
if [ "$#" -eq 0 ]; then set -- -LE 'heavy|unsanitized'; fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$ctest_log"
ctest_status="${PIPESTATUS[0]}"

# A test that both failed and raced ends with 66 too: its own verdict is in
# its output.
failed=0
if [ "$ctest_status" -ne 0 ] || grep -q "^\[  FAILED  \]" "$build/Testing/Temporary/LastTest.log" 2>/dev/null; then
  failed=1
fi

# Only files with a report count: with print_suppressions=1 (through
# TSAN_EXTRA_OPTIONS) the processes also log what was suppressed.
raced=0
mapfile -t report_files < <(grep -l -E "^(WARNING|ERROR|FATAL): ThreadSanitizer" "$reports"/tsan.* 2>/dev/null)
if [ "${#report_files[@]}" -gt 0 ]; then
  raced=1
  echo
  echo "ThreadSanitizer reports from ${#report_files[@]} process(es), in $reports:"
  for f in "${report_files[@]}"; do
    echo "  $(basename "$f"):"
    grep -h -E "^SUMMARY: ThreadSanitizer|^(ERROR|FATAL): ThreadSanitizer" "$f" | sort | uniq -c | sed 's/^/    /'
  done
fi

echo
if [ "$failed" -eq 1 ]; then echo "tsan: test failed (see above)"; fi
if [ "$raced" -eq 1 ]; then echo "tsan: race reported by ThreadSanitizer"; fi
if [ "$failed" -eq 0 ] && [ "$raced" -eq 0 ]; then echo "tsan: every test passed, no race reported"; fi
exit $((failed + 2 * raced))
