#!/usr/bin/env bash
# The gateway's page proxy and the full road A→B against nginx, with wrk (bench/gateway.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/gateway.py
