#!/usr/bin/env bash
# The "Launch Velmora at login" toggle of the placed bundle, through the page's IPC (bench/login_item.py).
#   bench/login_item.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
[ -x "$build/desktop/Velmora" ] || { echo "no $build/desktop/Velmora: skipped"; exit 0; }
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/login_item.py "${LOGIN_ITEM_TOGGLES:-20}"
