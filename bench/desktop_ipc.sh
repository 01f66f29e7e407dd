#!/usr/bin/env bash
# The desktop's loopback backend in Chromium against aiohttp: IPC round trips and the script asset.
set -euo pipefail
build=${1:-build}
[ -x "$build/desktop/Velmora" ] || { echo "no $build/desktop/Velmora: skipped"; exit 0; }
node "$(dirname "$0")/desktop_ipc.mjs" "$build"
