#!/usr/bin/env bash
# The demo: grows with the system. Today it starts `vel daemon` for an unprivileged user with a temporary
# HOME, shows it holding its state directory (the directory, its lock, a second daemon refused) and stops it.
set -euo pipefail
build=$(realpath "${1:-build}")
vel="$build/cmd/vel/vel"
[ -x "$vel" ] || { echo "run.sh: $vel is not built (make build)" >&2; exit 1; }

# The daemon refuses root: as root, run it as `nobody`.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

home=$(mktemp -d /tmp/vh-XXXXXX)
chmod 0700 "$home"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$home"
log=$(mktemp /tmp/vel-run-XXXXXX.log)
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$log"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$home" "$log"
}
trap cleanup EXIT

state="$home/.local/state/velmora-vel"
step() { printf '\n== %s\n' "$*"; }
run_env=(env -i PATH=/usr/bin:/bin HOME="$home" "${as_user[@]}" "$vel" daemon -core-python /usr/bin/python3)

step "starting vel daemon as $( [ ${#as_user[@]} -gt 0 ] && echo nobody || id -un ) with HOME=$home"
"${run_env[@]}" 2>"$log" &
pid=$!
for _ in $(seq 100); do
  [ "$(cat "$state/daemon.lock" 2>/dev/null)" = "$pid" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "run.sh: the daemon exited" >&2; exit 1; }
  sleep 0.05
done
[ "$(cat "$state/daemon.lock" 2>/dev/null)" = "$pid" ] || { cat "$log"; echo "run.sh: no lock" >&2; exit 1; }
sleep 0.2
step "its log"
cat "$log"

step "its state directory"
ls -la "$state"
echo "daemon.lock holds: $(cat "$state/daemon.lock") (the daemon's process id is $pid)"

step "a second daemon for the same HOME is refused"
set +e
"${run_env[@]}" 2>&1
status=$?
set -e
echo "exit status $status"
[ "$status" -eq 1 ] || { echo "run.sh: expected the second daemon to exit 1" >&2; exit 1; }
kill -0 "$pid" && echo "the first daemon (pid $pid) runs on"

step "stopping the daemon with SIGTERM"
kill -TERM "$pid"
set +e
wait "$pid"
status=$?
set -e
pid=""
echo "exit status $status"
[ "$status" -eq 0 ]
