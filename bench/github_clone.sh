#!/usr/bin/env bash
# git clone of ~50 MB of history through the GitHub broker against the same clone straight from the fake cloud
# (bench/github_clone.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/github_clone.py "${BENCH_MB:-50}" "${BENCH_ROUNDS:-5}"
