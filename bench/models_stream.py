"""Streamed completions through the gateway's models API: a fake model server streams 256 chunks, each stamped
with the moment it was written; the client notes when each arrives. Time to first chunk and per-chunk delivery
(arrival minus writing) at p50 and p99, straight to the server, through the gateway to a model on this computer,
and through the gateway and a peer's models channel over SSH (the real gateway and models channel of the
`modelsgw` test tool), printed as ratios to the direct road. For reference, the same local model through nginx
as a streaming reverse proxy (buffering off): what one proxy hop costs with a mature proxy.

Fair measure: every road has the same client, the first chunk is timed from the start of the client's connect
(a proxy's own connection to the server is part of its road), each stream is read to its end and followed by a
pause so that no road starts while the server still winds down the one before, and the order of the roads turns
from run to run. Usage: models_stream.py RUNS"""

import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
import velkit  # noqa: E402

CHUNKS = 256
GAP = 0.0005  # seconds between chunks, so that each goes out on its own
SETTLE = 0.02  # seconds between streams: the server's thread of the last one ends before the next begins


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # as model servers do (Go's net package, for one, sets TCP_NODELAY)

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for _ in range(CHUNKS):
            data = b'data: {"choices":[{"delta":{"content":"%d"}}]}\n\n' % time.monotonic_ns()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(GAP)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def one(port, host, model):
    body = json.dumps({"model": model, "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()
    start = time.monotonic_ns()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (host.encode(), len(body), body))
    first, lags, raw, body, head = None, [], b"", b"", False
    while len(lags) < CHUNKS:
        piece = s.recv(65536)
        now = time.monotonic_ns()
        if not piece:
            break
        raw += piece
        if not head:
            if b"\r\n\r\n" not in raw:
                continue
            raw = raw[raw.index(b"\r\n\r\n") + 4:]
            head = True
        while True:  # the body's chunked coding (the gateway frames pieces as they arrive)
            eol = raw.find(b"\r\n")
            if eol < 0:
                break
            size = int(raw[:eol], 16)
            if len(raw) < eol + 2 + size + 2:
                break
            body += raw[eol + 2:eol + 2 + size]
            raw = raw[eol + 2 + size + 2:]
        while True:
            end = body.find(b"\n\n")
            if end < 0:
                break
            event, body = body[:end], body[end + 2:]
            sent = int(json.loads(event[len(b"data: "):])["choices"][0]["delta"]["content"])
            if first is None:
                first = now - start
            lags.append(now - sent)
    while s.recv(65536):  # the rest of the stream: its last chunk, the end of the body, the close
        pass
    s.close()
    if len(lags) != CHUNKS:
        raise RuntimeError("%d chunks of %d arrived" % (len(lags), CHUNKS))
    return first, lags


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def nginx(work, port):
    """nginx as a streaming reverse proxy to the model server on `port`; returns (process, its port)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        listen = s.getsockname()[1]
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx.log;
%(user)s
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(w)s/body;
  proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fastcgi;
  uwsgi_temp_path %(w)s/uwsgi;
  scgi_temp_path %(w)s/scgi;
  server {
    listen 127.0.0.1:%(listen)d;
    location / {
      proxy_pass http://127.0.0.1:%(port)d;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
""" % {"w": work, "user": "user root;" if os.geteuid() == 0 else "", "listen": listen, "port": port})
    proc = subprocess.Popen(["/usr/sbin/nginx", "-e", os.path.join(work, "nginx.log"), "-p", work, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, listen


def stop_nginx(master):
    """Stops nginx as it expects to be stopped: SIGQUIT to the master, which lets its workers finish and waits
    for them; then waits until no worker is left."""
    def workers():
        try:
            with open("/proc/%d/task/%d/children" % (master.pid, master.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []
    left = workers()
    master.send_signal(signal.SIGQUIT)
    try:
        master.wait(timeout=20)
    except subprocess.TimeoutExpired:
        master.terminate()  # fast shutdown: the master still ends its workers
        master.wait(timeout=20)
    if not velkit.poll(lambda: not any(os.path.exists("/proc/%d" % p) for p in left), 20):
        raise RuntimeError("nginx left workers running: %r" % left)


def main():
    if sys.argv[1:2] == ["serve"]:  # a model server of its own, in a process apart from the client's
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        print(srv.server_address[1], flush=True)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        sys.stdin.read()
        return
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    servers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(2)]
    local_port, peer_port = (int(s.stdout.readline()) for s in servers)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        entry = s.getsockname()[1]

    def svc(port, model):
        return {"port": port, "name": "bench", "addr": "127.0.0.1:%d" % port, "models": [{"id": model, "chat": True}]}

    conf = {"entry": str(entry),
            "self": {"device_id": "dev-a", "alias": "a", "name": "A", "services": [svc(local_port, "here")]},
            "peers": [{"device_id": "dev-b", "alias": "b", "name": "B", "services": [svc(peer_port, "there")]}]}
    d = tempfile.mkdtemp(prefix="modelsbench-")
    path = os.path.join(d, "conf.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    gw = subprocess.Popen([velkit.binary("modelsgw"), path], stdin=subprocess.PIPE)
    ng = nginx(d, local_port) if os.path.exists("/usr/sbin/nginx") else None
    try:
        def up(port):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        velkit.poll(lambda: up(entry), 10)
        roads = {
            "direct": (local_port, "localhost:%d" % local_port, "here"),
            "gateway (local model)": (entry, "127.0.0.1:%d" % entry, "here"),
            "gateway and B (peer model)": (entry, "127.0.0.1:%d" % entry, "there"),
        }
        if ng:
            velkit.poll(lambda: up(ng[1]), 10)
            roads["nginx proxy (reference)"] = (ng[1], "localhost:%d" % local_port, "here")
        for road in roads.values():  # warm up: the model list, the SSH connection
            one(*road)
        firsts = {k: [] for k in roads}
        lags = {k: [] for k in roads}
        names = list(roads)
        for run in range(runs):
            for name in names[run % len(names):] + names[:run % len(names)]:
                time.sleep(SETTLE)
                f, l = one(*roads[name])
                firsts[name].append(f)
                lags[name].extend(l)
    finally:
        gw.stdin.close()
        gw.wait(timeout=20)
        if ng:
            stop_nginx(ng[0])
        shutil.rmtree(d, ignore_errors=True)
        for srv in servers:
            srv.stdin.close()
            srv.wait(timeout=20)
    base = "direct"
    print("%d streams of %d chunks per road; times in microseconds, ratios to direct" % (runs, CHUNKS))
    print("%-28s %12s %12s %12s %12s" % ("road", "first p50", "first p99", "chunk p50", "chunk p99"))
    for name in roads:
        row = [pct(firsts[name], 0.5), pct(firsts[name], 0.99), pct(lags[name], 0.5), pct(lags[name], 0.99)]
        ref = [pct(firsts[base], 0.5), pct(firsts[base], 0.99), pct(lags[base], 0.5), pct(lags[base], 0.99)]
        print("%-28s %s" % (name, " ".join("%7.0f %4.2fx" % (v / 1000, v / r) for v, r in zip(row, ref))))
    print("chunk delivery mean (us): " + ", ".join("%s %.0f" % (k, statistics.mean(v) / 1000) for k, v in lags.items()))
    # Each run times every road once, in rotating order: the ratio of each run's first chunk to the same run's
    # direct one.
    for name in names:
        if name == base:
            continue
        r = sorted(a / b for a, b in zip(firsts[name], firsts[base]))
        print("first chunk, %s / direct per run: min %.2f, median %.2f, max %.2f"
              % (name, r[0], statistics.median(r), r[-1]))
    print("machine load %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
