#!/usr/bin/env bash
# A ~50 MB team push through the GitHub broker (held on disk, then sent) against the same push straight to the
# fake cloud (bench/github_push.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/github_push.py "${BENCH_MB:-50}" "${BENCH_ROUNDS:-5}"
