"""The application shell of Velmora on the loopback backend: the set-up hook's registrations and failures, and
the commands called from Debian's Chromium through `window.velmoraBridge` on the page of `main`, against the
real `vel daemon` on the fake cloud, scripted daemon sockets and a recording browser opener."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

import velkit
from daemonkit import Cloud, Machine, Stream

HERE = os.path.dirname(os.path.abspath(__file__))
FULL_REGISTRY = ["Setup", "Updates", "Preferences", "Notifications", "Connector", "Observer", "RemoteAccess",
                 "Presentation", "CodeView", "Shown", "Poller"]
# Registered by their own modules' set-up steps, which this build does not have yet.
NOT_BUILT = set()

OPENER = """#!/bin/sh
# A browser opener that records its arguments, one JSON array a line.
/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$HOME/opened.jsonl"
"""


def node_modules():
    return os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")


class Bridge:
    """Chromium on the page of `main`: one command a call."""

    def __init__(self, url, blocked=()):
        mods = node_modules()
        assert os.path.isdir(os.path.join(mods, "playwright-core")), "playwright-core is not installed in " + mods
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "shell_bridge.mjs"), url,
                                      json.dumps(list(blocked))], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "HOME": "/tmp",
                                                                  "VEL_NODE_MODULES": mods})
        assert self.proc.stdout.readline() == b"ready\n"

    def call(self, cmd, **args):
        self.proc.stdin.write((json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Shell:
    """Velmora for a home, with a recording opener first on PATH and its control socket through a relay of the
    home's user."""

    def __init__(self, home, *extra, wait_main=True, blocked=()):
        self.home = home
        self.blocked = blocked
        bindir = os.path.join(home.path, "bin")
        if not os.path.isdir(bindir):
            home.mkdir("bin", 0o755)
            home.write("bin/xdg-open", OPENER.encode(), 0o755)
        self.control_path = os.path.join(home.path, "ctl.sock")
        argv = [velkit.binary("Velmora"), "--backend=loopback", "--test-control=" + self.control_path, *extra]
        env = velkit.base_env(home, {"NO_AT_BRIDGE": "1", "PATH": bindir + ":/usr/bin:/bin"})
        self.proc = velkit.Process(argv, env=env, user=home.user)
        self.stream = None
        self.bridge = None
        if not wait_main:
            return
        self.url = self.proc.wait_for(r"^window main (\S+)$", 30, "stdout").group(1)
        assert velkit.poll(lambda: os.path.exists(self.control_path) or not self.proc.alive(), 30)
        self.stream = Stream(self.control_path, home.user, json.dumps({"op": "windows"}))
        json.loads(self.stream.readline())

    def ctl(self, **req):
        self.stream.send((json.dumps(req) + "\n").encode())
        answer = json.loads(self.stream.readline())
        assert "ok" in answer, (req, answer)
        return answer["ok"]

    def call(self, cmd, **args):
        if not self.bridge:
            self.bridge = Bridge(self.url, self.blocked)
        return self.bridge.call(cmd, **args)

    def opened(self):
        path = os.path.join(self.home.path, "opened.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        if self.bridge:
            self.bridge.close()
        if self.stream:
            self.stream.close()
        self.proc.kill()


class Sock:
    """A daemon.sock in the home that records each connection's bytes and answers with the next scripted
    reply: bytes, None (close at once) or "hold" (never answer, keep the connection)."""

    def __init__(self, home, replies=()):
        d = home.mkdir(velkit.STATE_DIR)
        self.path = os.path.join(d, "daemon.sock")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.listen(8)
        self.replies = list(replies)
        self.requests = []
        self.held = []
        self.watches = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while b"\n" not in data:
                b = c.recv(4096)
                if not b:
                    break
                data += b
            if data.startswith(b"watch\n"):
                self.watches.append(c)
                continue
            self.requests.append(data)
            reply = self.replies.pop(0) if self.replies else None
            if reply == "hold":
                self.held.append(c)
                continue
            if data.startswith(b"folders\n"):
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
            if reply is not None:
                c.sendall(reply)
            c.close()

    def send_view(self, view):
        self.watches[-1].sendall((json.dumps(view) + "\n").encode())

    def close(self):
        for c in self.held + self.watches:
            c.close()
        self.sock.close()


def view_of(devices, requests=(), device_id="dev_me", principal="p-1"):
    return {"live": True, "device_id": device_id, "account": {"principal_id": principal, "login": "me"},
            "policy": None, "devices": devices,
            "github": {"requests": [{"id": r, "machine": "m", "repository": "o/r", "action": {"kind": "read"},
                                     "choices": ["a", "b", "c"], "expires_at": 1} for r in requests],
                       "notices": []}}


def test_the_registry_in_order_and_the_menu_bar_failures(home):
    app = Shell(home)
    try:
        assert app.ctl(op="registry") == [n for n in FULL_REGISTRY if n not in NOT_BUILT]
    finally:
        app.close()
    app = Shell(home, "--test-fail=tray")
    try:
        app.proc.wait_for(r"^tray_unavailable$")
        assert velkit.poll(lambda: any(w["label"] == "main" and w["visible"] for w in app.ctl(op="windows")), 20)
        assert "Presentation" in app.ctl(op="registry")
        # Without the item the interface still hears of every published connection state.
        assert velkit.poll(lambda: [e["payload"]["state"] for e in app.ctl(op="emitted", label="main")
                                    if e["event"] == "remote-access-observed"], 30)
    finally:
        app.close()
    app = Shell(home, "--test-fail=tray,show", wait_main=False)
    try:
        assert app.proc.popen.wait(30) != 0
        assert "tray_unavailable\n" in app.proc.stderr()
    finally:
        app.close()
    # The test options need the test control socket.
    r = velkit.run([velkit.binary("Velmora"), "--backend=loopback", "--test-fail=bogus",
                    "--test-control=" + os.path.join(home.path, "c2")], home=home, timeout=30)
    assert r.returncode == 2


def test_clipboard_copies_of_listed_machines(home):
    sock = Sock(home)
    # The account comes from the test, not from a connector: the page's own account reads are held off.
    app = Shell(home, blocked=["connector_snapshot"])
    try:
        assert velkit.poll(lambda: sock.watches, 20)
        devices = [{"device_id": "dev_me", "name": "Me", "mode": "full_access", "state": "online", "alias": "me"},
                   {"device_id": "dev_2", "name": "Two", "mode": "workspace", "state": "online", "alias": "mac-2"},
                   {"device_id": "dev_3", "name": "Three", "mode": "read_only", "state": "offline"}]
        app.ctl(op="account", device_id="dev_me", principal_id="p-1")
        sock.send_view(view_of(devices))
        assert velkit.poll(lambda: app.call("code_view") != {"ok": None}, 20)
        assert app.call("copy_ssh_command", deviceId="dev_2") == {"ok": None}
        assert app.ctl(op="clipboard") == "ssh mac-2.vel"
        # Without an alias, unlisted, or without the argument: the clipboard stays as it was.
        cases = [({"deviceId": "dev_3"}, "machine_unavailable"), ({"deviceId": "dev_9"}, "machine_unavailable")]
        for args, code in cases:
            assert app.call("copy_ssh_command", **args) == {"error": code}
        missing = app.call("copy_ssh_command")
        assert "deviceId" in missing["error"] and "copy_ssh_command" in missing["error"]
        assert app.ctl(op="clipboard") == "ssh mac-2.vel"
        assert app.call("copy_device_id") == {"ok": None}
        assert app.ctl(op="clipboard") == "dev_me"
        # Without an account the menu bar knows no device.
        app.ctl(op="account", device_id=None)
        assert app.call("copy_device_id") == {"error": "device_unavailable"}
        assert app.call("copy_ssh_command", deviceId="dev_2") == {"error": "machine_unavailable"}
        assert app.ctl(op="clipboard") == "dev_me"
    finally:
        app.close()
        sock.close()


def test_github_decisions_that_do_not_fit_never_reach_the_daemon(home):
    sock = Sock(home)
    app = Shell(home)
    try:
        assert velkit.poll(lambda: sock.watches, 20)
        app.ctl(op="account", device_id="dev_me", principal_id="p-1")
        sock.send_view(view_of([], requests=["r1"]))
        assert velkit.poll(lambda: any(w["label"] == "github-approval" for w in app.ctl(op="windows")), 20)
        # github_decide belongs to the approval window; from `main` it is not allowed at all.
        assert "not allowed" in app.call("github_decide", request="r1", decision="deny")["error"]
    finally:
        app.close()
        sock.close()


@pytest.fixture
def machine():
    cloud = Cloud()
    m = Machine(cloud, "dev_shell")
    m.conn.set_intent(True)
    m.start()
    m.wait_status(lambda s: s["connected"])
    yield m
    m.close()
    cloud.close()


def test_workspace_folders_through_the_real_daemon(machine):
    app = Shell(machine.home)
    try:
        machine.set_core({"folders": {"folders": ["/w/a", "/w/b"]}})
        assert app.call("check_workspace_folders", folders=["/w/a", "/w/b"]) == {"ok": {"folders": ["/w/a", "/w/b"]}}
        machine.set_core({"folders": {"error": {"code": "folder_missing", "index": 1}}})
        assert app.call("check_workspace_folders", folders=["/w/a", "/w/b"]) == {
            "ok": {"code": "folder_missing", "index": 1}}
        assert app.call("check_workspace_folders", folders=["/w/a"]) == {"error": "folder_missing"}
    finally:
        app.close()


def test_workspace_folder_limits_and_unreachable_daemons(home):
    sock = Sock(home, [b"not json", "hold"])
    app = Shell(home, "--time-divisor=100")
    try:
        for bad in ([], ["/a"] * 33, ["/" + "a" * 1024]):
            assert app.call("check_workspace_folders", folders=bad) == {"error": "invalid_policy"}
        assert sock.requests == []
        # 32 folders of exactly 1,024 bytes go to the daemon.
        assert app.call("check_workspace_folders", folders=["/" + "a" * 1023] * 32) == {
            "error": "folders_unavailable"}
        assert len(sock.requests) == 1 and sock.requests[0].startswith(b"folders\n")
        # A daemon that never answers: the check gives up after its (divided) 130 s.
        start = time.monotonic()
        assert app.call("check_workspace_folders", folders=["/a"]) == {"error": "folders_unavailable"}
        assert time.monotonic() - start >= 1.3
    finally:
        app.close()
        sock.close()


def test_no_daemon_is_code_unavailable(home):
    app = Shell(home)
    try:
        assert app.call("check_workspace_folders", folders=["/a"]) == {"error": "code_unavailable"}
    finally:
        app.close()


def test_links_reach_the_opener_as_one_argument(home):
    app = Shell(home)
    try:
        assert app.call("open_link", link="privacy") == {"ok": None}
        assert app.call("open_system_settings", pane="login_items") == {"ok": None}
        assert app.opened() == [["https://velmora.co/privacy"], [os.path.join(home.path, ".config/autostart")]]
        assert app.call("open_link", link="release_notes") == {"error": "update_unavailable"}
        bad = app.call("open_link", link="Privacy")
        assert "invalid args `link` for command `open_link`" in bad["error"]
        # The log file is there once launch preparation recorded its failure (no core in this home): the
        # opener shows its folder.
        log = os.path.join(home.path, "Library/Logs")
        assert velkit.poll(lambda: any(f.startswith("connection.log") for _, _, fs in os.walk(log) for f in fs), 20)
        assert app.call("show_connection_log") == {"ok": None}
        assert len(app.opened()) == 3 and app.opened()[2][0].startswith(log + "/")
        status = app.call("update_status")["ok"]
        assert set(status) == {"state", "version", "progress", "checked_at_ms", "error"}
    finally:
        app.close()
