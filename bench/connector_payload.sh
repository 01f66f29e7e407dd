#!/usr/bin/env bash
# Connector payload verification against its everyday peers, on a generated payload of 10,000 files
# (200 MiB in all) with its manifest:
#  - cold verification (walk, manifest, every file hashed) against sha256sum over the same files;
#  - warm verification (one walk of the metadata, served from the cache) against `find ROOT -printf` of the
#    same metadata (path, kind, device, inode, size, change time).
# Goal: at least as fast as each. The median of a few rounds each, with the files in the page cache.
#   bench/connector_payload.sh BUILD_DIR
# Settings (environment): CONNECTOR_BENCH_FILES (10000), CONNECTOR_BENCH_MIB (200), CONNECTOR_BENCH_ROUNDS (5).
. "$(dirname "$0")/start.bash" "${1:-}" connector-bench "connector bench" vcnbench
files=${CONNECTOR_BENCH_FILES:-10000}
mib=${CONNECTOR_BENCH_MIB:-200}
rounds=${CONNECTOR_BENCH_ROUNDS:-5}
root="$work/payload"

/usr/bin/python3 "$src/bench/payload.py" "$root" "$files" "$mib" >/dev/null

cat $(find "$root" -type f) >/dev/null  # the same page-cache state for every contender
cold=() warm=() sums=() finds=()
for ((r = 0; r < rounds; r++)); do
  read -r c w < <("$tool" verify "$root")
  cold+=("$c"); warm+=("$w")
  sums+=("$(elapsed sh -c 'find "$1" -type f -print0 | xargs -0 sha256sum' sh "$root")")
  finds+=("$(elapsed find "$root" -printf '%p %y %D %i %s %C@\n')")
done
c=$(printf '%s\n' "${cold[@]}" | median)
w=$(printf '%s\n' "${warm[@]}" | median)
s=$(printf '%s\n' "${sums[@]}" | median)
f=$(printf '%s\n' "${finds[@]}" | median)
awk -v n="$files" -v m="$mib" -v c="$c" -v w="$w" -v s="$s" -v f="$f" 'BEGIN {
  printf "connector payload, %d files, %d MiB: cold verification %.3f s, sha256sum %.3f s (ratio %.2f); warm verification %.4f s, find -printf %.4f s (ratio %.2f)\n",
         n, m, c, s, s / c, w, f, f / w }'
