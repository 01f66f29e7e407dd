#!/usr/bin/env bash
# Remote access's intent file: N round trips of `intent` + `change_intent_at` (a checked read, then the next
# revision written through an fsync'd temporary file, a rename and an fsync'd folder) against Python doing the
# same checked read and atomic write in one process. Round trips per second (goal: twice Python's rate); the
# median of a few rounds each, both in folders on the same file system. Measured twice: in memory
# (/dev/shm, where a sync costs nothing and the figures are the code's own) and on /tmp's disk (where both
# wait for the same syncs).
#   bench/remote_intent.sh BUILD_DIR
# Settings (environment): REMOTE_BENCH_TRIPS (5000 in memory; a tenth of it on disk), REMOTE_BENCH_ROUNDS (3),
# REMOTE_BENCH_DIRS (the folders to measure in; "/dev/shm /tmp" by default).
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/remote-intent-bench"
[ -x "$tool" ] || { echo "remote intent bench: $tool not built" >&2; exit 1; }
rounds=${REMOTE_BENCH_ROUNDS:-3}
work=
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() {
local where=$1 trips=$2
work=$(realpath "$(mktemp -d "$where/vribench.XXXXXX")")
local ours=() py=()
for ((r = 0; r < rounds; r++)); do
  rm -rf "$work/ours" "$work/py"
  mkdir -m 700 "$work/ours" "$work/py"
  ours+=("$("$tool" "$work/ours" "$trips")")
  py+=("$(/usr/bin/python3 - "$work/py" "$trips" <<'PY'
import json, os, random, string, sys, time

folder, n = sys.argv[1], int(sys.argv[2])
path = os.path.join(folder, "remote-access.json")


def checked_read():
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return {"format": 1, "enabled": False, "revision": 0}
    d = os.lstat(folder)
    assert (st.st_uid == d.st_uid == os.geteuid() and (st.st_mode & 0o170000) == 0o100000
            and (st.st_mode & 0o777) == 0o600 and (d.st_mode & 0o077) == 0 and st.st_size <= 4096
            and st.st_nlink == 1 and os.path.realpath(folder) == folder)
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        o = os.fstat(fd)
        assert (o.st_dev, o.st_ino) == (st.st_dev, st.st_ino)
        data = os.read(fd, 4097)
    finally:
        os.close(fd)
    assert len(data) <= 4096
    pairs = json.loads(data, object_pairs_hook=lambda p: p)
    v = dict(pairs)
    assert len(v) == len(pairs) == 3 and set(v) == {"format", "enabled", "revision"}
    assert type(v["format"]) is int and type(v["enabled"]) is bool and type(v["revision"]) is int
    assert v["format"] == 1 and 1 <= v["revision"] <= 2 ** 53 - 1
    return v


def write(intent):
    os.makedirs(folder, 0o700, exist_ok=True)
    d = os.lstat(folder)
    assert (d.st_mode & 0o170000) == 0o040000 and (d.st_mode & 0o077) == 0
    tmp = os.path.join(folder, ".tmp" + "".join(random.choices(string.ascii_letters + string.digits, k=6)))
    fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, json.dumps(intent, separators=(",", ":")).encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


t = time.monotonic()
for _ in range(n):
    now = checked_read()
    again = checked_read()  # change_intent_at reads the intent again before it writes
    assert again == now
    write({"format": 1, "enabled": not now["enabled"], "revision": now["revision"] + 1})
print("%.3f" % (time.monotonic() - t))
PY
)")
done
rm -rf "$work"
local o p
o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${py[@]}" | median)
awk -v w="$where" -v n="$trips" -v o="$o" -v p="$p" 'BEGIN {
  printf "remote-access intent in %s: %d round trips (read, then write the next revision): ours %.0f/s (%.3f s), python %.0f/s (%.3f s), ratio %.2f\n",
         w, n, n / o, o, n / p, p, p / o }'
}

trips=${REMOTE_BENCH_TRIPS:-5000}
for where in ${REMOTE_BENCH_DIRS:-/dev/shm /tmp}; do
  [ -d "$where" ] || continue
  if [ "$(stat -f -c %T "$where")" = tmpfs ]; then measure "$where" "$trips"; else measure "$where" $((trips / 10)); fi
done
