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
