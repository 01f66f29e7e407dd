#!/usr/bin/env bash
# The desktop application beside the real daemon: idle CPU and wake-ups with `main` hidden, and a 32-folder
# check from Chromium against the direct daemon.sock exchange (bench/app_shell.py).
set -euo pipefail
build=${1:-build}
[ -x "$build/desktop/Velmora" ] || { echo "no $build/desktop/Velmora: skipped"; exit 0; }
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/app_shell.py "${BENCH_SECONDS:-60}"
