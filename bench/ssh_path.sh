#!/usr/bin/env bash
# The whole SSH path (ssh -> dial -> loopmesh -> vel -> core) against sshd: see bench/ssh_path.py.
#   bench/ssh_path.sh BUILD_DIR
# BENCH_CPUS (a taskset list such as 3-5) pins everything the benchmark starts, both sides alike, to those CPUs.
set -euo pipefail
pin=()
if [[ -n ${BENCH_CPUS:-} ]]; then pin=(taskset -c "$BENCH_CPUS"); fi
exec "${pin[@]}" /usr/bin/python3 "$(dirname "$0")/ssh_path.py" "$(realpath "${1:-build}")"
