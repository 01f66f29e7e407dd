#!/usr/bin/env bash
# The in-app connector check (`maintain_bundled` with its memo unset) against its everyday peers, on an
# application whose in-app connector payload has 10,000 files (200 MiB in all) and is the selected one:
#  - cold (walk, manifest, every file hashed) against sha256sum over the same files;
#  - cached (the payload proven before: walks of the metadata only) against `find -printf` of the same
#    metadata (path, kind, device, inode, size, change time).
# Goal: at least as fast as each. The median of a few rounds each, with the files in the page cache.
#   bench/inapp_connector.sh BUILD_DIR
# Settings (environment): INAPP_BENCH_FILES (10000), INAPP_BENCH_MIB (200), INAPP_BENCH_ROUNDS (5).
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/inapp-bench"
[ -x "$tool" ] || { echo "in-app bench: $tool not built" >&2; exit 1; }
files=${INAPP_BENCH_FILES:-10000}
mib=${INAPP_BENCH_MIB:-200}
rounds=${INAPP_BENCH_ROUNDS:-5}
work=$(mktemp -d /tmp/vinbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
bundle="$work/Velmora.app"
app="$bundle/Contents/Resources/runtime/connector.app"
root="$app/Contents/Resources/bundle"
companion="$work/companion"

/usr/bin/python3 - "$root" "$files" "$mib" "$app" "$companion" <<'PY'
import hashlib, json, os, sys
root, n, mib, app, companion = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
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
manifest = json.dumps({"product": "velmora-connector", "format": 1, "companion_protocol": 1,
                       "platform": "darwin", "architecture": "arm64", "version": "2.0.0", "files": listed,
                       "links": {}}).encode()
with open(os.path.join(root, "manifest.json"), "wb") as f:
    f.write(manifest)
os.makedirs(companion, mode=0o700)
ref = os.path.join(companion, "connector-reference.json")
with open(ref, "w") as f:
    json.dump({"app": app, "manifest": hashlib.sha256(manifest).hexdigest(), "pending": []}, f,
              separators=(",", ":"))
os.chmod(ref, 0o600)
PY

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() { local t=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN {printf "%.4f\n", b - a}'; }

cat $(find "$root" -type f) >/dev/null  # the same page-cache state for every contender
cold=() cached=() sums=() finds=()
for ((r = 0; r < rounds; r++)); do
  read -r c w < <("$tool" maintain "$bundle" "$companion")
  cold+=("$c"); cached+=("$w")
  sums+=("$(elapsed sh -c 'find "$1" -type f -print0 | xargs -0 sha256sum' sh "$root")")
  finds+=("$(elapsed find "$root" -printf '%p %y %D %i %s %C@\n')")
done
c=$(printf '%s\n' "${cold[@]}" | median)
w=$(printf '%s\n' "${cached[@]}" | median)
s=$(printf '%s\n' "${sums[@]}" | median)
f=$(printf '%s\n' "${finds[@]}" | median)
awk -v n="$files" -v m="$mib" -v c="$c" -v w="$w" -v s="$s" -v f="$f" 'BEGIN {
  printf "in-app connector check, %d files, %d MiB: cold %.3f s, sha256sum %.3f s (ratio %.2f); cached %.4f s, find -printf %.4f s (ratio %.2f)\n",
         n, m, c, s, s / c, w, f, f / w }'
