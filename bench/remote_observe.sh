#!/usr/bin/env bash
# Remote access's observation with a warm connector (the payload verified once, before the clock runs)
# against a Python script doing the same reads: the intent file, one `entry.py companion connection` of the
# selected payload through subprocess.run, and one `status` on daemon.sock through socket. Both meet the same
# fake connector payload (it reports the intent applied and "ready") and the same daemon.sock stub (it answers
# connected). The two take turns (SETS sets of ROUNDS observations each, so that a change of the machine's load
# meets both); the median of the sets' medians, in seconds per observation. Goal: ours at least as fast
# (ratio >= 1).
#   bench/remote_observe.sh BUILD_DIR
# Settings (environment): REMOTE_OBSERVE_ROUNDS (10 observations a set), REMOTE_OBSERVE_SETS (5).
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/bench/remote-observe-bench"
[ -x "$tool" ] || { echo "remote observe bench: $tool not built" >&2; exit 1; }
rounds=${REMOTE_OBSERVE_ROUNDS:-10}
sets=${REMOTE_OBSERVE_SETS:-5}
work=$(realpath "$(mktemp -d /tmp/vrobench.XXXXXX)")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 "$work/home" "$work/companion"

# The selected connector payload, the intent (on, revision 1) and what the payload applied.
/usr/bin/python3 - "$work" "$src/testkit/tests" <<'PY'
import json, os, sys
work, tests = sys.argv[1], sys.argv[2]
sys.path[:0] = [tests, os.path.dirname(tests)]
from runtimekit import make_connector_app
app, digest = make_connector_app(os.path.join(work, "apps"))
def private(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f)
    os.chmod(path, 0o600)
private(os.path.join(work, "companion", "connector-reference.json"), {"app": app, "manifest": digest, "pending": []})
private(os.path.join(work, "companion", "remote-access.json"), {"format": 1, "enabled": True, "revision": 1})
os.makedirs(os.path.join(work, "home", "fake"), 0o700)
private(os.path.join(work, "home", "fake", "connector-state.json"), {"remote_access": {"enabled": True, "revision": 1}})
PY

# The daemon's socket: answers every `status` with connected.
sock="$work/home/.local/state/velmora-vel/daemon.sock"
mkdir -p -m 0700 "$(dirname "$sock")"
/usr/bin/python3 - "$sock" <<'PY' &
import os, socket, sys, threading
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
def serve(c):
    with c:
        data = b""
        while b"\n" not in data:
            b = c.recv(4096)
            if not b:
                return
            data += b
        c.sendall(b'{"connected":true,"in_use":true,"reason":null}\n')
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
server=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=() theirs=()
for ((s = 0; s < sets; s++)); do
  ours+=("$(HOME="$work/home" "$tool" "$work/companion" "$work/home" "$rounds")")
  theirs+=("$(HOME="$work/home" /usr/bin/python3 - "$work" "$sock" "$rounds" <<'PY'
import json, os, socket, statistics, subprocess, sys, time
work, sock, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
companion = os.path.join(work, "companion")
payload = os.path.join(work, "apps", "connector.app", "Contents", "Resources", "bundle")
env = {"PATH": "/usr/bin:/bin", "HOME": os.environ["HOME"], "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}


def observe():
    fd = os.open(os.path.join(companion, "remote-access.json"), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        intent = json.loads(os.read(fd, 4097))
    finally:
        os.close(fd)
    r = subprocess.run([os.path.join(payload, "python", "bin", "python3"), "-I", "-B",
                        os.path.join(payload, "entry.py"), "companion", "connection"],
                       input=b"{}", capture_output=True, env=env, cwd=payload, check=True)
    ra = json.loads(r.stdout)["remote_access"]
    ready = ra["state"] == "ready" and ra["revision"] == intent["revision"] and ra["enabled"] == intent["enabled"]
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    s.connect(sock)
    s.sendall(b"status\n")
    out = b""
    while True:
        b = s.recv(512)
        if not b:
            break
        out += b
    s.close()
    assert ready and json.loads(out)["connected"]


observe()
took = []
for _ in range(n):
    t = time.perf_counter()
    observe()
    took.append(time.perf_counter() - t)
print("%.6f" % statistics.median(took))
PY
)")
done
ours=$(printf '%s\n' "${ours[@]}" | median)
theirs=$(printf '%s\n' "${theirs[@]}" | median)
awk -v o="$ours" -v p="$theirs" 'BEGIN {
  printf "remote-access observation, warm connector: ours %.6f s, python %.6f s (ratio %.2f)\n", o, p, p / o }'
