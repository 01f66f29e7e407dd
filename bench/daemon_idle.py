"""An idle `vel daemon`'s footprint: resident memory and wake-ups per minute after start-up (joined, lease
applied, no sessions), read from /proc. Figures only.

Wake-ups are the context switches of all the daemon's threads (voluntary and involuntary) over the window.
The daemon's own periodic timers are the identity watcher (1 s), the admission watch (1 s), the cloud
session's renewal (20 s), the core reader (10 min) and the network node's map poll; about 120 a minute is
the floor those timers set.

A second run does the same with the activity log recording: the lease's target asks for a record, so the
log opens and uploads its boot record; the daemon is then killed while a session's visit is open, a
session's records are appended to its log (by the actlog-writer test tool, with the device's own key), and
the daemon is started again. That start reads the log's files (the current file, the open visits), records
the boot and the visit's "restart" end, and uploads every record in frames that the cloud confirms. Resident
and peak memory are read after it settled.

Run: VEL_BUILD=build /usr/bin/python3 bench/daemon_idle.py [seconds]
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests"))

import velkit  # noqa: E402
from daemonkit import Cloud, Machine, lease  # noqa: E402

# The session written between the two starts: this many records with scripts of this many bytes.
SESSION_RECORDS = 400
SESSION_SCRIPT = 2000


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


def measure(d, window):
    time.sleep(5)  # settle: first capability read, first renewals
    before, threads = switches(d.pid)
    time.sleep(window)
    after, threads = switches(d.pid)
    return field(d.pid, "VmRSS"), field(d.pid, "VmHWM"), threads, (after - before) * 60.0 / window


def idle(window):
    cloud = Cloud()
    m = Machine(cloud, "dev_bench")
    try:
        d = m.start()
        m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        rss, hwm, threads, per_min = measure(d, window)
        print("idle daemon: VmRSS %.1f MB (peak %.1f MB), %d threads, %.0f wake-ups per minute over %.0f s"
              % (rss / 1024, hwm / 1024, threads, per_min, window))
    finally:
        m.close()
        cloud.close()


def log_frames(cloud, device_id, count, timeout=12):
    r = cloud.call("/_test/wait/%s?type=log&frames=%d&timeout=%d" % (device_id, count, timeout))
    if not r["ok"]:
        raise TimeoutError("the daemon uploaded %d log frames, not %d" % (len(r["frames"]), count))
    return r["frames"]


def confirm_all(cloud, device_id, last_n, seen):
    """Confirms every frame uploaded after the first `seen` until the one that holds record `last_n`; returns
    the number of frames taken."""
    first = seen
    while True:
        frames = log_frames(cloud, device_id, seen + 1)
        seen = len(frames)
        f = frames[-1]
        through = f["from"] + len(f["records"]) - 1
        cloud.call("/_test/push/" + device_id, {"frame": {"type": "logged", "queue": f["queue"], "through": through}})
        if through >= last_n:
            return seen - first


def recording(window):
    cloud = Cloud()
    m = Machine(cloud, "dev_rec")
    try:
        l = lease()
        l["target"]["record"] = {"notice": "This session is recorded."}
        cloud.control(m.device_id, lease=l)
        m.start()
        m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        log_frames(cloud, m.device_id, 1)  # the first opening's boot record

        # A restart in the middle of a session: the daemon is killed with the session's visit open and its
        # records are appended by the log's own code, signed with the device key.
        m.daemon.kill()
        before = len(log_frames(cloud, m.device_id, 0))
        log_dir = os.path.join(m.device_dir, "log")
        seed = m.home.write("seed", m.conn.seed)
        r = velkit.run([velkit.binary("actlog-writer"), "--dir", log_dir, "--key", seed, "--device", m.device_id,
                        "--count", str(SESSION_RECORDS), "--script-bytes", str(SESSION_SCRIPT)], home=m.home)
        if r.returncode != 0:
            raise RuntimeError("actlog-writer: " + r.stderr.decode())
        last = int(r.stdout.split()[-1]) + 2  # the writer's last record, then the boot and the restart end
        # the visit the session ran in was still open when the daemon was killed
        m.home.write("open.json.new", json.dumps(
            [{"id": "vis_" + "0123456789abcdef" * 2, "source": "dev_visitor"}]) + "\n")
        os.rename(os.path.join(m.home.path, "open.json.new"), os.path.join(log_dir, "open.json"))

        d = m.start()
        m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        frames = confirm_all(cloud, m.device_id, last, before)
        rss, hwm, threads, per_min = measure(d, window)
        print("recording daemon: VmRSS %.1f MB (peak %.1f MB), %d threads, %.0f wake-ups per minute over %.0f s;"
              " %d records uploaded in %d frames after the restart"
              % (rss / 1024, hwm / 1024, threads, per_min, window, last, frames))
    finally:
        m.close()
        cloud.close()


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    idle(window)
    recording(window)
    print("goal: at most 15 MB resident, peak under 15 MB with recording on; about 120 wake-ups a minute come"
          " from the two 1 s timers")


if __name__ == "__main__":
    main()
