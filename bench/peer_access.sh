#!/usr/bin/env bash
# `ssh b.vel true` and scp of 256 MiB each way through the generated configuration and `vel proxy`, against
# OpenSSH's sshd on 127.0.0.1 with the same client and cipher (bench/peer_access.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/peer_access.py "${BENCH_TRIPS:-20}" "${BENCH_COPIES:-3}"
