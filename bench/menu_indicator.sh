#!/usr/bin/env bash
# The status menu as an Ayatana indicator: the time from a change of state (one of N machines goes offline or
# back online) until the new dbusmenu layout is seen on the session bus, for the application's backend (the
# model drawn in place) against the same menu rebuilt by Debian's python3-gi with AyatanaAppIndicator3.
# Goal: faster than the reference. Runs under xvfb-run and dbus-run-session with a stand-in watcher.
#   bench/menu_indicator.sh BUILD_DIR
# Settings (environment): MENU_BENCH_MACHINES (300), MENU_BENCH_ROUNDS (20).
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/menu-indicator-bench"
[ -x "$tool" ] || { echo "menu indicator bench: $tool not built" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
n=${MENU_BENCH_MACHINES:-300}
rounds=${MENU_BENCH_ROUNDS:-20}
work=$(mktemp -d /tmp/vmenubench.XXXXXX)
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT
NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- /usr/bin/python3 "$here/menu_indicator.py" "$n" "$rounds" \
  "velmora=$tool $n $work/icons" "python-gi=/usr/bin/python3 $here/menu_indicator_ref.py $n"
