#!/usr/bin/env bash
# Checks that every C++ source under version control is laid out by the repository's .clang-format.
# usage: scripts/format-check.sh [SOURCE_DIR]   (prints the files that differ; exit 1 when any does)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v clang-format >/dev/null || { echo "format-check: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "format-check: no sources found" >&2; exit 1; }
# clang-format takes many files a run: batches of 64 on every core, its findings named by file.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 >/dev/null || true)
mapfile -t bad < <(printf '%s\n' "$report" | sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (error|warning):.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  exit 1
fi
# A clang-format that failed without naming a file (a missing file, a crash) fails the check as well.
if [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
