#!/usr/bin/env bash
# The main window's first paint on the webkit backend under Xvfb: for each start, when the window is first
# mapped and when the page's content first shows on the screen; the time between is a blank window.
#   bench/window_first_paint.sh BUILD_DIR
# Settings (environment): FIRST_PAINT_ROUNDS (10).
set -euo pipefail
build=$(realpath "${1:-build}")
exe="$build/desktop/Velmora"
[ -x "$exe" ] || { echo "first paint bench: $exe not built" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24 -br -nolisten tcp" \
  /usr/bin/python3 "$here/window_first_paint.py" "$exe" "${FIRST_PAINT_ROUNDS:-10}"
