#!/usr/bin/env bash
# The desktop's process runner and executable_hash against their everyday peers:
#  - 1,000 children writing 64 KiB each through the piped runner, against Python's subprocess.run (output
#    captured, with a time-out) running the same command: children per second (goal: twice Python's rate);
#  - executable_hash of a 128 MiB file against sha256sum of it: MiB per second (goal: sha256sum's speed).
# The median of a few rounds each; the hash rounds alternate the two sides, and print their ratio's min, median
# and max.
#   bench/runtime_bridge.sh BUILD_DIR
# Settings (environment): RUNTIME_BENCH_CHILDREN (1000), RUNTIME_BENCH_ROUNDS (3).
. "$(dirname "$0")/start.bash" "${1:-}" runtime-bench "runtime bench" vrtbench
children=${RUNTIME_BENCH_CHILDREN:-1000}
rounds=${RUNTIME_BENCH_ROUNDS:-3}


ours=() py=() bare=()
for ((r = 0; r < rounds; r++)); do
  ours+=("$("$tool" runner "$children" 65536)")
  bare+=("$("$tool" floor "$children" 65536)")
  py+=("$(/usr/bin/python3 -c '
import subprocess, sys, time
n = int(sys.argv[1])
t = time.monotonic()
for _ in range(n):
    out = subprocess.run(["/usr/bin/head", "-c", "65536", "/dev/zero"], capture_output=True, timeout=45)
    assert len(out.stdout) == 65536
print("%.3f" % (time.monotonic() - t))
' "$children")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${py[@]}" | median)
b=$(printf '%s\n' "${bare[@]}" | median)
awk -v n="$children" -v o="$o" -v p="$p" -v b="$b" 'BEGIN {
  printf "runner: %d children x 64 KiB: ours %.0f/s (%.3f s), python subprocess.run %.0f/s (%.3f s), ratio %.2f; bare spawn and wait %.0f/s (%.3f s)\n",
         n, n / o, o, n / p, p, p / o, n / b, b }'

file="$work/big"
head -c 134217728 /dev/urandom >"$file"
chmod 755 "$file"
hours=() sums=() ratios=()
for ((r = 0; r < rounds; r++)); do
  h=$("$tool" hash "$file" 2>/dev/null)
  t0=$(date +%s.%N); sha256sum "$file" >/dev/null; t1=$(date +%s.%N)
  s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
  hours+=("$h") sums+=("$s") ratios+=("$(awk -v h="$h" -v s="$s" 'BEGIN {printf "%.2f", s / h}')")
done
h=$(printf '%s\n' "${hours[@]}" | median)
s=$(printf '%s\n' "${sums[@]}" | median)
spread=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%s-%s-%s", a[1], a[int((NR+1)/2)], a[NR]}')
[ "$("$tool" hash "$file" 2>&1 >/dev/null)" = "$(sha256sum "$file" | cut -d' ' -f1)" ] || { echo "runtime bench: digests differ" >&2; exit 1; }
awk -v h="$h" -v s="$s" -v spread="$spread" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "executable_hash: 128 MiB: ours %.0f MiB/s (%.3f s), sha256sum %.0f MiB/s (%.3f s); ratio min-median-max %s (goal >= 1.0); load %s\n",
         128 / h, h, 128 / s, s, spread, load }'
