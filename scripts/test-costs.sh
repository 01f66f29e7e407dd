#!/bin/sh
# Writes testkit/costs.txt from a build directory's ctest timings: every entry declared by name (not the unit
# tests found in their programs) that took 5 s or more, costliest first, as "name seconds". Run it after a
# whole run on a small machine (two cores), so that the table says what the entries cost where their order
# matters most:
#   taskset -c 0,1 ctest --test-dir build -j2 && scripts/test-costs.sh build
set -eu
build=${1:?usage: test-costs.sh BUILD_DIR}
data=$build/Testing/Temporary/CTestCostData.txt
here=$(cd "$(dirname "$0")/.." && pwd)
[ -r "$data" ] || { echo "test-costs.sh: no timings in $data" >&2; exit 1; }
{
  echo "# Seconds each longer ctest entry took on two cores (scripts/test-costs.sh writes this table)."
  awk '$0 == "---" { exit } NF == 3 && $3 >= 5 && $1 !~ /[.\/]/ { printf "%s %d\n", $1, $3 + 0.5 }' "$data" | sort -k2,2nr -k1,1
} >"$here/testkit/costs.txt"
