#!/usr/bin/env bash
# lib/ssh against OpenSSH's sshd: one channel moving 1 GiB (server to client) with the same ssh client and the
# same cipher, as MB/s and a ratio, and the connection set-up time (ssh ... true), averaged.
#   bench/ssh.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
server="$build/lib/ssh/examples/ssh-example-server"
[ -x "$server" ] || { echo "ssh bench: $server not built" >&2; exit 1; }
work=$(mktemp -d /tmp/vsshbench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
bytes=$((1 << 30))
runs=20

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
ssh-keygen -q -t ed25519 -N '' -f "$work/ours_host"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd_host"
cp "$work/id.pub" "$work/authorized_keys"
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd

ours=$(free_port)
"$server" --listen "127.0.0.1:$ours" --host-key "$work/ours_host" >"$work/ours.out" 2>"$work/ours.log" &
pids+=($!)
theirs=$(free_port)
cat >"$work/sshd_config" <<CFG
Port $theirs
ListenAddress 127.0.0.1
HostKey $work/sshd_host
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CFG
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
{
  echo "[127.0.0.1]:$ours $(cut -d' ' -f1,2 "$work/ours_host.pub")"
  echo "[127.0.0.1]:$theirs $(cut -d' ' -f1,2 "$work/sshd_host.pub")"
} >"$work/known_hosts"
for _ in $(seq 100); do
  grep -q listening "$work/ours.out" && (exec 3<>"/dev/tcp/127.0.0.1/$theirs") 2>/dev/null && break
  sleep 0.1
done

ssh_to() {
  local port=$1; shift
  ssh -F /dev/null -p "$port" -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    -o BatchMode=yes -i "$work/id" "$@"
}
now() { date +%s.%N; }

throughput() {  # port cipher -> MB/s
  local port=$1 cipher=$2 t0 t1
  t0=$(now)
  ssh_to "$port" -c "$cipher" 127.0.0.1 "head -c $bytes /dev/zero" | wc -c >"$work/count"
  t1=$(now)
  [ "$(cat "$work/count")" = "$bytes" ] || { echo "short transfer on port $port" >&2; exit 1; }
  echo "$t0 $t1" | awk -v b="$bytes" '{ printf "%.0f", b / ($2 - $1) / 1e6 }'
}

setup_ms() {  # port -> mean ms of a connection running `true`
  local port=$1 t0 t1
  t0=$(now)
  for _ in $(seq $runs); do ssh_to "$port" 127.0.0.1 true; done
  t1=$(now)
  echo "$t0 $t1" | awk -v n="$runs" '{ printf "%.1f", ($2 - $1) * 1000 / n }'
}

printf '%-32s %12s %12s %8s\n' "1 GiB, one channel" "lib/ssh" "sshd" "ratio"
for cipher in aes256-gcm@openssh.com aes128-gcm@openssh.com chacha20-poly1305@openssh.com; do
  a=$(throughput "$ours" "$cipher")
  b=$(throughput "$theirs" "$cipher")
  printf '%-32s %9s MB/s %9s MB/s %8s\n' "$cipher" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
done
a=$(setup_ms "$ours")
b=$(setup_ms "$theirs")
printf '%-32s %10s ms %10s ms %8s\n' "connection set-up ($runs runs)" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
