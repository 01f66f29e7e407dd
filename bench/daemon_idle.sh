#!/usr/bin/env bash
# An idle daemon's resident memory and wake-ups per minute, and its memory with the activity log recording
# (bench/daemon_idle.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/daemon_idle.py "${BENCH_SECONDS:-60}"
