"""The desktop application's daemon view watch and GitHub approval window, with Velmora on the loopback backend:
`code-view` events to `main` from the real daemon, and the approval window's rules against a scripted
daemon.sock whose views the test sends."""

import json
import os
import socket
import threading
import time

import pytest

import velkit
from daemonkit import Cloud, Machine, Stream
from runtimekit import ScriptedDaemonSock

APPROVAL = "github-approval"


class App:
    """Velmora for a home on the loopback backend, with its test control socket driven through a relay of the
    home's user (the socket answers only its own user)."""

    def __init__(self, home, monitor=None, exe=None):
        self.home = home
        self.control_path = os.path.join(home.path, "ctl.sock")
        argv = [exe or velkit.binary("Velmora"), "--backend=loopback", "--test-control=" + self.control_path]
        if monitor:
            argv.append("--monitor=" + monitor)
        self.proc = velkit.Process(argv, env=velkit.base_env(home, {"NO_AT_BRIDGE": "1"}), user=home.user)
        assert velkit.poll(lambda: os.path.exists(self.control_path) or not self.proc.alive(), 30)
        assert self.proc.alive(), self.proc.stderr()
        self.stream = Stream(self.control_path, home.user, json.dumps({"op": "windows"}))
        json.loads(self.stream.readline())

    def call(self, **req):
        self.stream.send((json.dumps(req) + "\n").encode())
        answer = json.loads(self.stream.readline())
        assert "ok" in answer, (req, answer)
        return answer["ok"]

    def emitted(self, label):
        return self.call(op="emitted", label=label)

    def views(self, label="main"):
        return [e["payload"] for e in self.emitted(label) if e["event"] == "code-view"]

    def wait_views(self, label, pred, timeout=30):
        last = None

        def check():
            nonlocal last
            last = self.views(label)
            return pred(last)

        assert velkit.poll(check, timeout, 0.05), last
        return last

    def window(self, label):
        for w in self.call(op="windows"):
            if w["label"] == label:
                return w
        return None

    def close(self):
        self.stream.close()
        self.proc.kill()


def test_code_view_events_follow_the_real_daemon():
    cloud = Cloud()
    m = Machine(cloud, "dev_app")
    app = None
    try:
        lease = {"epoch": 1, "revision": "r1",
                 "target": {"grant_id": "g1", "grant_revision": 1,
                            "policy": {"revision": 4, "mode": "workspace", "folders": ["/w"]}, "rules": None},
                 "sources": [], "hosts": [], "approval": None,
                 "account": {"principal_id": "p-1", "login": "person"},
                 "devices": [{"device_id": "dev_app", "name": "Mac 2", "mode": "workspace", "alias": "mac-2",
                              "state": "online"}]}
        cloud.control("dev_app", lease=lease)
        m.conn.set_intent(True)
        m.start()
        m.wait_status(lambda s: s["connected"])
        app = App(m.home)
        views = app.wait_views("main", lambda vs: any(v and v["live"] for v in vs))
        live = [v for v in views if v and v["live"]][-1]
        assert live["device_id"] == "dev_app"
        assert live["account"] == {"login": "person", "principal_id": "p-1"}
        assert live["policy"] == {"revision": 4, "mode": "workspace", "folders": ["/w"]}
        assert [d["device_id"] for d in live["devices"]] == ["dev_app"]
        assert None not in views
        # The daemon goes: exactly one null, and nothing more while it is away (its failed connections send
        # nothing), then views again when it is back. A daemon that is slow to stop may still send the view of
        # its own going offline before its socket closes; the null follows it.
        count = len(views)
        m.daemon.stop()
        app.wait_views("main", lambda vs: None in vs[count:])
        m.start()
        views = app.wait_views("main", lambda vs: len(vs) > count + 1 and vs[-1] and vs[-1]["live"])
        away = views.index(None, count)
        assert all(v is not None and v["live"] is False for v in views[count:away]), views[count:away]
        assert None not in views[away + 1:]
    finally:
        if app:
            app.close()
        m.close()
        cloud.close()


class Watch(ScriptedDaemonSock):
    """A scripted daemon.sock for `watch`: each accepted connection is held; the test sends lines to the
    current one and can drop it."""

    def __init__(self, home):
        self.conns = []
        self.cv = threading.Condition()
        self.closed = False
        super().__init__(home)

    def answer(self, conn, data):
        if data != b"watch\n":
            return False
        with self.cv:
            if self.closed:
                return False
            self.conns.append(conn)
            self.cv.notify_all()
        return True

    def wait_connection(self, n, timeout=20):
        with self.cv:
            assert self.cv.wait_for(lambda: len(self.conns) >= n, timeout), "no watch connection %d" % n

    def send(self, view):
        self.conns[-1].sendall((json.dumps(view) + "\n").encode())

    def drop(self):
        self.conns[-1].shutdown(socket.SHUT_RDWR)
        self.conns[-1].close()

    def close(self):
        with self.cv:
            self.closed = True
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        super().close()


def gh_view(requests, device_id="dev_me", principal="p-1"):
    return {"live": True, "device_id": device_id, "account": {"principal_id": principal, "login": "me"},
            "policy": None, "devices": [],
            "github": {"requests": [{"id": r, "machine": "m", "repository": "o/r", "action": {"kind": "read"},
                                     "choices": ["a", "b", "c"], "expires_at": 1} for r in requests],
                       "notices": []}}


@pytest.mark.parametrize("monitor,position", [(None, (760, 48)), ("2560x1440+200+100@2", (540, 98)),
                                              ("1000x800-1000+0@1", (-700, 48))])
def test_the_approval_window_opens_where_it_should(home, monitor, position):
    w = Watch(home)
    app = App(home, monitor)
    try:
        app.call(op="account", device_id="dev_me", principal_id="p-1")
        w.wait_connection(1)
        w.send(gh_view(["r1"]))
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        win = app.window(APPROVAL)
        assert (win["x"], win["y"]) == position
        assert (win["width"], win["height"], win["title"], win["focused"]) == (400, 400, "Velmora", True)
        got = app.wait_views(APPROVAL, lambda vs: vs and vs[-1])
        assert [r["id"] for r in got[-1]["github"]["requests"]] == ["r1"]
    finally:
        app.close()
        w.close()


def test_without_a_primary_monitor_the_system_places_it(home):
    w = Watch(home)
    app = App(home, "none")
    try:
        app.call(op="account", device_id="dev_me", principal_id="p-1")
        w.wait_connection(1)
        w.send(gh_view(["r1"]))
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        assert (app.window(APPROVAL)["x"], app.window(APPROVAL)["y"]) == (0, 0)
    finally:
        app.close()
        w.close()


def test_the_approval_window_rules(home):
    w = Watch(home)
    app = App(home)

    def send_and_settle(view):
        """Sends the view twice and waits until the window was sent both: the first one's window work was
        posted to the run loop before the second was read."""
        n = len(app.views(APPROVAL))
        w.send(view)
        w.send(view)
        return app.wait_views(APPROVAL, lambda vs: len(vs) >= n + 2)[-1]

    try:
        app.call(op="account", device_id="dev_me", principal_id="p-1")
        w.wait_connection(1)
        w.send(gh_view(["r1"]))
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        # Closed by the person, it stays closed for the same request.
        app.call(op="user", label=APPROVAL, action="close")
        assert app.window(APPROVAL) is None
        assert [r["id"] for r in send_and_settle(gh_view(["r1"]))["github"]["requests"]] == ["r1"]
        assert app.window(APPROVAL) is None
        # A new request opens it again; while it is open, another new one only sends the view.
        w.send(gh_view(["r1", "r2"]))
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        got = send_and_settle(gh_view(["r1", "r2", "r3"]))
        assert [r["id"] for r in got["github"]["requests"]] == ["r1", "r2", "r3"]
        assert [x["label"] for x in app.call(op="windows")].count(APPROVAL) == 1
        # The daemon goes: the window hears null and the offered ids are forgotten.
        app.call(op="user", label=APPROVAL, action="close")
        n = len(app.views(APPROVAL))
        w.drop()
        assert app.wait_views(APPROVAL, lambda vs: len(vs) > n)[-1] is None
        # Back after reconnection, the same pending request opens the window again.
        w.wait_connection(2)
        w.send(gh_view(["r1"]))
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        app.call(op="user", label=APPROVAL, action="close")
        # A view of another account, of another device, or with no account at the menu bar counts as none.
        assert send_and_settle(gh_view(["r9"], principal="p-other")) is None
        assert send_and_settle(gh_view(["r9"], device_id="dev_other")) is None
        app.call(op="account", device_id=None)
        assert send_and_settle(gh_view(["r9"])) is None
        assert app.window(APPROVAL) is None
        # The account comes (the menu bar syncs at once): the stored view opens the window.
        app.call(op="account", device_id="dev_me", principal_id="p-1")
        assert velkit.poll(lambda: app.window(APPROVAL), 20)
        # The window's line reaches standard output after the window exists: wait for it, then count.
        opened = lambda: app.proc.stdout().count("window %s " % APPROVAL)
        assert velkit.poll(lambda: opened() >= 4, 20)
        assert opened() == 4
        # Main heard every view, whatever the account.
        assert len([v for v in app.views("main") if v]) == 13
    finally:
        app.close()
        w.close()


def test_bad_lines_drop_the_connection_once_each(home):
    w = Watch(home)
    app = App(home)
    try:
        w.wait_connection(1)
        w.send(gh_view([]))
        app.wait_views("main", lambda vs: len(vs) == 1)
        w.conns[-1].sendall(b'{"live":"yes"}\n')
        app.wait_views("main", lambda vs: len(vs) == 2 and vs[-1] is None)
        w.wait_connection(2)
        # A line of exactly 1 MiB with its line feed is read; one byte more drops the connection.
        v = gh_view([])
        text = json.dumps(v)
        w.conns[-1].sendall((text + " " * ((1 << 20) - 1 - len(text)) + "\n").encode())
        app.wait_views("main", lambda vs: len(vs) == 3 and vs[-1] is not None)
        w.conns[-1].sendall((text + " " * ((1 << 20) - len(text)) + "\n").encode())
        app.wait_views("main", lambda vs: len(vs) == 4 and vs[-1] is None)
        w.wait_connection(3)
    finally:
        app.close()
        w.close()
