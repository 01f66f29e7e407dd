#!/usr/bin/env bash
# Checks that every C++ source under version control is laid out by the repository's .clang-format.
# usage: scripts/format-check.sh [SOURCE_DIR]   (prints the files that differ; exit 1 when any does)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v clang-format >/dev/null || { echo "format-check: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "format-check: no sources found" >&2; exit 1; }
bad=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "format-check: ${#files[@]} files formatted"
exit $bad
