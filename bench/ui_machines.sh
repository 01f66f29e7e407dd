#!/usr/bin/env bash
# The Machines page in Chromium: a "code-view" event with 500 machines in 20 teams until the page shows it,
# against a plain DOM rebuild of the same rows in the same page.
set -euo pipefail
build=${1:-build}
[ -x "$build/desktop/Velmora" ] || { echo "no $build/desktop/Velmora: skipped"; exit 0; }
node "$(dirname "$0")/ui_machines.mjs" "$build"
