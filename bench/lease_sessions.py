"""Sessions on B under leases that name 1, 100 and 1,000 hosts: what each open session costs B's `vel daemon` in
memory and CPU, and how long a session takes to open, with the lease's size the only difference between the
sides. A's user runs what users run: stock ssh through `vel proxy` (A's `dial`, loopmesh, B's SSH service, the
fake core), 16 connections each a ControlMaster that carries 8 sessions (`echo ready; exec cat`), all 128 open
at once; B checks every command against rules and keeps the activity log. The hosts are machines B may reach;
none of them is dialled, so each side does the same work and only the lease B holds differs.

Each round takes every lease size once, in a rotating order. Per size and round, from /proc/<pid> of B's daemon:
  - memory per session: B's VmRSS with the 128 sessions open, less its VmRSS with the 16 connections open and
    no session, divided by 128;
  - CPU per session: B's user+system time from the first session's open to the last one's end, divided by 128;
  - open: from starting a session's ssh to reading "ready" from it, p50 and p99 of the 128; the rate is 128
    over the time until the last one was ready.
Printed: min-median-max over the rounds, and the ratio of 1,000 hosts to 1 host (goal: memory within 2x).

  /usr/bin/python3 bench/lease_sessions.py BUILD_DIR [ROUNDS]
"""
import concurrent.futures
import os
import statistics
import subprocess
import sys
import threading
import time

import benchkit
from benchkit import RECORD, RULES, proc_status

benchkit.setup()

import velkit  # noqa: E402
import sshkit  # noqa: E402
from daemonkit import wait_applied  # noqa: E402

SIZES = (1, 100, 1000)
CONNECTIONS = 16  # the most one node key may hold at once
PER_CONNECTION = 8
SESSIONS = CONNECTIONS * PER_CONNECTION
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def hosts(n):
    """n machines as the cloud names them: device id, node key, SSH host key, account and two names each."""
    out = []
    for i in range(n):
        tag = "%04d" % i
        out.append({"device_id": "dev_host%s" % tag, "node_key": "nodekey:" + ("%064x" % (0x5eed0000 + i)),
                    "key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + ("%043d" % i),
                    "user": "person", "aliases": ["machine-%s" % tag, "machine-%s-team" % tag]})
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spread(values, fmt):
    v = sorted(values)
    return "-".join(fmt % x for x in (v[0], statistics.median(v), v[-1]))


class Bench:
    def __init__(self):
        self.peers = sshkit.Peers()
        self.rev = 0
        self.pid = self.peers.b.daemon.pid
        p = self.peers
        proxy = "%s proxy -state %s %%h" % (velkit.binary("vel"), os.path.dirname(p.a.sock))
        self.ssh = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                    "-o", "ProxyCommand=" + proxy, "-o", "UserKnownHostsFile=" + p.known_hosts,
                    "-o", "GlobalKnownHostsFile=/dev/null", "-l", p.user.name]
        self.env = {"PATH": "/usr/bin:/bin", "HOME": p.dir}
        # The masters' control sockets, in a folder of the user's own.
        self.ctl_dir = os.path.join(p.dir, "ctl")
        os.mkdir(self.ctl_dir, 0o700)
        p.user.chown(self.ctl_dir)

    def lease(self, n):
        """Gives B a lease with n hosts (its source A and its target as users run them); waits until applied."""
        self.rev += 1
        rev = "h%d-%d" % (n, self.rev)
        lease = sshkit.target_lease(self.peers.ka, rules=RULES, record=RECORD, revision=rev)
        lease["hosts"] = hosts(n)
        self.peers.cloud.control(self.peers.b.device_id, lease=lease, changed=True)
        wait_applied(self.peers.cloud, self.peers.b.device_id, rev, self.peers.b, timeout=120)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.peers.user.wrap(argv), env=self.env, cwd="/", **kw)

    def ended(self):
        return sum(1 for r in self.peers.records() if r.get("type") == "end")

    def idle(self):
        self.peers.b.wait_status(lambda s: s and not s.get("in_use"), timeout=120)

    def round(self, n):
        self.lease(n)
        r = velkit.run(self.ssh + [sshkit.NAME, "true"], env=self.env, timeout=120, user=self.peers.user)
        if r.returncode != 0:
            raise RuntimeError("ssh true failed: %s" % r.stderr.decode(errors="replace"))
        self.idle()
        time.sleep(1)
        ctl = [os.path.join(self.ctl_dir, "c%d" % i) for i in range(CONNECTIONS)]
        with open(os.path.join(self.ctl_dir, "masters.log"), "ab") as log:
            masters = [self.popen(self.ssh + ["-M", "-N", "-S", c, sshkit.NAME], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log) for c in ctl]
        sessions = []
        try:
            for c in ctl:
                ok = velkit.poll(lambda: velkit.run(self.ssh + ["-S", c, "-O", "check", sshkit.NAME], env=self.env,
                                                    timeout=30, user=self.peers.user).returncode == 0, 60, 0.1)
                if not ok:
                    with open(os.path.join(self.ctl_dir, "masters.log"), errors="replace") as f:
                        raise RuntimeError("a ControlMaster never came up:\n" + f.read())
            time.sleep(1)
            rss_conns = proc_status(self.pid, "VmRSS")
            cpu0 = cpu_seconds(self.pid)
            opened = [None] * SESSIONS
            t0 = time.monotonic()

            def one(i):
                start = time.monotonic()
                s = self.popen(self.ssh + ["-S", ctl[i % CONNECTIONS], sshkit.NAME, "echo ready; exec cat"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                sessions.append(s)
                line = s.stdout.readline()
                if line != b"ready\n":
                    raise RuntimeError("a session answered %r" % line)
                opened[i] = time.monotonic() - start

            with concurrent.futures.ThreadPoolExecutor(SESSIONS) as pool:
                list(pool.map(one, range(SESSIONS)))
            all_open = time.monotonic() - t0
            time.sleep(1)
            rss_sessions = proc_status(self.pid, "VmRSS")
            for s in sessions:
                s.stdin.close()
            for s in sessions:
                s.wait(60)
            # The sessions' ends on B: every session channel closed and its records written.
            if not velkit.poll(lambda: self.ended() >= self.ends + SESSIONS, 120, 0.2):
                raise RuntimeError("B never recorded the sessions' ends")
            self.ends += SESSIONS
            cpu = cpu_seconds(self.pid) - cpu0
        finally:
            for s in sessions:
                if s.poll() is None:
                    s.kill()
                    s.wait()
            for m in masters:
                m.terminate()
            for m in masters:
                m.wait()
        self.idle()
        opened.sort()
        return {"mem": (rss_sessions - rss_conns) / SESSIONS, "cpu": cpu / SESSIONS * 1000,
                "p50": statistics.median(opened) * 1000, "p99": opened[int(len(opened) * 0.99)] * 1000,
                "rate": SESSIONS / all_open}

    def close(self):
        self.peers.close()


def main():
    bench = Bench()
    figures = {n: [] for n in SIZES}
    loads = []
    try:
        bench.ends = bench.ended()
        for r in range(ROUNDS):
            order = SIZES[r % len(SIZES):] + SIZES[:r % len(SIZES)]
            for n in order:
                figures[n].append(bench.round(n))
                loads.append(os.getloadavg()[0])
    finally:
        bench.close()
    print("B's vel daemon with %d sessions open (%d connections x %d), %d rounds; load %.1f-%.1f"
          % (SESSIONS, CONNECTIONS, PER_CONNECTION, ROUNDS, min(loads), max(loads)))
    print("  %-6s %-22s %-22s %-22s %-22s %s" % ("hosts", "memory KB/session", "CPU ms/session",
                                                    "open p50 ms", "open p99 ms", "sessions/s"))
    for n in SIZES:
        f = figures[n]
        print("  %-6d %-22s %-22s %-22s %-22s %s" % (
            n, spread([x["mem"] for x in f], "%.0f"), spread([x["cpu"] for x in f], "%.1f"),
            spread([x["p50"] for x in f], "%.0f"), spread([x["p99"] for x in f], "%.0f"),
            spread([x["rate"] for x in f], "%.0f")))
    ratio = statistics.median(x["mem"] for x in figures[SIZES[-1]]) / max(
        1.0, statistics.median(x["mem"] for x in figures[SIZES[0]]))
    print("  memory per session, %d hosts / %d host: %.2f (goal <= 2: %s)"
          % (SIZES[-1], SIZES[0], ratio, "met" if ratio <= 2 else "NOT met"))


if __name__ == "__main__":
    main()
