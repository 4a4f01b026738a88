#!/usr/bin/env bash
# The page's unit tests (Vitest), as ./test.sh runs them. On a busy machine
# Vitest's pool can fail to start a worker within its own fixed minute; the
# files that worker was to run then do not run at all and the run fails
# though no test did. Such a run is told apart from a real failure here:
# when no test and no file failed and every error is a worker that did not
# start, the files that did not run are run once more, and their result is
# the run's. Anything else fails as it stands.
#   scripts/page-tests.sh [vitest arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../ui"

out="$(mktemp -d "${TMPDIR:-/tmp}/talmira-page-tests.XXXXXX")"
trap 'rm -rf "$out"' EXIT

run() {
  local report="$1" status
  shift
  set +e
  npx vitest run --reporter=default --reporter=json --outputFile="$report" "$@" 2>&1 | tee "$out/log"
  status="${PIPESTATUS[0]}"
  set -e
  return "$status"
}

# Arguments narrow the run; the files to run again are known only for a
# whole one.
if [ "$#" -gt 0 ]; then exec npx vitest run "$@"; fi
if run "$out/first.json"; then exit 0; fi

# The files left to run again, one a line; nothing printed when the run
# failed for any other reason than workers that did not start.
node - "$out/first.json" "$out/log" >"$out/again" <<'JS'
const fs = require("fs");
const path = require("path");
const [report, log] = process.argv.slice(2);
let r;
try { r = JSON.parse(fs.readFileSync(report, "utf8")); } catch { process.exit(0); }
if (r.numFailedTests > 0 || r.numFailedTestSuites > 0) process.exit(0);
const text = fs.readFileSync(log, "utf8").replace(/\x1b\[[0-9;]*m/g, "");
const caught = /Vitest caught (\d+) unhandled errors? during the test run/.exec(text);
const poolErrors = (text.match(/^Error: \[vitest-pool\]: (Failed to start \S+ worker|Timeout starting \S+ runner)/gm) || []).length;
if (!caught || Number(caught[1]) !== poolErrors || poolErrors === 0) process.exit(0);
// Every test file (the config's include), less those the report has.
const ran = new Set(r.testResults.map((t) => path.resolve(t.name)));
const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
  const p = path.join(dir, e.name);
  return e.isDirectory() ? walk(p) : /\.test\.tsx?$/.test(e.name) ? [path.resolve(p)] : [];
});
const missing = walk("src").filter((f) => !ran.has(f));
for (const f of missing) console.log(path.relative(process.cwd(), f));
JS
if [ ! -s "$out/again" ]; then exit 1; fi
echo "page-tests: $(grep -c . "$out/again") test file(s) did not run because Vitest's workers did not start in time; running them once more"
mapfile -t again <"$out/again"
run "$out/second.json" "${again[@]}"
