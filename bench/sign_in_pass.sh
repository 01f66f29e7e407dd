#!/usr/bin/env bash
# One idle pass of the sign-in completion task (a selected connector, no sign-out, no login pending) against
# the one call a pass would make otherwise: the fake connector payload's `entry.py companion snapshot`, run
# from Python with subprocess.run. Goal: the idle pass costs no more than that one call. Medians.
#   bench/sign_in_pass.sh BUILD_DIR
# Settings (environment): SIGN_IN_BENCH_ROUNDS (200 passes), SIGN_IN_BENCH_CALLS (20 calls).
. "$(dirname "$0")/start.bash" "${1:-}" sign-in-bench "sign-in bench" vsibench
rounds=${SIGN_IN_BENCH_ROUNDS:-200}
calls=${SIGN_IN_BENCH_CALLS:-20}
mkdir -m 0700 "$work/companion" "$work/home"
cp "$src/testkit/fakes/connector_entry.py" "$work/entry.py"
/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
p = os.path.join(work, "companion", "connector-reference.json")
with open(p, "w") as f:
    json.dump({"app": work + "/connector.app", "manifest": "a" * 64, "pending": []}, f)
os.chmod(p, 0o600)
PY
pass=$("$tool" pass "$work/companion" "$rounds")
call=$(HOME="$work/home" /usr/bin/python3 - "$work/entry.py" "$calls" <<'PY'
import statistics, subprocess, sys, time
entry, n = sys.argv[1], int(sys.argv[2])
took = []
for _ in range(n):
    t = time.perf_counter()
    subprocess.run(["/usr/bin/python3", "-I", "-B", entry, "companion", "snapshot"], input=b"{}",
                   capture_output=True, check=True)
    took.append(time.perf_counter() - t)
print("%.6f" % statistics.median(took))
PY
)
awk -v p="$pass" -v c="$call" 'BEGIN {
  printf "sign-in completion pass, idle: %.6f s; entry.py snapshot from Python: %.6f s (ratio %.1f)\n", p, c, c / p }'
