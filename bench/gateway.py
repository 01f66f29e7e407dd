"""The local web gateway's page proxy against nginx. nginx serves a 1 KiB and a 1 MiB file; wrk drives, with the
same connections, threads and duration, each of four targets, in rounds that run every target in turn:

  direct      nginx itself
  nginx-proxy nginx as a reverse proxy in front of it (upstream keep-alive)
  page-proxy  the daemon's gateway (`Local`, bench/gateway_bench_server) with its peer dial swapped for a
              loopback dial to nginx: entry route, confirmation cookie, rewrites and the page transport's pool
  full-road   A's gateway through the private network and an SSH connection to B's SSH service, which
              forwards to nginx (two real daemons with the fake cloud, as in the end-to-end tests)

Prints requests/s, p50 and p99 for each (medians of the rounds), and each as a ratio to nginx as reverse proxy
(the anchor a person would put in front of a program instead), the requests/s ratio as the min, median and max
of the rounds' ratios. Figures only.

Every target gets the same wrk connections, threads and duration. Nothing is pinned: nginx runs one worker per
CPU this process may use (printed), the page proxy its thread per connection, wrk its threads, all on the same
CPUs, so the ratios of one run compare like with like; figures of runs on a busy machine do not. A gateway
serves only its own user's programs: the clients of each gateway (wrk included) run as the user it runs as.

Run: VEL_BUILD=build /usr/bin/python3 bench/gateway.py
Settings (environment): GATEWAY_BENCH_CONNS (16), GATEWAY_BENCH_THREADS (2), GATEWAY_BENCH_SECONDS (4),
GATEWAY_BENCH_ROUNDS (3), GATEWAY_BENCH_NGINX_WORKERS (the CPUs this process may use).
"""
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testkit"))
sys.path.insert(0, os.path.join(HERE, "..", "testkit", "tests"))

import velkit  # noqa: E402
from velkit import free_entry, free_port  # noqa: E402

CONNS = int(os.environ.get("GATEWAY_BENCH_CONNS", "16"))
THREADS = int(os.environ.get("GATEWAY_BENCH_THREADS", "2"))
SECONDS = int(os.environ.get("GATEWAY_BENCH_SECONDS", "4"))
ROUNDS = int(os.environ.get("GATEWAY_BENCH_ROUNDS", "3"))
NGINX_WORKERS = int(os.environ.get("GATEWAY_BENCH_NGINX_WORKERS", str(len(os.sched_getaffinity(0)))))
FILES = {"1KiB": ("1k.bin", 1024), "1MiB": ("1m.bin", 1 << 20)}


def wait_port(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing answers on port %d" % port)


class Nginx:
    """nginx serving the files on one port and proxying to itself, with upstream keep-alive, on another."""

    def __init__(self, work):
        self.port, self.proxy = free_port(), free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes %(workers)d;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx.log;
%(user)s
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  default_type application/octet-stream;
  client_body_temp_path %(w)s/body;
  proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fastcgi;
  uwsgi_temp_path %(w)s/uwsgi;
  scgi_temp_path %(w)s/scgi;
  upstream files { server 127.0.0.1:%(port)d; keepalive 64; }
  server { listen 127.0.0.1:%(port)d backlog=4096; root %(w)s/www; }
  server {
    listen 127.0.0.1:%(proxy)d backlog=4096;
    location / {
      proxy_pass http://files;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
""" % {"w": work, "user": user, "port": self.port, "proxy": self.proxy, "workers": NGINX_WORKERS})
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-e", os.path.join(work, "nginx.log"), "-p", work, "-c",
                                      conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        wait_port(self.proxy)

    def close(self):
        # SIGTERM: the master stops its workers before it exits (a killed master leaves them serving).
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def open_page(entry, alias, port, user, timeout=60):
    """A page through a gateway's entry route, confirmed as `user`: (page port, cookie header value)."""
    with user.sockets():
        return _open_page(entry, alias, port, timeout)


def _open_page(entry, alias, port, timeout):
    c = http.client.HTTPConnection("127.0.0.1", entry, timeout=30)
    c.request("GET", "/%s/%d/" % (alias, port), headers={"Host": "localhost:%d" % entry})
    r = c.getresponse()
    r.read()
    loc = r.getheader("Location", "")
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", loc)
    if r.status != 302 or not m:
        raise RuntimeError("entry answered %d %r" % (r.status, loc))
    pp = int(m.group(1))
    c = http.client.HTTPConnection("127.0.0.1", pp, timeout=30)
    c.request("POST", "/", body="vel_open=1", headers={"Origin": "http://127.0.0.1:%d" % pp,
                                                        "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    if r.status != 303:
        raise RuntimeError("confirmation answered %d" % r.status)
    cookie = r.getheader("Set-Cookie").split(";")[0]
    end = time.monotonic() + timeout
    while True:  # until the page serves the file (a daemon may still be waiting for its lease)
        c = http.client.HTTPConnection("127.0.0.1", pp, timeout=30)
        c.request("GET", "/1k.bin", headers={"Cookie": cookie})
        r = c.getresponse()
        body = r.read()
        if r.status == 200 and len(body) == 1024:
            return pp, cookie
        if time.monotonic() > end:
            raise RuntimeError("the page answers %d: %r" % (r.status, body[:300]))
        time.sleep(0.3)


def seconds_of(text):
    for unit, scale in (("us", 1e-6), ("ms", 1e-3), ("s", 1.0), ("m", 60.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return float(text)


def wrk(url, cookie=None, user=None):
    """(requests/s, p50 s, p99 s) of one wrk run (as `user`, when given)."""
    argv = ["wrk", "-t%d" % THREADS, "-c%d" % CONNS, "-d%ds" % SECONDS, "--latency"]
    if cookie:
        argv += ["-H", "Cookie: " + cookie]
    argv.append(url)
    if user:
        argv = user.wrap(argv)
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = seconds_of(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = seconds_of(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    if re.search(r"Non-2xx or 3xx responses", out) or re.search(r"Socket errors", out):
        print("   wrk reported errors for %s:\n%s" % (url, out), flush=True)
    return rps, p50, p99


def spread(xs):
    xs = sorted(xs)
    return "%.2f-%.2f-%.2f" % (xs[0], statistics.median(xs), xs[-1])


def main():
    work = tempfile.mkdtemp(prefix="vgwbench-", dir="/tmp")
    os.chmod(work, 0o755)
    os.mkdir(os.path.join(work, "www"))
    for name, size in FILES.values():
        p = os.path.join(work, "www", name)
        with open(p, "wb") as f:
            f.write(os.urandom(size))
        os.chmod(p, 0o644)
    os.chmod(os.path.join(work, "www"), 0o755)
    procs, peers = [], None
    try:
        ng = Nginx(work)
        procs.append(ng)
        entry = free_entry(4)
        gw = subprocess.Popen([velkit.binary("gateway_bench_server"), "--entry", str(entry), "--upstream",
                               "127.0.0.1:%d" % ng.port], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(gw)
        if not gw.stdout.readline().startswith(b"listening"):
            raise RuntimeError("gateway_bench_server did not start")
        me = velkit.User.me()  # the bench server runs as this process's user
        page_port, page_cookie = open_page(entry, "bench", ng.port, me)

        from sshkit import ALIAS, Peers  # two daemons on loopmesh with the fake cloud
        from daemonkit import lease, wait_applied
        a_entry = free_entry(4)
        peers = Peers(a_env={"VEL_LOCAL_PORT": str(a_entry)})
        host = {"device_id": peers.b.device_id, "node_key": peers.kb, "key": peers.host_key,
                "user": peers.user.name, "aliases": [ALIAS]}
        a_lease = lease(hosts=[host])
        a_lease["revision"] = "bench"
        peers.cloud.control(peers.a.device_id, lease=a_lease, reconnect=True)
        wait_applied(peers.cloud, peers.a.device_id, "bench", peers.a)
        daemons = velkit.test_user()  # the daemons' user
        road_port, road_cookie = open_page(a_entry, ALIAS, ng.port, daemons)

        targets = [("direct", ng.port, None, None), ("nginx-proxy", ng.proxy, None, None),
                   ("page-proxy", page_port, page_cookie, None), ("full-road", road_port, road_cookie, daemons)]
        print("wrk -t%d -c%d, %ds per run, %d rounds, each running every target in turn; %d CPUs, none pinned; "
              "nginx %d workers; load %s" % (THREADS, CONNS, SECONDS, ROUNDS, len(os.sched_getaffinity(0)),
                                             NGINX_WORKERS, " ".join(open("/proc/loadavg").read().split()[:3])))
        print("%-6s %-12s %12s %10s %10s %20s %12s %12s" % ("body", "target", "req/s", "p50 ms", "p99 ms",
                                                           "req/s ÷ nginx (min-med-max)", "p50 ÷ nginx",
                                                           "p99 ÷ nginx"))
        runs = {}
        for label, (name, _) in FILES.items():
            for r in range(ROUNDS):
                # A rotating order, so that no target always runs first or after the same one.
                for target, port, cookie, user in targets[r % len(targets):] + targets[:r % len(targets)]:
                    runs.setdefault((label, target), []).append(
                        wrk("http://127.0.0.1:%d/%s" % (port, name), cookie, user))
            results = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) for k, v in runs.items()}
            base = results[(label, "nginx-proxy")]
            for target, _, _, _ in targets:
                rps, p50, p99 = results[(label, target)]
                ratios = [a[0] / b[0] for a, b in zip(runs[(label, target)], runs[(label, "nginx-proxy")])]
                print("%-6s %-12s %12.0f %10.3f %10.3f %20s %12.2f %12.2f" % (
                    label, target, rps, p50 * 1e3, p99 * 1e3, spread(ratios), p50 / base[1], p99 / base[2]),
                    flush=True)
        for label in FILES:
            ratios = [a[0] / b[0] for a, b in zip(runs[(label, "full-road")], runs[(label, "page-proxy")])]
            print("%s: full road ÷ page proxy, req/s per round, min-median-max: %s" % (label, spread(ratios)))
    finally:
        if peers:
            peers.close()
        for p in reversed(procs):
            if isinstance(p, Nginx):
                p.close()
            else:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
