#!/usr/bin/env bash
# lib/net's HTTP server against nginx, both on loopback serving the same 1 KiB body with keep-alive, measured
# with wrk at the same connection counts: requests per second and the 99th percentile latency, as the median of
# a few alternating rounds.
#   bench/http.sh BUILD_DIR
# Settings (environment): HTTP_BENCH_CONNS ("16 100 400"), HTTP_BENCH_ROUNDS (3), HTTP_BENCH_SECONDS (10),
# HTTP_BENCH_THREADS (wrk threads, 4).
set -euo pipefail
build=$(realpath "${1:-build}")
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "http bench: $server not built" >&2; exit 1; }
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http bench: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
conns=${HTTP_BENCH_CONNS:-16 100 400}
rounds=${HTTP_BENCH_ROUNDS:-3}
seconds=${HTTP_BENCH_SECONDS:-10}
threads=${HTTP_BENCH_THREADS:-4}

work=$(mktemp -d /tmp/vhttpbench.XXXXXX)
chmod 755 "$work"  # nginx's workers read the body as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

head -c 768 /dev/urandom | base64 -w 0 >"$work/index.html"  # 1024 bytes
chmod 644 "$work/index.html"

"$server" --listen 127.0.0.1:0 --body "$work/index.html" >"$work/ours.out" 2>"$work/ours.log" &
pids+=($!)

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
theirs=$(free_port)
user=""
[ "$(id -u)" = 0 ] && user="user root;"
cat >"$work/nginx.conf" <<CFG
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.log;
$user
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  open_file_cache max=16;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  default_type text/plain;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$theirs backlog=4096;
    root $work;
    location / { try_files /index.html =404; }
  }
}
CFG
"$nginx" -e "$work/nginx.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)

for _ in $(seq 100); do
  grep -q listening "$work/ours.out" && (exec 3<>"/dev/tcp/127.0.0.1/$theirs") 2>/dev/null && break
  sleep 0.1
done
ours=$(awk '/listening/ { print $2 }' "$work/ours.out")
[ -n "$ours" ] || { echo "http bench: our server did not start" >&2; cat "$work/ours.log" >&2; exit 1; }
for p in "$ours" "$theirs"; do
  [ "$(curl -s "http://127.0.0.1:$p/" | wc -c)" = 1024 ] || { echo "http bench: port $p does not serve the body" >&2; exit 1; }
done

# One wrk run: "requests/s p99-in-microseconds".
measure() {
  local port=$1 c=$2
  wrk -t"$threads" -c"$c" -d"${seconds}s" --latency "http://127.0.0.1:$port/" | awk '
    /^ +99%/ { v = $2; u = 1
               if (v ~ /us$/) { sub(/us$/, "", v) } else if (v ~ /ms$/) { sub(/ms$/, "", v); u = 1000 }
               else if (v ~ /s$/) { sub(/s$/, "", v); u = 1000000 }
               p99 = v * u }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.0f\n", rps, p99 }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-12s %14s %14s %8s %12s %12s\n' "connections" "lib/net req/s" "nginx req/s" "ratio" "lib/net p99" "nginx p99"
for c in $conns; do
  : >"$work/a" && : >"$work/b"
  for _ in $(seq "$rounds"); do
    measure "$ours" "$c" >>"$work/a"
    measure "$theirs" "$c" >>"$work/b"
  done
  ar=$(cut -d' ' -f1 "$work/a" | median); ap=$(cut -d' ' -f2 "$work/a" | median)
  br=$(cut -d' ' -f1 "$work/b" | median); bp=$(cut -d' ' -f2 "$work/b" | median)
  printf '%-12s %14s %14s %8s %9s us %9s us\n' "$c" "$ar" "$br" "$(awk -v a="$ar" -v b="$br" 'BEGIN { printf "%.2f", a / b }')" "$ap" "$bp"
done
echo "(wrk -t$threads, ${seconds}s per run, median of $rounds alternating runs; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
