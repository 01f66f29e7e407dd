#!/usr/bin/env bash
# Memory and CPU per session of B's vel daemon under leases of 1, 100 and 1,000 hosts (bench/lease_sessions.py).
#   bench/lease_sessions.sh BUILD_DIR [ROUNDS]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/lease_sessions.py" "$(realpath "${1:-build}")" "${2:-3}"
