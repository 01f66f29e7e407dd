#!/usr/bin/env bash
# The full road (A's gateway -> mesh -> B's SSH service -> B's loopback page) against OpenSSH's local forward
# (`ssh -N -L` to sshd, same nginx behind both, same wrk), 1 KiB and 1 MiB at 16 connections, with nginx as
# reverse proxy for scale and each target's CPU per request (bench/gateway.py); then `ssh b.vel` against sshd,
# up, down and round trip (bench/ssh_path.py).
#   bench/road.sh [BUILD_DIR]
# BENCH_CPUS (a taskset list such as 3-5) pins everything the benchmark starts, both sides alike, to those CPUs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
export VEL_BUILD=$build VEL_SOURCE=$(pwd)
pin=()
if [[ -n ${BENCH_CPUS:-} ]]; then pin=(taskset -c "$BENCH_CPUS"); fi
GATEWAY_BENCH_TARGETS=${GATEWAY_BENCH_TARGETS:-nginx-proxy,full-road,ssh-L} \
  GATEWAY_BENCH_CONNS=${GATEWAY_BENCH_CONNS:-16} "${pin[@]}" /usr/bin/python3 bench/gateway.py
"${pin[@]}" /usr/bin/python3 bench/ssh_path.py "$build"
