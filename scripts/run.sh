#!/usr/bin/env bash
# The demo (`make run`), or with --app the same set-up left running for a person (`make app`): see
# scripts/demo.py. It grows with the system.
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/cmd/vel/vel" ] || { echo "run.sh: $build/cmd/vel/vel is not built (make demo)" >&2; exit 1; }
shift || true
exec /usr/bin/python3 "$(dirname "$0")/demo.py" "$build" "$@"
