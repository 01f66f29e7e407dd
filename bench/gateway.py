"""The local web gateway's page proxy and the full road against nginx and OpenSSH. nginx serves a 1 KiB and a
1 MiB file; wrk drives, with the same connections, threads and duration, each target, in rounds that run every
target in turn (a rotating order):

  direct      nginx itself
  nginx-proxy nginx as a reverse proxy in front of it (upstream keep-alive)
  page-proxy  the daemon's gateway (`Local`, bench/gateway_bench_server) with its peer dial swapped for a
              loopback dial to nginx: entry route, confirmation cookie, rewrites and the page transport's pool
  full-road   A's gateway through the private network and an SSH connection to B's SSH service, which
              forwards to nginx (two real daemons with the fake cloud, as in the end-to-end tests)
  ssh-L       OpenSSH's local forward: `ssh -N -L` to Debian's sshd on 127.0.0.1, forwarding to nginx (the
              cipher OpenSSH picks; sshd's side logs in as a temporary account with an empty home when run as
              root, and runs no command)

Prints, per body size and connection count: requests/s, p50, p99 (medians of the rounds) and the CPU time
per request of the serving processes (every process this benchmark started except wrk and the fake cloud,
from /proc, over the run: nginx for the direct and proxy targets, nginx and the proxy for the others), each
as a ratio to nginx as reverse proxy, the requests/s ratio as the min, median and max of the rounds' ratios;
the full road also against the page proxy and against ssh -L. Figures only. The machine's load is printed
with each table: a busy machine's figures compare like with like within a round, not with another run.

Every target gets the same wrk connections, threads and duration. By default nothing is pinned: nginx runs one
worker per CPU this process may use (printed), the page proxy its threads, wrk its threads, all on the same
CPUs. GATEWAY_BENCH_SERVER_CPUS (a taskset list, "0-2") pins nginx and the page proxy to the same CPUs (nginx
then runs one worker per CPU of that list) and GATEWAY_BENCH_WRK_CPUS pins wrk. A gateway serves only its own user's programs: the clients of each gateway (wrk included) run as the
user it runs as.

Run: VEL_BUILD=build /usr/bin/python3 bench/gateway.py
Settings (environment): GATEWAY_BENCH_CONNS (16,100,400: a list), GATEWAY_BENCH_THREADS (2),
GATEWAY_BENCH_SECONDS (4), GATEWAY_BENCH_ROUNDS (5), GATEWAY_BENCH_NGINX_WORKERS (the CPUs this process may
use), GATEWAY_BENCH_TARGETS (all: direct,nginx-proxy,page-proxy,full-road,ssh-L), GATEWAY_BENCH_SERVER_CPUS and
GATEWAY_BENCH_WRK_CPUS (unset: not pinned).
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

CONNS_LIST = [int(c) for c in os.environ.get("GATEWAY_BENCH_CONNS", "16,100,400").split(",")]
THREADS = int(os.environ.get("GATEWAY_BENCH_THREADS", "2"))
SECONDS = int(os.environ.get("GATEWAY_BENCH_SECONDS", "4"))
ROUNDS = int(os.environ.get("GATEWAY_BENCH_ROUNDS", "5"))
ALL_TARGETS = ["direct", "nginx-proxy", "page-proxy", "full-road", "ssh-L"]
TARGETS = os.environ.get("GATEWAY_BENCH_TARGETS", ",".join(ALL_TARGETS)).split(",")
SERVER_CPUS = os.environ.get("GATEWAY_BENCH_SERVER_CPUS", "")
WRK_CPUS = os.environ.get("GATEWAY_BENCH_WRK_CPUS", "")


def cpu_count(cpus):
    """How many CPUs a taskset list ("0-2,5") names."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


NGINX_WORKERS = int(os.environ.get("GATEWAY_BENCH_NGINX_WORKERS",
                                   str(cpu_count(SERVER_CPUS) if SERVER_CPUS else len(os.sched_getaffinity(0)))))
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
        self.proc = subprocess.Popen(pinned(["/usr/sbin/nginx", "-e", os.path.join(work, "nginx.log"), "-p", work,
                                             "-c", conf], SERVER_CPUS), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


TICK = os.sysconf("SC_CLK_TCK")
NOT_SERVING = {"wrk", "python3", "setpriv", "timeout", "taskset"}  # the load, the fakes and the harness's wrappers


def serving_cpu():
    """CPU seconds so far of every process below this one that serves (not wrk, not the fakes)."""
    parent, stat = {}, {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        parent[int(pid)] = int(fields[1])
        # Its own time and its waited-for children's (a process that ends within a run, as sshd's session
        # process does, counts through the parent that reaps it).
        stat[int(pid)] = (comm, sum(int(x) for x in fields[11:15]))
    me, total = os.getpid(), 0
    for pid, (comm, ticks) in stat.items():
        p = parent.get(pid)
        while p and p != me:
            p = parent.get(p)
        if p == me and comm not in NOT_SERVING:
            total += ticks
    return total / TICK


def wrk(url, conns, cookie=None, user=None):
    """(requests/s, p50 s, p99 s, serving CPU µs per request) of one wrk run (as `user`, when given)."""
    argv = ["wrk", "-t%d" % THREADS, "-c%d" % conns, "-d%ds" % SECONDS, "--latency"]
    if cookie:
        argv += ["-H", "Cookie: " + cookie]
    argv.append(url)
    argv = pinned(argv, WRK_CPUS)
    if user:
        argv = user.wrap(argv)
    cpu0 = serving_cpu()
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    cpu = serving_cpu() - cpu0
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p50 = seconds_of(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = seconds_of(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    if re.search(r"Non-2xx or 3xx responses", out) or re.search(r"Socket errors", out):
        print("   wrk reported errors for %s:\n%s" % (url, out), flush=True)
    return rps, p50, p99, cpu / max(requests, 1) * 1e6


def spread(xs):
    xs = sorted(xs)
    return "%.2f-%.2f-%.2f" % (xs[0], statistics.median(xs), xs[-1])


def start_page_proxy(ng, procs):
    """The gateway bench server in front of nginx: (page port, cookie)."""
    entry = free_entry(4)
    gw = subprocess.Popen(pinned([velkit.binary("gateway_bench_server"), "--entry", str(entry), "--upstream",
                                  "127.0.0.1:%d" % ng.port], SERVER_CPUS), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(gw)
    if not gw.stdout.readline().startswith(b"listening"):
        raise RuntimeError("gateway_bench_server did not start")
    me = velkit.User.me()  # the bench server runs as this process's user
    return open_page(entry, "bench", ng.port, me)


def start_road(ng):
    """Two daemons, A's gateway with a page on B's loopback nginx: (peers, page port, cookie, daemons' user)."""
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
    return peers, road_port, road_cookie, daemons


class SshForward:
    """`ssh -N -L port:127.0.0.1:<upstream>` to Debian's sshd on 127.0.0.1 (a temporary account with an empty
    home when run as root; the current user otherwise)."""

    def __init__(self, upstream):
        import ssh_support  # noqa: E402
        from ssh_path import Account  # noqa: E402
        self.dir = d = ssh_support.Dir()
        ident = ssh_support.keygen(d("id"))
        self.account = Account(d)
        self.sshd = ssh_support.Sshd(ident + ".pub", extra=["LogLevel ERROR"])
        os.chmod(self.sshd.dir("authorized_keys"), 0o644)  # sshd reads it as the account that logs in
        with open(d("known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.sshd.port, " ".join(open(self.sshd.host_pub).read().split()[:2])))
        self.port = free_port()
        argv = ["ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + d("known_hosts"), "-o", "ExitOnForwardFailure=yes", "-i", ident,
                "-p", str(self.sshd.port), "-L", "127.0.0.1:%d:127.0.0.1:%d" % (self.port, upstream), "-v"]
        argv += (["-l", self.account.name] if self.account.name else []) + ["127.0.0.1"]
        self.log = open(d("ssh.log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                     env={"PATH": "/usr/bin:/bin", "HOME": d.path})
        wait_port(self.port)

    def describe(self):
        with open(self.dir("ssh.log"), errors="replace") as f:
            text = f.read()
        m = re.search(r"kex: server->client cipher: (\S+)", text)
        who = self.account.name or "the current user"
        return "cipher %s, sshd's side as %s" % (m.group(1) if m else "?", who)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.sshd.stop()
        self.account.remove()
        self.dir.remove()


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
        page_port = page_cookie = road_port = road_cookie = daemons = None
        if "page-proxy" in TARGETS:
            page_port, page_cookie = start_page_proxy(ng, procs)
        if "full-road" in TARGETS:
            peers, road_port, road_cookie, daemons = start_road(ng)

        sshL = None
        if "ssh-L" in TARGETS:
            sshL = SshForward(ng.port)
            procs.append(sshL)
        every = {"direct": (ng.port, None, None), "nginx-proxy": (ng.proxy, None, None),
                 "page-proxy": (page_port, page_cookie, None), "full-road": (road_port, road_cookie, daemons),
                 "ssh-L": (sshL.port if sshL else 0, None, None)}
        targets = [(t,) + every[t] for t in TARGETS]
        anchor = "nginx-proxy" if "nginx-proxy" in TARGETS else TARGETS[0]
        cpus = sorted(os.sched_getaffinity(0))
        pinned = "none pinned" if len(cpus) == os.cpu_count() else "all pinned to CPUs %s" % ",".join(map(str, cpus))
        print("wrk -t%d, %ds per run, %d rounds, each running every target in turn; %d CPUs, %s, servers on %s, wrk "
              "on %s; nginx %d workers%s" % (THREADS, SECONDS, ROUNDS, len(cpus), pinned, SERVER_CPUS or "any",
                                            WRK_CPUS or "any", NGINX_WORKERS,
                                            "; ssh -L: " + sshL.describe() if sshL else ""))
        print("CPU = the serving processes' user+system time per request (not wrk's)")
        for conns in CONNS_LIST:
            for label, (name, _) in FILES.items():
                runs = {}
                load0 = os.getloadavg()
                for r in range(ROUNDS):
                    for target, port, cookie, user in targets[r % len(targets):] + targets[:r % len(targets)]:
                        runs.setdefault(target, []).append(
                            wrk("http://127.0.0.1:%d/%s" % (port, name), conns, cookie, user))
                load1 = os.getloadavg()
                print("\n%s, %d connections; load before %.1f %.1f %.1f, after %.1f %.1f %.1f" % (
                    (label, conns) + load0 + load1))
                print("%-12s %10s %9s %9s %10s  %-16s %-16s %-16s %-16s" % (
                    "target", "req/s", "p50 ms", "p99 ms", "CPU µs/req", "req/s ÷ " + anchor,
                    "p99 ÷ " + anchor, "CPU ÷ " + anchor, "(min-median-max)"))
                res = {k: tuple(statistics.median(x[i] for x in v) for i in range(4)) for k, v in runs.items()}
                for target, _, _, _ in targets:
                    rps, p50, p99, cpu = res[target]
                    pairs = list(zip(runs[target], runs[anchor]))
                    print("%-12s %10.0f %9.3f %9.3f %10.1f  %-16s %-16s %-16s" % (
                        target, rps, p50 * 1e3, p99 * 1e3, cpu, spread([a[0] / b[0] for a, b in pairs]),
                        spread([a[2] / b[2] for a, b in pairs]), spread([a[3] / b[3] for a, b in pairs])),
                        flush=True)
                for other in ("page-proxy", "ssh-L"):
                    if "full-road" in runs and other in runs:
                        pairs = list(zip(runs["full-road"], runs[other]))
                        print("full-road ÷ %s, per round min-median-max: req/s %s, p99 %s, CPU %s" % (
                            other, spread([a[0] / b[0] for a, b in pairs]), spread([a[2] / b[2] for a, b in pairs]),
                            spread([a[3] / b[3] for a, b in pairs])), flush=True)
    finally:
        if peers:
            peers.close()
        for p in reversed(procs):
            if isinstance(p, (Nginx, SshForward)):
                p.close()
            else:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
