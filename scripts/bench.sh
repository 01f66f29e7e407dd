#!/usr/bin/env bash
# Runs every benchmark under bench/ and prints its figures; not part of CI's pass/fail.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && { echo "== $(basename "$b")"; "$b"; }
done
for s in bench/*.sh; do
  echo "== $s"; bash "$s" "$build"
done
