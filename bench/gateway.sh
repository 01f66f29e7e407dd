#!/usr/bin/env bash
# The gateway's page proxy (and the full road A→B) against nginx as a reverse proxy, 1 KiB and 1 MiB at 16,
# 100 and 400 wrk connections, with CPU per request (bench/gateway.py; settings in its header).
#   bench/gateway.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
GATEWAY_BENCH_TARGETS=${GATEWAY_BENCH_TARGETS:-direct,nginx-proxy,page-proxy,full-road} \
  VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/gateway.py
