#!/usr/bin/env bash
# The in-app connector check (`maintain_bundled` with its memo unset) against its everyday peers, on an
# application whose in-app connector payload has 10,000 files (200 MiB in all) and is the selected one:
#  - cold (walk, manifest, every file hashed) against sha256sum over the same files;
#  - cached (the payload proven before: walks of the metadata only) against `find -printf` of the same
#    metadata (path, kind, device, inode, size, change time).
# Goal: at least as fast as each. The median of a few rounds each, with the files in the page cache.
#   bench/inapp_connector.sh BUILD_DIR
# Settings (environment): INAPP_BENCH_FILES (10000), INAPP_BENCH_MIB (200), INAPP_BENCH_ROUNDS (5).
. "$(dirname "$0")/start.bash" "${1:-}" inapp-bench "in-app bench" vinbench
files=${INAPP_BENCH_FILES:-10000}
mib=${INAPP_BENCH_MIB:-200}
rounds=${INAPP_BENCH_ROUNDS:-5}
bundle="$work/Velmora.app"
app="$bundle/Contents/Resources/runtime/connector.app"
root="$app/Contents/Resources/bundle"
companion="$work/companion"

digest=$(/usr/bin/python3 "$src/bench/payload.py" "$root" "$files" "$mib" 2.0.0)
/usr/bin/python3 - "$app" "$companion" "$digest" <<'PY'
import json, os, sys
app, companion, digest = sys.argv[1:4]
os.makedirs(companion, mode=0o700)
ref = os.path.join(companion, "connector-reference.json")
with open(ref, "w") as f:
    json.dump({"app": app, "manifest": digest, "pending": []}, f, separators=(",", ":"))
os.chmod(ref, 0o600)
PY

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
