#!/usr/bin/env bash
# The update archive's checks on a 1 GiB release archive (a velmora-bundle bundle with 1 GiB of incompressible
# resources, gzip-compressed tar): verify_download (the whole walk, every entry decompressed) against
# `tar -xzOf` of it to /dev/null, and the minisign signature check against `minisign -V`. Both sides read the
# file (it stays in the page cache) and run in alternating rounds; seconds as min–median–max of the rounds,
# the ratio of the medians; goal: at least the peer's speed in both.
#   bench/update_verify.sh BUILD_DIR
# Settings (environment): UPDATE_BENCH_MIB (1024), UPDATE_BENCH_ROUNDS (5), UPDATE_BENCH_DIR (/tmp).
set -euo pipefail
build=$(realpath "${1:-build}")
source=$(realpath "$(dirname "$0")/..")
tool="$build/bench/update-bench"
[ -x "$tool" ] || { echo "update bench: $tool not built" >&2; exit 1; }
command -v minisign >/dev/null || { echo "update bench: minisign is not installed" >&2; exit 1; }
rounds=${UPDATE_BENCH_ROUNDS:-5}
mib=${UPDATE_BENCH_MIB:-1024}
work=$(mktemp -d "${UPDATE_BENCH_DIR:-/tmp}/vupbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { local t=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f\n", b - a}'; }

# The release: its bundle, archive and offer, made with the update tests' own helpers.
VEL_BUILD=$build VEL_SOURCE=$source PYTHONPATH="$source/testkit:$source/testkit/tests" \
/usr/bin/python3 - "$work" "$mib" <<'PY'
import json, os, sys, tarfile
import updatekit

work, mib = sys.argv[1], int(sys.argv[2])
fields = {"version": "0.4.0", "notes": "Benchmark release.",
          "pair": updatekit.pair(updatekit.CORE_MANIFEST, updatekit.CONNECTOR_MANIFEST)}
bundle = updatekit.bundle_dir(work, "0.4.0", offer=fields)
data = os.path.join(bundle, "Contents", "Resources", "data")
os.makedirs(data)
for i in range(mib // 64):
    with open(os.path.join(data, "blob%02d" % i), "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
with tarfile.open(os.path.join(work, "Velmora.app.tar.gz"), "w:gz", compresslevel=1,
                  format=tarfile.PAX_FORMAT) as tar:
    tar.add(bundle, arcname="Velmora.app")
with open(os.path.join(work, "offer.json"), "w") as f:
    json.dump(dict(fields, url="https://downloads.example/Velmora-0.4.0.app.tar.gz", signature="c2ln"), f)
PY
archive="$work/Velmora.app.tar.gz"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$archive" -x "$work/archive.minisig" \
  -t "$(printf 'timestamp:1700000000\tversion:0.4.0')" >/dev/null
sig=$(base64 -w0 "$work/archive.minisig")
pub=$(base64 -w0 "$work/key.pub")
size=$(stat -c %s "$archive")
cat "$archive" >/dev/null  # into the page cache for both sides

ours=() tar_=() sign=() mini=()
for ((r = 0; r < rounds; r++)); do
  ours+=("$("$tool" download "$archive" "$work/offer.json")")
  tar_+=("$(seconds tar -xzOf "$archive")")
  sign+=("$("$tool" signature "$archive" "$sig" "$pub" 0.4.0)")
  mini+=("$(seconds minisign -Vm "$archive" -p "$work/key.pub" -x "$work/archive.minisig" -q)")
done
spread() { sort -g | awk '{a[NR]=$1} END {printf "%.3f %.3f %.3f\n", a[1], a[int((NR+1)/2)], a[NR]}'; }
report() {
  local what=$1 peer=$2 o p
  o=$(printf '%s\n' "${@:3:rounds}" | spread)
  p=$(printf '%s\n' "${@:3+rounds:rounds}" | spread)
  awk -v w="$what" -v peer="$peer" -v o="$o" -v p="$p" -v n="$size" 'BEGIN {
    split(o, a, " "); split(p, b, " ")
    printf "%s of a %.0f MiB archive: ours %.3f–%.3f–%.3f s (median %.0f MiB/s), %s %.3f–%.3f–%.3f s " \
           "(median %.0f MiB/s), ratio %.2f\n", w, n / 1048576, a[1], a[2], a[3], n / 1048576 / a[2], peer,
           b[1], b[2], b[3], n / 1048576 / b[2], b[2] / a[2] }'
}
report verify_download "tar -xzOf" "${ours[@]}" "${tar_[@]}"
report "signature check" "minisign -V" "${sign[@]}" "${mini[@]}"
