#!/usr/bin/env bash
# Connector payload verification against its everyday peers, on a generated payload of 10,000 files
# (200 MiB in all) with its manifest:
#  - cold verification (walk, manifest, every file hashed) against sha256sum over the same files;
#  - warm verification (one walk of the metadata, served from the cache) against `find ROOT -printf` of the
#    same metadata (path, kind, device, inode, size, change time).
# Goal: at least as fast as each. The median of a few rounds each, with the files in the page cache.
#   bench/connector_payload.sh BUILD_DIR
# Settings (environment): CONNECTOR_BENCH_FILES (10000), CONNECTOR_BENCH_MIB (200), CONNECTOR_BENCH_ROUNDS (5).
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/connector-bench"
[ -x "$tool" ] || { echo "connector bench: $tool not built" >&2; exit 1; }
files=${CONNECTOR_BENCH_FILES:-10000}
mib=${CONNECTOR_BENCH_MIB:-200}
rounds=${CONNECTOR_BENCH_ROUNDS:-5}
work=$(mktemp -d /tmp/vcnbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/payload"

/usr/bin/python3 - "$root" "$files" "$mib" <<'PY'
import hashlib, json, os, sys
root, n, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // n
listed = {}
def put(rel, data, mode=0o644):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    os.chmod(p, mode)
    listed[rel] = hashlib.sha256(data).hexdigest()
put("python/bin/python3", b"#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0o755)
put("entry.py", b"print('{}')\n")
for i in range(n - 2):
    put("lib/%02d/%05d.py" % (i % 100, i), os.urandom(size))
manifest = {"product": "velmora-connector", "format": 1, "companion_protocol": 1, "platform": "darwin",
            "architecture": "arm64", "files": listed, "links": {}}
with open(os.path.join(root, "manifest.json"), "w") as f:
    json.dump(manifest, f)
PY

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() { local t=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN {printf "%.4f\n", b - a}'; }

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
