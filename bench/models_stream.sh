#!/usr/bin/env bash
# Streamed completions of 256 chunks: straight to a fake model server, through the gateway's models API to a
# model on this computer, and through the gateway and a peer's models channel (bench/models_stream.py).
set -euo pipefail
build=${1:-build}
VEL_BUILD=$(cd "$build" && pwd) VEL_SOURCE=$(pwd) /usr/bin/python3 bench/models_stream.py "${BENCH_STREAMS:-20}"
