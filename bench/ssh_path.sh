#!/usr/bin/env bash
# The whole SSH path (ssh -> dial -> loopmesh -> vel -> core) against sshd: see bench/ssh_path.py.
#   bench/ssh_path.sh BUILD_DIR
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/ssh_path.py" "$(realpath "${1:-build}")"
