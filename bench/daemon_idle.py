"""An idle `vel daemon`'s footprint: resident memory and wake-ups per minute after start-up (joined, lease
applied, no sessions), read from /proc. Figures only.

Wake-ups are the context switches of all the daemon's threads (voluntary and involuntary) over the window.
The daemon's own periodic timers are the identity watcher (1 s), the admission watch (1 s), the cloud
session's renewal (20 s), the core reader (10 min) and the network node's map poll; about 120 a minute is
the floor those timers set.

Run: VEL_BUILD=build /usr/bin/python3 bench/daemon_idle.py [seconds]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests"))

from daemonkit import Cloud, Machine  # noqa: E402


def switches(pid):
    total = 0
    threads = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        threads += 1
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total, threads


def field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    cloud = Cloud()
    m = Machine(cloud, "dev_bench")
    try:
        d = m.start()
        m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        time.sleep(5)  # settle: first capability read, first renewals
        before, threads = switches(d.pid)
        time.sleep(window)
        after, threads = switches(d.pid)
        rss = field(d.pid, "VmRSS")
        hwm = field(d.pid, "VmHWM")
        per_min = (after - before) * 60.0 / window
        print("idle daemon: VmRSS %.1f MB (peak %.1f MB), %d threads, %.0f wake-ups per minute over %.0f s"
              % (rss / 1024, hwm / 1024, threads, per_min, window))
        print("goal: at most 15 MB resident; about 120 wake-ups a minute come from the two 1 s timers")
    finally:
        m.close()
        cloud.close()


if __name__ == "__main__":
    main()
