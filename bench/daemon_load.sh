#!/usr/bin/env bash
# B's vel daemon under load through the whole SSH path: its memory and threads (bench/daemon_load.py).
#   bench/daemon_load.sh BUILD_DIR
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/daemon_load.py" "$(realpath "${1:-build}")" "${BENCH_SETTLE:-30}"
