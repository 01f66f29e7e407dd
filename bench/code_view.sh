#!/usr/bin/env bash
# The desktop's code view against Python: `view` and the writer over one 1 MiB watch line of 2,000 machines (with
# GitHub requests and notices), against json.loads and json.dumps of the same line: lines per second (goal: twice
# Python's rate). The median of a few rounds each.
#   bench/code_view.sh BUILD_DIR
# Settings (environment): CODE_VIEW_BENCH_PASSES (200), CODE_VIEW_BENCH_ROUNDS (5).
. "$(dirname "$0")/start.bash" "${1:-}" code-view-bench "code view bench" vcvbench
passes=${CODE_VIEW_BENCH_PASSES:-200}
rounds=${CODE_VIEW_BENCH_ROUNDS:-5}
line="$work/line"

/usr/bin/python3 - "$line" <<'PY'
import json, sys
devices = []
for i in range(2000):
    d = {"device_id": "dev_%06d" % i, "name": "Machine number %d of the team" % i,
         "mode": ["read_only", "workspace", "full_access", None][i % 4],
         "state": ["online", "offline", "unknown"][i % 3], "alias": "machine-%d" % i,
         "last_seen_at": 1700000000 + i, "core_version": "1.4.%d" % (i % 10)}
    if i % 2:
        d["team"] = {"slug": "team-%d" % (i % 7), "name": "Team %d \u00e9quipe" % (i % 7)}
    devices.append(d)
requests = [{"id": "req_%d" % i, "machine": "Machine %d" % i, "repository": "owner/repo-%d" % i,
             "action": {"kind": "push", "branch": "feature/%d" % i} if i % 2 else {"kind": "read"},
             "choices": ["once", "session", "deny"], "expires_at": 1700000300 + i} for i in range(40)]
notices = [{"id": "n_%d" % i, "machine": "Machine %d" % i, "repository": "owner/repo-%d" % i,
            "kind": "pushed" if i % 2 else "pulled", "detail": "main <- feature/%d" % i, "at": 1700000000 + i}
           for i in range(40)]
view = {"live": True, "device_id": "dev_000001",
        "account": {"principal_id": "p_1", "login": "person"},
        "policy": {"revision": 7, "mode": "workspace", "folders": ["/Users/person/src", "/Users/person/work"]},
        "devices": devices, "github": {"requests": requests, "notices": notices}}
text = json.dumps(view, separators=(",", ":"))
# Padded with trailing spaces to 1 MiB with its line feed, as long as the watch allows.
assert len(text.encode()) < (1 << 20) - 1, len(text)
text += " " * ((1 << 20) - 1 - len(text.encode()))
with open(sys.argv[1], "wb") as f:
    f.write((text + "\n").encode())
PY

ours=() py=()
for ((r = 0; r < rounds; r++)); do
  ours+=("$("$tool" "$line" "$passes")")
  py+=("$(/usr/bin/python3 -c '
import json, sys, time
data = open(sys.argv[1], "rb").read()
n = int(sys.argv[2])
t = time.monotonic()
for _ in range(n):
    out = json.dumps(json.loads(data), separators=(",", ":"))
print("%.6f" % (time.monotonic() - t))
' "$line" "$passes")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${py[@]}" | median)
awk -v n="$passes" -v o="$o" -v p="$p" -v s="$(stat -c %s "$line")" 'BEGIN {
  printf "code view: %d-byte line of 2000 machines: ours %.0f lines/s (%.3f s), python json.loads+dumps %.0f lines/s (%.3f s), ratio %.2f (goal 2)\n",
         s, n / o, o, n / p, p, p / o }'
