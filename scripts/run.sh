#!/usr/bin/env bash
# The demo: grows with the system. See README.
set -euo pipefail
echo "velmora: nothing to run yet" >&2
