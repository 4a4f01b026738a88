#!/usr/bin/env bash
# Builds the front end into dist/, which the native build packs into the
# program. The page is built into a folder of its own first and only the
# files whose bytes differ are copied over, so that an unchanged page leaves
# dist/ untouched and the packed assets, and what links them, are not rebuilt.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mkdir -p build
staged="$(mktemp -d build/page.XXXXXX)"
trap 'rm -rf "$staged"' EXIT
(cd ui && npm run --silent build -- --outDir "../$staged" --emptyOutDir)

mkdir -p dist
# New and changed files, each put in place through a rename.
while IFS= read -r -d '' f; do
  if ! cmp -s "$staged/$f" "dist/$f"; then
    mkdir -p "$(dirname "dist/$f")"
    cp "$staged/$f" "dist/$f.new"
    mv -f "dist/$f.new" "dist/$f"
  fi
done < <(cd "$staged" && find . -type f -print0)
# Files the page no longer has.
while IFS= read -r -d '' f; do
  [ -f "$staged/$f" ] || rm -f "dist/$f"
done < <(cd dist && find . -type f -print0)
find dist -mindepth 1 -type d -empty -delete
