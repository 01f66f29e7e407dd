"""Helpers for the private-network tests: the coordinator fake in a subprocess and mesh-node processes."""

import json
import queue
import subprocess
import threading
import time
import urllib.error
import urllib.request

import velkit


class Coordinator(velkit.Fake):
    """testkit/fakes/coordinator.py in its own process; ends when the test closes its stdin."""

    def __init__(self, hold=2.0, online=30.0):
        super().__init__("coordinator.py", "--hold", str(hold), "--online", str(online))
        self.timeout = 10

    def call(self, hook, body=None):
        return super().call("/_test/" + hook, body)

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def authkey(self, reusable=False):
        return self.call("authkey", {"reusable": reusable})["auth_key"]


class MeshNode:
    """One mesh-node process: commands in, replies and events out."""

    def __init__(self, state, control, authkey="", hostname="vel", timeout=15, wait=True):
        self.state = state
        args = [velkit.binary("mesh-node"), "--state", state, "--control", control,
                "--hostname", hostname, "--timeout", str(timeout)]
        if authkey:
            args += ["--authkey", authkey]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.events = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.self = None
        if wait:
            ev = self.wait_event(lambda e: e["event"] in ("started", "start_failed"), timeout + 5)
            assert ev["event"] == "started", ev
            self.self = ev["self"]

    @property
    def key(self):
        return self.self["node_key"]

    @property
    def addr(self):
        return self.self["addrs"][0]

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "reply" in msg:
                self.replies.put(msg["reply"])
            else:
                with self.cv:
                    self.events.append(msg)
                    self.cv.notify_all()
        with self.cv:
            self.events.append({"event": "exit"})
            self.cv.notify_all()

    def cmd(self, line, timeout=20):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def wait_event(self, pred, timeout=15):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such event; events: %r" % self.events[-20:])
                self.cv.wait(left)

    def has_event(self, pred):
        with self.cv:
            return any(pred(e) for e in self.events)

    def logs(self):
        with self.cv:
            return [e["line"] for e in self.events if e["event"] == "log"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
            except Exception:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# The flooding process: `count` TCP connections to dst:port that never send a byte, each reopened as soon as
# the far side closes it (or refuses it), but not sooner than `pause` seconds after it was last opened (against
# a far side that closes at once the flood would otherwise open tens of thousands of connections a second and
# fill the machine with closed sockets), until its standard input ends or `limit` seconds pass. Sources are
# bound round-robin from the comma-separated list (the kernel's choice when empty). One JSON line once `count`
# connections have been established (the far side closing some at once keeps the flood from holding all of
# them together), one with the totals at the end.
_FLOOD = r"""
import json, selectors, socket, sys, threading, time
dst, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
limit, pause = float(sys.argv[4]), float(sys.argv[5])
sources = [s for s in sys.argv[6].split(",") if s] or [None]
sel = selectors.DefaultSelector()
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
totals = {"opened": 0, "closed": 0, "failed": 0}
started = {}  # connection number -> when it was last opened
due = []  # (when, connection number) of closed connections to reopen

def open_one(i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    if sources[i % len(sources)]:
        s.bind((sources[i % len(sources)], 0))
    s.connect_ex((dst, port))
    sel.register(s, selectors.EVENT_WRITE, i)
    started[i] = time.monotonic()

def reopen(s, i, what):
    totals[what] += 1
    sel.unregister(s)
    s.close()
    due.append((started[i] + pause, i))

for i in range(count):
    open_one(i)
ready = False
end = time.monotonic() + limit
while not stop.is_set() and time.monotonic() < end:
    now = time.monotonic()
    for when, i in [d for d in due if d[0] <= now]:
        open_one(i)
    due = [d for d in due if d[0] > now]
    wait = min([0.1] + [d[0] - now for d in due])
    for key, ev in sel.select(max(wait, 0)):
        s, i = key.fileobj, key.data
        if ev & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                reopen(s, i, "failed")
                continue
            totals["opened"] += 1
            sel.modify(s, selectors.EVENT_READ, i)
        else:
            try:
                gone = s.recv(1) == b""
            except OSError:
                gone = True
            if gone:
                reopen(s, i, "closed")
    if not ready and totals["opened"] >= count:
        ready = True
        print(json.dumps({"ready": True}), flush=True)
print(json.dumps(totals), flush=True)
"""


class Flood:
    """A local process that keeps `count` idle connections open to dst:port and reopens them as they close."""

    def __init__(self, dst, port, count=200, sources=(), limit=60, pause=0.1):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", _FLOOD, dst, str(port), str(count), str(limit),
                                      str(pause), ",".join(sources)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline() or "{}")
        if not first.get("ready"):
            self.stop()
            raise AssertionError(f"the flood never established {count} connections: {first}")

    def stop(self):
        """Ends the flood; returns its totals (opened, closed by the far side, failed to connect)."""
        try:
            self.proc.stdin.close()
            out = self.proc.stdout.read()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            out = ""
        lines = [l for l in out.splitlines() if l.strip()]
        return json.loads(lines[-1]) if lines else {}
