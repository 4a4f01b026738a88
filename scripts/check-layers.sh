#!/usr/bin/env bash
# Checks that includes between the source folders go one way only:
#   base < runtime < platform < core < service < engine < app (and main.cpp)
# A file may include headers of its own folder and of folders below it.
# Prints every include that goes upward and exits non-zero when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../src"

rank() {
  case "$1" in
    base) echo 0 ;; runtime) echo 1 ;; platform) echo 2 ;; core) echo 3 ;;
    service) echo 4 ;; engine) echo 5 ;; app) echo 6 ;; *) echo "" ;;
  esac
}

bad=0
while IFS= read -r file; do
  top="${file%%/*}"
  [ "$top" = "$file" ] && top=app   # files at the top (main.cpp) may include anything
  own="$(rank "$top")"
  [ -n "$own" ] || continue
  while IFS= read -r inc; do
    target="$(rank "${inc%%/*}")"
    [ -n "$target" ] || continue
    if [ "$target" -gt "$own" ]; then
      echo "check-layers: src/$file includes \"$inc\", a folder above its own" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then exit 1; fi
echo "check-layers: includes go one way"
