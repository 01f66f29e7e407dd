"""The desktop application beside the real `vel daemon` on one home: figures only.

1. Idle: Velmora with `main` hidden (closed by the person, kept in the menu bar) and its background tasks
   running, against the daemon it watches, over the same window: CPU time (user and system, from
   /proc/<pid>/stat) and wake-ups (context switches of all threads) per minute. Goal: the application costs
   no more than the daemon.
2. Folder check: `check_workspace_folders` with 32 folders, called from Chromium on the page of `main`
   through `window.velmoraBridge` (the loopback backend, the application's client of daemon.sock, the
   daemon, its core), against the same exchange made directly on daemon.sock by a Python client of the
   home's user. Best of five alternating rounds of sequential calls each. Goal: within 1.1x of the direct exchange.

Run: VEL_BUILD=build /usr/bin/python3 bench/app_shell.py [seconds]
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testkit"))
sys.path.insert(0, os.path.join(HERE, "..", "testkit", "tests"))

import velkit  # noqa: E402
from daemonkit import Cloud, Machine, Stream  # noqa: E402

FOLDERS = ["/w/folder-%02d" % i for i in range(32)]
CALLS = 20
ROUNDS = 5
TICK = os.sysconf("SC_CLK_TCK")

DIRECT = r"""
import json, socket, sys, time
path, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = b"folders\n" + json.dumps({"folders": json.loads(sys.argv[4])}, separators=(",", ":")).encode()
best = None
for _ in range(rounds):
    t = time.perf_counter()
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.sendall(body)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            reply += b
        s.close()
        assert len(json.loads(reply)["folders"]) == 32, reply
    us = (time.perf_counter() - t) * 1e6 / n
    best = us if best is None else min(best, us)
print("%.1f" % best)
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def sample(pids):
    return {name: (cpu_seconds(pid), switches(pid)) for name, pid in pids.items()}


class App:
    """Velmora on the loopback backend for the machine's home, with its test control socket."""

    def __init__(self, home):
        self.control = os.path.join(home.path, "ctl.sock")
        argv = [velkit.binary("Velmora"), "--backend=loopback", "--test-control=" + self.control]
        self.proc = velkit.Process(argv, env=velkit.base_env(home, {"NO_AT_BRIDGE": "1"}), user=home.user)
        self.url = self.proc.wait_for(r"^window main (\S+)$", 30, "stdout").group(1)
        assert velkit.poll(lambda: os.path.exists(self.control), 30)
        self.stream = Stream(self.control, home.user, json.dumps({"op": "windows"}))
        json.loads(self.stream.readline())

    def ctl(self, **req):
        self.stream.send((json.dumps(req) + "\n").encode())
        return json.loads(self.stream.readline())

    def main_visible(self):
        return [w for w in self.ctl(op="windows")["ok"] if w["label"] == "main"][0]["visible"]

    def close(self):
        self.stream.close()
        self.proc.kill()


def idle(m, app, window):
    app.ctl(op="user", label="main", action="close")
    assert not app.main_visible()
    time.sleep(5)  # settle: the tasks' first passes
    pids = {"Velmora": app.proc.pid, "vel daemon": m.daemon.pid}
    before = sample(pids)
    time.sleep(window)
    after = sample(pids)
    figures = {}
    for name in pids:
        cpu = (after[name][0] - before[name][0]) * 60.0 / window
        wakes = (after[name][1] - before[name][1]) * 60.0 / window
        figures[name] = (cpu, wakes)
        print("idle %-10s: %.2f s CPU and %.0f wake-ups per minute over %.0f s" % (name, cpu, wakes, window))
    app_cpu, app_wakes = figures["Velmora"]
    daemon_cpu, daemon_wakes = figures["vel daemon"]
    print("idle: Velmora/daemon CPU %.2fx, wake-ups %.2fx (goal: at most 1x)"
          % (app_cpu / daemon_cpu if daemon_cpu else float("inf"), app_wakes / daemon_wakes))


def folders(m, app):
    m.set_core({"folders": {"folders": FOLDERS}})
    socket_path = os.path.join(m.home.state_dir, "daemon.sock")
    mods = os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")
    direct_us, app_us = [], []
    # Rounds alternate between the two clients, so a change in the machine's load weighs on both alike.
    for _ in range(ROUNDS):
        direct = velkit.run(["/usr/bin/python3", "-c", DIRECT, socket_path, str(CALLS), "1", json.dumps(FOLDERS)],
                            home=m.home, timeout=600)
        if direct.returncode != 0:
            raise RuntimeError("direct client: " + direct.stderr.decode())
        direct_us.append(float(direct.stdout))
        through = subprocess.run(["node", os.path.join(HERE, "app_shell_folders.mjs"), app.url, str(CALLS), "1",
                                  json.dumps(FOLDERS)], capture_output=True, timeout=600,
                                 env={"PATH": "/usr/bin:/bin", "HOME": "/tmp", "VEL_NODE_MODULES": mods})
        if through.returncode != 0:
            raise RuntimeError("Chromium: " + through.stderr.decode())
        app_us.append(float(through.stdout))
    print("check_workspace_folders, 32 folders: %.0f us through Velmora from Chromium, %.0f us directly on"
          " daemon.sock (best of %d alternating rounds of %d calls): %.2fx (goal: at most 1.1x)"
          % (min(app_us), min(direct_us), ROUNDS, CALLS, min(app_us) / min(direct_us)))


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    cloud = Cloud()
    m = Machine(cloud, "dev_bench")
    app = None
    try:
        m.conn.set_intent(True)
        m.start()
        m.wait_status(lambda s: s["connected"])
        app = App(m.home)
        idle(m, app, window)
        folders(m, app)
    finally:
        if app:
            app.close()
        m.close()
        cloud.close()


if __name__ == "__main__":
    main()
