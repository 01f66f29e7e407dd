"""B's `vel daemon` under load: its memory and threads while A's user runs sessions on it through the whole
path (stock ssh, `vel proxy`, A's `dial`, loopmesh, B's SSH service, the fake core), and what it keeps after.
B runs as users run it: rules switched on and the activity log recording. Memory does not depend on how busy
the machine is, so the figures are read once; the elapsed times beside them do.

Figures, from /proc/<pid>/status of B's daemon:
  - idle: VmRSS once B has applied its lease and settled;
  - exec: 16 sessions at once (`ssh b.vel 'echo ok'`), 10 rounds: the peak (VmHWM) and the most threads;
  - bulk: 4 sessions at once, each sending 256 MiB into `cat > /dev/null`: the peak and the most threads;
  - after: VmRSS 30 s after the last session ended.
The peak of each phase is counted from the phase's start (clear_refs resets VmHWM; without the right to, a
sampler's highest VmRSS stands in for it).
Goals: idle at most 15 MB, exec peak at most 32 MB, bulk peak at most 48 MB, after at most 20 MB.

  /usr/bin/python3 bench/daemon_load.py BUILD_DIR [SETTLE_SECONDS]
"""
import concurrent.futures
import os
import sys
import threading
import time

import benchkit
from benchkit import RECORD, RULES, proc_status

benchkit.setup()

import velkit  # noqa: E402
import sshkit  # noqa: E402

EXEC_SESSIONS, EXEC_ROUNDS = 16, 10
BULK_SESSIONS, BULK_BYTES = 4, 256 << 20
SETTLE = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
GOALS = {"idle": 15, "exec": 32, "bulk": 48, "after": 20}


class Sampler:
    """Reads VmRSS and the thread count every few milliseconds; keeps the highest of each."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = self.threads = 0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.rss = max(self.rss, proc_status(self.pid, "VmRSS"))
                self.threads = max(self.threads, proc_status(self.pid, "Threads"))
            except (OSError, KeyError):
                return
            self.stop.wait(0.005)

    def end(self):
        self.stop.set()
        self.t.join()


def phase(pid, work):
    """Runs work(); returns (peak kB, most threads, seconds)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets VmHWM to the current VmRSS
        hwm = True
    except OSError:
        hwm = False
    s = Sampler(pid)
    t0 = time.monotonic()
    try:
        work()
    finally:
        took = time.monotonic() - t0
        s.end()
    peak = max(proc_status(pid, "VmHWM"), s.rss) if hwm else s.rss
    return peak, s.threads, took


def main():
    peers = sshkit.Peers()
    try:
        peers.set_lease(rules=RULES, record=RECORD)
        pid = peers.b.daemon.pid
        proxy = "%s proxy -state %s %%h" % (velkit.binary("vel"), os.path.dirname(peers.a.sock))
        ssh = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
               "-o", "ProxyCommand=" + proxy, "-o", "UserKnownHostsFile=" + peers.known_hosts,
               "-l", peers.user.name, sshkit.NAME]
        env = {"PATH": "/usr/bin:/bin", "HOME": peers.dir}

        def run(argv):
            r = velkit.run(argv, env=env, timeout=600, user=peers.user, as_user=True)
            if r.returncode != 0:
                raise RuntimeError("%s failed (%d): %s" % (argv[-1], r.returncode, r.stderr.decode(errors="replace")))
            return r.stdout

        def quoted(argv):
            return " ".join("'%s'" % a.replace("'", "'\\''") for a in argv)

        run(ssh + ["true"])  # the first session warms the path (and the daemon's one-time set-up)
        time.sleep(5)  # settle, as an idle daemon does
        idle = proc_status(pid, "VmRSS")
        idle_threads = proc_status(pid, "Threads")

        def execs():
            with concurrent.futures.ThreadPoolExecutor(EXEC_SESSIONS) as pool:
                for _ in range(EXEC_ROUNDS):
                    outs = list(pool.map(lambda _: run(ssh + ["echo ok"]), range(EXEC_SESSIONS)))
                    if any(o != b"ok\n" for o in outs):
                        raise RuntimeError("an exec session answered %r" % outs)

        def bulks():
            send = ["/bin/sh", "-c", "head -c %d /dev/zero | %s" % (BULK_BYTES, quoted(ssh + ["cat > /dev/null"]))]
            with concurrent.futures.ThreadPoolExecutor(BULK_SESSIONS) as pool:
                list(pool.map(lambda _: run(send), range(BULK_SESSIONS)))

        e_peak, e_threads, e_took = phase(pid, execs)
        b_peak, b_threads, b_took = phase(pid, bulks)
        time.sleep(SETTLE)
        after = proc_status(pid, "VmRSS")
        after_threads = proc_status(pid, "Threads")
        load = os.getloadavg()
        mb = lambda kb: kb / 1024.0  # noqa: E731
        rows = [("idle", "VmRSS", idle, idle_threads, ""),
                ("exec", "peak", e_peak, e_threads,
                 "%d x %d sessions at once, %.1f s" % (EXEC_ROUNDS, EXEC_SESSIONS, e_took)),
                ("bulk", "peak", b_peak, b_threads,
                 "%d x %d MiB at once, %.1f s, %.0f MB/s in all" % (BULK_SESSIONS, BULK_BYTES >> 20, b_took,
                                                                   BULK_SESSIONS * BULK_BYTES / b_took / 1e6)),
                ("after", "VmRSS", after, after_threads, "%.0f s after the load" % SETTLE)]
        print("B's vel daemon under load (rules on, recording on); machine load %.1f %.1f %.1f"
              % load)
        for name, what, kb, threads, note in rows:
            goal = GOALS[name]
            print("  %-5s %-5s %6.1f MB  %3d threads  goal <= %d MB: %-7s %s"
                  % (name, what, mb(kb), threads, goal, "met" if mb(kb) <= goal else "NOT met", note))
    finally:
        peers.close()


if __name__ == "__main__":
    main()
