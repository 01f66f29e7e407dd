# ctest: HEAVY (the application and headless Chromium at once)
"""The application shell of Velmora on the loopback backend: the set-up hook's registrations and failures, and
the commands called from Debian's Chromium through `window.velmoraBridge` on the page of `main`, against the
real `vel daemon` on the fake cloud, scripted daemon sockets and a recording browser opener."""

import http.client
import json
import os
import subprocess
import time

import pytest

import velkit
from daemonkit import Cloud, Machine, Stream
from test_code_agent_launch import Systemctl, agent_json
from runtimekit import (IDENTIFIER, ScriptedDaemonSock, Tool, bundle_exe, chown_tree, companion, connector_calls,
                        fake_lines, make_bundle, make_connector_app, write_fake)

HERE = os.path.dirname(os.path.abspath(__file__))
FULL_REGISTRY = ["Setup", "Updates", "Preferences", "Notifications", "Connector", "ConnectorSeam", "Observer",
                 "RemoteAccess", "Presentation", "CodeView", "Shown", "Poller"]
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
    """Velmora for a home (this build's, or the executable `exe`), with a recording opener first on PATH and its
    control socket through a relay of the home's user."""

    def __init__(self, home, *extra, wait_main=True, blocked=(), exe=None, tools=None, env=None):
        self.home = home
        self.blocked = blocked
        bindir = os.path.join(home.path, "bin")
        if not os.path.isdir(bindir):
            home.mkdir("bin", 0o755)
            home.write("bin/xdg-open", OPENER.encode(), 0o755)
        for name, target in (tools or {}).items():
            if not os.path.lexists(os.path.join(bindir, name)):
                os.symlink(target, os.path.join(bindir, name))
        self.control_path = os.path.join(home.path, "ctl.sock")
        argv = [exe or velkit.binary("Velmora"), "--backend=loopback", "--test-control=" + self.control_path, *extra]
        env = velkit.base_env(home, {"NO_AT_BRIDGE": "1", "PATH": bindir + ":/usr/bin:/bin", **(env or {})})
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


class Sock(ScriptedDaemonSock):
    """A daemon.sock in the home that records each connection's bytes and answers with the next scripted
    reply: bytes, None (close at once) or "hold" (never answer, keep the connection). Status requests (the
    automatic-update task asks one every pass) are counted apart and answered as a daemon in use."""

    def __init__(self, home, replies=(), drop_watches=False):
        self.replies = list(replies)
        self.requests = []
        self.held = []
        self.watches = []
        self.statuses = 0
        self.drop_watches = drop_watches
        self.watch_count = 0
        super().__init__(home)

    def answer(self, conn, data):
        if data.startswith(b"watch\n"):
            self.watch_count += 1
            if self.drop_watches:
                return False
            self.watches.append(conn)
            return True
        if data == b"status\n":
            self.statuses += 1
            conn.sendall(b'{"connected":true,"in_use":true}\n')
            return False
        self.requests.append(data)
        reply = self.replies.pop(0) if self.replies else None
        if reply == "hold":
            self.held.append(conn)
            return True
        if data.startswith(b"folders\n"):
            self.read_to_end(conn)
        if reply is not None:
            conn.sendall(reply)
        return False

    def send_view(self, view):
        self.watches[-1].sendall((json.dumps(view) + "\n").encode())

    def close(self):
        for c in self.held + self.watches:
            c.close()
        super().close()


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
        # A clipboard that refuses the text: both say so, and the clipboard keeps what it had.
        assert app.ctl(op="clipboard", available=False) == "dev_me"
        assert app.call("copy_ssh_command", deviceId="dev_2") == {"error": "clipboard_unavailable"}
        assert app.call("copy_device_id") == {"error": "clipboard_unavailable"}
        assert app.ctl(op="clipboard", available=True) == "dev_me"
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


def raw_call(app, cmd, body):
    """One command with `body` as its arguments' text, posted as the window's page posts it."""
    origin, fragment = app.url.split("#", 1)
    port = int(origin.split("/")[2].split(":")[1])
    token = dict(p.split("=", 1) for p in fragment.split("&"))["token"]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/ipc/" + cmd, body=body.encode(),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        reply = conn.getresponse()
        assert reply.status == 200
        return json.loads(reply.read())
    finally:
        conn.close()


# A clipboard program that records its arguments and what it was given, one JSON object a line.
CLIPBOARD_PROGRAM = """#!/bin/sh
/usr/bin/python3 -c 'import json,sys; print(json.dumps({"argv": sys.argv[1:], "text": sys.stdin.read()}))' "$@" \\
  >> "$HOME/clipboard.jsonl"
"""


@pytest.mark.parametrize("session,program,argv", [
    ({"DISPLAY": ":7"}, "xclip", ["-selection", "clipboard"]),
    ({"WAYLAND_DISPLAY": "wayland-7", "DISPLAY": ":7"}, "wl-copy", []),
    ({}, None, None),
], ids=["x", "wayland", "no-session"])
def test_clipboard_copies_reach_the_desktop_session(home, session, program, argv):
    # Where the environment names a desktop session, a copy also reaches that session's clipboard program;
    # without one the text stays the application's own.
    home.mkdir("bin", 0o755)
    home.write("bin/xdg-open", OPENER.encode(), 0o755)
    for name in ("xclip", "wl-copy"):
        home.write("bin/" + name, CLIPBOARD_PROGRAM.encode(), 0o755)
    sock = Sock(home)
    app = Shell(home, blocked=["connector_snapshot"], env=session)
    try:
        assert velkit.poll(lambda: sock.watches, 20)
        devices = [{"device_id": "dev_me", "name": "Me", "mode": "full_access", "state": "online", "alias": "me"},
                   {"device_id": "dev_2", "name": "Two", "mode": "workspace", "state": "online", "alias": "mac-2"}]
        app.ctl(op="account", device_id="dev_me", principal_id="p-1")
        sock.send_view(view_of(devices))
        assert velkit.poll(lambda: app.call("code_view") != {"ok": None}, 20)
        assert app.call("copy_ssh_command", deviceId="dev_2") == {"ok": None}
        assert app.call("copy_device_id") == {"ok": None}
        assert app.ctl(op="clipboard") == "dev_me"
        path = os.path.join(home.path, "clipboard.jsonl")
        got = []
        if os.path.exists(path):
            with open(path) as f:
                got = [json.loads(line) for line in f]
        want = [] if program is None else [{"argv": argv, "text": "ssh mac-2.vel"}, {"argv": argv, "text": "dev_me"}]
        assert got == want
    finally:
        app.close()
        sock.close()


def test_the_folder_picker_where_no_dialog_can_be_shown(home):
    # The loopback window has no native dialogs: the picker says so instead of answering as if cancelled.
    app = Shell(home)
    try:
        assert app.call("pick_workspace_folders") == {"error": "dialog_unavailable"}
    finally:
        app.close()
    # Where a dialog reaches someone (here scripted answers), the chosen folders come back, and a cancel is [].
    answers = home.write("answers.txt", '["/srv/a", "file://localhost/srv/b%20c"]\nnone\n', 0o644)
    app = Shell(home, "--dialog-answers=" + answers)
    try:
        assert app.call("pick_workspace_folders") == {"ok": ["/srv/a", "/srv/b c"]}
        assert app.call("pick_workspace_folders") == {"ok": []}
    finally:
        app.close()


def test_a_key_given_twice_is_invalid_args(home):
    app = Shell(home)
    try:
        cases = [
            ('{"link":"privacy","link":"release_notes"}', "link", "the key is repeated"),
            ('{"link":"release_notes","link":"privacy"}', "link", "the key is repeated"),
            ('{"link":"privacy","more":[{"a":1,"a":2}]}', "more", 'duplicate member "a"'),
        ]
        for body, key, why in cases:
            assert raw_call(app, "open_link", body) == {
                "error": "invalid args `%s` for command `open_link`: %s" % (key, why)}, body
        assert app.opened() == []
        assert raw_call(app, "open_link", '{"link":"privacy"}') == {"ok": None}
        assert app.opened() == [["https://velmora.co/privacy"]]
    finally:
        app.close()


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
        # The permission is decided (no notification server outside a bundle): the desktop's notification
        # settings, GNOME's before KDE's, when one is in PATH; none there: no help to open.
        assert app.call("open_system_settings", pane="notifications") == {"error": "help_unavailable"}
        home.write("bin/systemsettings", OPENER.replace("opened.jsonl", "settings.jsonl").encode(), 0o755)
        assert app.call("open_system_settings", pane="notifications") == {"ok": None}
        home.write("bin/gnome-control-center", OPENER.replace("opened.jsonl", "settings.jsonl").encode(), 0o755)
        assert app.call("open_system_settings", pane="notifications") == {"ok": None}
        with open(os.path.join(home.path, "settings.jsonl")) as f:
            assert [json.loads(line) for line in f] == [["kcm_notifications"], ["notifications"]]
        assert len(app.opened()) == 2
        assert app.call("open_link", link="release_notes") == {"error": "update_unavailable"}
        bad = app.call("open_link", link="Privacy")
        assert "invalid args `link` for command `open_link`" in bad["error"]
        # The log file is there once launch preparation recorded its failure (no core in this home): the
        # opener shows its folder.
        log = velkit.places.log_dir(home)
        assert velkit.poll(lambda: any(f.startswith("connection.log") for _, _, fs in os.walk(log) for f in fs), 20)
        assert app.call("show_connection_log") == {"ok": None}
        assert len(app.opened()) == 3 and app.opened()[2] == [log]
        status = app.call("update_status")["ok"]
        assert set(status) == {"state", "version", "progress", "checked_at_ms", "error"}
    finally:
        app.close()


@pytest.mark.parametrize("xdg", ["unset", "set", "relative"])
def test_files_follow_the_xdg_places_and_none_go_under_library(home, xdg):
    # The data, log and cache places from XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME when absolute, else
    # the standard defaults under HOME; nothing of the application's under ~/Library.
    env = {"unset": {},
           "set": {var: os.path.join(home.path, "xdg", var.lower()) for var in velkit.places.DEFAULTS},
           "relative": {var: "xdg/" + var.lower() for var in velkit.places.DEFAULTS}}[xdg]
    for d in env.values():
        if d.startswith("/"):
            home.mkdir(velkit.places.relative(home, d))
    app = Shell(home, env=env)
    try:
        sock = velkit.places.app_data(home, "instance.sock", env=env)
        assert velkit.poll(lambda: os.path.exists(sock), 20), sock
        assert app.call("set_preference", key="notify_updates", value=False)["ok"]["notify_updates"] is False
        assert os.path.exists(velkit.places.companion(home, "preferences.json", env=env))
        # Launch preparation's failure (no core in this home) lands in the log folder.
        log = os.path.join(velkit.places.log_dir(home, env), "connection.log")
        assert velkit.poll(lambda: os.path.exists(log), 20), log
    finally:
        app.close()
    assert not os.path.exists(os.path.join(home.path, "Library"))
    if xdg == "relative":
        assert not os.path.exists(os.path.join(home.path, "xdg")), "a relative variable was used"
    if xdg == "set":
        assert not os.path.exists(velkit.places.app_data(home)), "the default place was used"


OTHER_UID = 65533  # an account that is not the application's user


@pytest.mark.parametrize("case", ["data folder of another account", "data folder a link", "log folder of another account",
                                  "own data folder open to all"])
def test_the_application_keeps_its_files_only_in_folders_of_its_own(home, case):
    # The data and state homes point at a shared folder (as XDG_DATA_HOME may) where another account made the
    # application's folder first, open to all, or put a link to a folder of its own there.
    env = {}
    for var in ("XDG_DATA_HOME", "XDG_STATE_HOME"):
        env[var] = os.path.join(home.path, var.lower())
        os.mkdir(env[var])
        os.chmod(env[var], 0o1777)
    theirs = os.path.join(home.path, "theirs")
    os.mkdir(theirs, 0o777)
    os.chmod(theirs, 0o777)
    os.chown(theirs, OTHER_UID, OTHER_UID)
    data = velkit.places.app_data(home, env=env)
    logs = velkit.places.log_dir(home, env)
    if case == "data folder a link":
        os.symlink(theirs, data)
        refused, code, why = data, "data_folder_refused", "is a link, not a folder of this user"
    elif case == "own data folder open to all":
        home.mkdir(velkit.places.relative(home, data), 0o777)
        os.chmod(data, 0o777)
        refused = None
    else:
        place = data if case.startswith("data") else os.path.dirname(logs)
        os.rename(theirs, place)
        theirs = place
        refused, code = place, ("data_folder_refused" if case.startswith("data") else "log_folder_refused")
        why = "belongs to another account (uid %d)" % OTHER_UID
    if refused is None:
        app = Shell(home, env=env)
        try:
            assert velkit.poll(lambda: os.path.exists(os.path.join(data, "instance.sock")), 20)
            assert os.stat(data).st_mode & 0o7777 == 0o700
            assert os.stat(os.path.join(data, "companion")).st_mode & 0o7777 == 0o700
        finally:
            app.close()
        return
    r = velkit.run([velkit.binary("Velmora"), "--backend=loopback"], home=home,
                   env=velkit.base_env(home, dict(env, NO_AT_BRIDGE="1")), timeout=120)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert ("Velmora: %s %s; the application keeps its files only in folders of its own\n" % (refused, why)) in err
    assert "startup_failed: %s\n" % code in err
    # Nothing of the application's in the other account's folder, which keeps its mode.
    assert os.listdir(theirs) == []
    assert os.stat(theirs).st_mode & 0o7777 == 0o777
    if code == "data_folder_refused":
        with open(os.path.join(logs, "connection.log")) as f:
            assert f.read().endswith(" startup_failed data_folder_refused\n")


def test_acknowledgements_open_from_the_placed_bundle(home):
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    app = Shell(home, exe=bundle_exe(bundle))
    try:
        assert app.call("open_link", link="acknowledgements") == {"ok": None}
        [[opened]] = app.opened()
        assert opened == os.path.join(bundle, "Contents", "Resources", "Acknowledgements.txt")
        with open(opened) as f:
            assert f.read().strip()
    finally:
        app.close()
    # Run outside a bundle, there is no file to open.
    app = Shell(home)
    try:
        assert app.call("open_link", link="acknowledgements") == {"error": "help_unavailable"}
    finally:
        app.close()


def stored_preferences(home):
    with open(companion(home, "preferences.json")) as f:
        return json.load(f)


def test_preferences_and_the_login_item(home):
    # The login item names the placed application, so this one runs from a signed bundle in ~/Applications.
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    entry = os.path.join(home.path, ".config", "autostart", IDENTIFIER + ".desktop")
    launcher = velkit.places.launcher_entry(home)
    assert not os.path.exists(launcher)
    app = Shell(home, exe=bundle_exe(bundle))
    try:
        # Started from its place, the application is listed in the launcher.
        assert os.path.exists(launcher)
        view = app.call("preferences")["ok"]
        # From a bundle: authorized with a notification server on the session bus, unavailable without one.
        assert view["notifications"] in ("authorized", "unavailable")
        assert dict(view, notifications=None) == {
            "launch_at_login": "disabled", "notifications": None, "notify_connection": True, "notify_updates": True,
            "auto_check_updates": True, "auto_install_updates": False}
        # A switch is stored and answered; the login item is not touched.
        assert app.call("set_preference", key="notify_updates", value=False) == {
            "ok": dict(view, notify_updates=False)}
        assert stored_preferences(home)["notify_updates"] is False
        assert not os.path.exists(entry)
        # Launching at login writes the autostart entry for the placed executable.
        on = app.call("set_preference", key="launch_at_login", value=True)["ok"]
        assert on == dict(view, notify_updates=False, launch_at_login="enabled")
        assert 'Exec="%s/Contents/MacOS/Velmora"' % bundle in open(entry).read().splitlines()
        # The placed copy is also in the launcher, with the bundle's icon in the icon theme; both entries pass
        # the desktop's own checker.
        launcher = velkit.places.launcher_entry(home)
        with open(launcher) as f:
            assert f.read() == ("[Desktop Entry]\nType=Application\nName=Velmora\n"
                                "Comment=Reach this computer from your other machines\n"
                                "Exec=\"%s/Contents/MacOS/Velmora\"\nIcon=%s\nCategories=Network;\nStartupNotify=true\n"
                                "StartupWMClass=%s\n" % (bundle, IDENTIFIER, IDENTIFIER))
        icon = os.path.join(velkit.places.data_home(home), "icons/hicolor/scalable/apps", IDENTIFIER + ".svg")
        with open(icon, "rb") as f, open(os.path.join(bundle, "Contents/Resources/Velmora.svg"), "rb") as g:
            assert f.read() == g.read()
        for path in (entry, launcher):
            r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
            assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), path
        assert stored_preferences(home)["launch_at_login_off"] is False
        # An entry the person turned off is theirs: it reads as waiting for approval and is never rewritten.
        mine = "[Desktop Entry]\nType=Application\nName=Velmora\nExec=/bin/true\nHidden=true\n"
        home.write(".config/autostart/" + IDENTIFIER + ".desktop", mine, 0o644)
        assert app.call("preferences")["ok"]["launch_at_login"] == "requires_approval"
        assert app.call("set_preference", key="launch_at_login", value=True)["ok"][
            "launch_at_login"] == "requires_approval"
        assert open(entry).read() == mine
        for args in ({"key": "Notify_updates", "value": True}, {"key": "notify_updates", "value": "no"},
                     {"key": "notify_updates"}):
            bad = app.call("set_preference", **args)["error"]
            assert "invalid args" in bad and "set_preference" in bad
        assert stored_preferences(home)["notify_updates"] is False
    finally:
        app.close()


B = "b" * 64


def select_connector(home, **payload):
    """A selection of a fake connector payload in the home, as the application records it."""
    path, digest = make_connector_app(os.path.join(home.path, "apps"), **payload)
    record = companion(home, "connector-reference.json")
    os.makedirs(os.path.dirname(record), 0o700, exist_ok=True)
    with open(record, "w") as f:
        json.dump({"app": path, "manifest": digest, "pending": []}, f)
    os.chmod(record, 0o600)
    chown_tree(home.user, home.path)


def payload_methods(home, method):
    return [c for c in connector_calls(home) if c["argv"][1] == method]


def test_device_policy(home):
    select_connector(home)
    in_force = {"mode": "full_access", "folders": [], "revision": 9}
    device = {"status": "verified", "revoked_at": None, "principal_id": "prn_1", "key_fingerprint": "f" * 64,
              "policy": in_force}
    conflict = {"exit": 1, "stderr": '{"error":{"code":"policy_conflict"}}'}
    write_fake(home, "connector-entry.json", {"script": {"companion policy": conflict}, "device": device})
    sock = Sock(home)
    app = Shell(home)
    try:
        # Neither the daemon nor the payload hears of a request that cannot be a policy.
        for mode, folders in (("Workspace", ["/w"]), ("read_only", ["/w"]), ("full_access", ["/w"])):
            assert app.call("set_device_policy", binding=B, expectedRevision=4, mode=mode, folders=folders) == {
                "error": "invalid_policy"}
        assert sock.requests == [] and payload_methods(home, "policy") == []
        # A conflict is an answer, not an error: the policy in force as the account view shows it.
        assert app.call("set_device_policy", binding=B, expectedRevision=4, mode="read_only", folders=[]) == {
            "ok": {"error": "policy_conflict", "policy": in_force}}
        [call] = payload_methods(home, "policy")
        assert json.loads(call["stdin"]) == {"expected_binding": B, "expected_revision": 4, "folders": [],
                                             "mode": "read_only"}
        missing = app.call("set_device_policy", binding=B, mode="read_only", folders=[])["error"]
        assert "expectedRevision" in missing and "set_device_policy" in missing
    finally:
        app.close()
        sock.close()


def attach_installed_core(home):
    """An installed fake core attached in the home's records, as launch preparation leaves it."""
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    tool = Tool(home, app=bundle)
    try:
        tool.ok("prepare_at_launch")
        assert tool.ok("observer_snapshot")["attachment"] is not None
    finally:
        tool.kill()


def status_calls(home):
    return [c["t"] for c in fake_lines(home, "manage-calls.jsonl") if c["argv"][-1] == "status"]


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


# The management script records its start, a little after the poller's attempt: a slow start of one call and
# a quick one of the next bring two records closer than the attempts were.
START_SLACK = 0.4


def test_poller_paces_status_calls_by_the_window(home):
    attach_installed_core(home)
    app = Shell(home, "--time-divisor=10")
    try:
        main = lambda: [w for w in app.ctl(op="windows") if w["label"] == "main"][0]
        assert main()["visible"]
        # Visible: the divided 15 s.
        first = len(status_calls(home))
        assert velkit.poll(lambda: len(status_calls(home)) >= first + 4, 90)
        visible = status_calls(home)[first:]
        assert min(gaps(visible)) >= 1.5 - START_SLACK, visible
        assert max(gaps(visible)) < 6, visible
        # Closed by the person (hidden in the menu bar): the divided 60 s.
        app.ctl(op="user", label="main", action="close")
        assert not main()["visible"]
        first = len(status_calls(home))
        assert velkit.poll(lambda: len(status_calls(home)) >= first + 3, 120)
        hidden = status_calls(home)[first:]
        assert min(gaps(hidden)) >= 6 - START_SLACK, hidden
        # An exit request with a code ends the process, the poller with it.
        app.ctl(op="exit", code=0)
        assert app.proc.popen.wait(30) == 0
    finally:
        app.close()


def test_an_open_update_intent_keeps_the_poller_from_the_core(home):
    attach_installed_core(home)
    intent = {"offer": {"version": "0.4.0", "notes": "", "url": "https://updates.invalid/0.4.0.tar.gz",
                        "signature": "s", "pair": {"coreVersion": "1.4.0", "payloadSha256": "a" * 64,
                                                   "managementContract": 1}},
              "operation_id": "0" * 32, "phase": "core"}
    record = companion(home, "updates.json")
    with open(record, "w") as f:
        json.dump({"intent": intent}, f)
    os.chmod(record, 0o600)
    home.user.chown(record)
    # The daemon-socket watch, dropped at once, reconnects every divided second: it shows the application's
    # own tasks running while no status call comes.
    sock = Sock(home, drop_watches=True)
    calls = len(status_calls(home))
    app = Shell(home, "--time-divisor=10")
    try:
        # The intent is open: installing, or (once a poller cycle found this build is not 0.4.0) halted.
        assert app.call("update_status")["ok"]["state"] in ("installing", "attention")
        seen = sock.watch_count
        # 45 reconnections take at least 4.5 s: three visible intervals.
        assert velkit.poll(lambda: sock.watch_count >= seen + 45, 90)
        assert len(status_calls(home)) == calls
    finally:
        app.close()
        sock.close()


def test_the_code_service_keeps_the_agent_file(home):
    attach_installed_core(home)
    select_connector(home, extra={"vel": b"#!/bin/sh\nexit 0\n"})
    ctl = Systemctl(home)
    running = subprocess.Popen(["sleep", "600"])  # the agent's main process as the fake manager reports it
    # Started after the agent file is written: no restart is asked for.
    ctl.set(pid=running.pid, started_us=time.time_ns() // 1000 + 10 * 365 * 86400 * 10 ** 6)
    exe = bundle_exe(os.path.join(home.path, "Applications", "Velmora.app"))
    app = Shell(home, "--time-divisor=10", exe=exe, tools={"systemctl": ctl.program})
    try:
        assert velkit.poll(lambda: os.path.exists(agent_json(home)), 60)
        with open(agent_json(home)) as f:
            agent = json.load(f)
        with open(companion(home, "attachment.json")) as f:
            att = json.load(f)
        st = os.stat(exe)
        assert agent["app"] == "0.3.2:%d:%d" % (st.st_dev, st.st_ino)
        assert os.path.basename(agent["daemon"]) == "vel" and os.path.isabs(agent["daemon"])
        assert (agent["python"], agent["config"], agent["state"]) == (att["access_python"], att["config"],
                                                                      att["state"])
        assert velkit.poll(lambda: ctl.calls(), 30)  # and the service manager was asked about the agent
    finally:
        app.close()
        running.kill()
        running.wait()
