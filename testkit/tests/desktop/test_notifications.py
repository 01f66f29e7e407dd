# ctest: HEAVY (a session bus, the application and a notification server at once)
"""User notifications through velmora-runtime: the recording centre (asked once, then delivering), no centre
outside a bundle, and the libnotify centre against a stand-in org.freedesktop.Notifications server on a
private session bus (dbus-run-session), where a notice under a shown identifier replaces it."""

import json
import os
import select
import subprocess
import time

import pytest

import velkit
from runtimekit import FAKES, Tool


def bundle(home):
    return os.path.join(home.path, "Applications", "Velmora.app")


def push(nid, at, machine="studio", repo="acme/app", detail="main"):
    return {"id": nid, "machine": machine, "repository": repo, "kind": "pushed", "detail": detail, "at": at}


def test_outside_a_bundle_nothing_is_shown(home):
    t = Tool(home)
    try:
        assert t.ok("authorization") == "denied"
        assert t.ok("post", notice={"kind": "update_ready", "version": "0.4.0"}) is None
        assert t.ok("turn_on") is False
        assert t.ok("delivered") == []
    finally:
        t.close()


def test_recording_centre_asks_once_and_delivers_what_falls_due(home):
    t = Tool(home, app=bundle(home), options=["--notifier=record"])
    try:
        assert t.ok("authorization") == "not_determined"
        # The first post asks, is granted and delivers.
        t.ok("post", notice={"kind": "activity", "identifier": "n1", "title": "T", "body": "B"})
        assert t.ok("authorization") == "authorized"
        assert t.ok("turn_on") is False
        # Connected, then disconnected for 60,000 ms on consecutive ticks: offline once; then back online.
        for principal, connected, now in [("p", True, 0), ("p", False, 1000), ("p", False, 60999),
                                          ("p", False, 61000), ("p", False, 90000)]:
            t.ok("observe_connection", principal=principal, enabled=True, connected=connected, now_ms=now)
        assert [d["title"] for d in t.ok("delivered")] == ["T", "This computer is offline"]
        t.ok("observe_connection", principal="p", enabled=True, connected=True, now_ms=91000)
        # Notices of different calls may interleave: the back-online notice is delivered before the next call.
        assert t.ok("delivered")[-1]["title"] == "This computer is back online"
        # Three pushes of one machine in one view: one summary under the first push's id.
        t.ok("observe_github", notices=[push("g1", 0), push("g2", 100), push("g3", 200)])
        # The same ids again: nothing.
        t.ok("observe_github", notices=[push("g1", 0), push("g2", 100), push("g3", 200)])
        assert t.ok("delivered")[1:] == [
            {"identifier": "connection", "title": "This computer is offline",
             "body": "Your other machines can\u2019t reach it until it reconnects."},
            {"identifier": "connection", "title": "This computer is back online",
             "body": "Your other machines can reach it again."},
            {"identifier": "g1", "title": "studio used your GitHub 3 times",
             "body": "In acme/app in the last 10 minutes"},
        ]
    finally:
        t.close()


@pytest.mark.parametrize("notice", [
    {"kind": "update_ready"},
    {"kind": "activity", "identifier": "x", "title": "t"},
    {"kind": "later"},
])
def test_malformed_notices_are_refused(home, notice):
    t = Tool(home, app=bundle(home))
    try:
        assert t.call("post", notice=notice) == {"error": "bad_request"}
        assert t.call("observe_github", notices=[{"id": "x"}]) == {"error": "bad_request"}
    finally:
        t.close()


class StandIn:
    """notifyd.py under dbus-run-session as the home's user; `next()` waits for its next Notify line."""

    def __init__(self, home):
        argv = home.user.wrap(["dbus-run-session", "--", "/usr/bin/python3", os.path.join(FAKES, "notifyd.py")])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=velkit.base_env(home), cwd="/", start_new_session=True)
        self.address = self._line(60).strip()
        assert self.address.startswith("unix:"), self.address

    def _line(self, limit):
        deadline = time.monotonic() + limit
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            assert left > 0, "the stand-in notification server said nothing: " + repr(line)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1)
                assert chunk, "the stand-in notification server ended: " + self.proc.stderr.read().decode()
                line += chunk
        return line.decode()

    def next(self):
        return json.loads(self._line(60))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


def test_libnotify_centre_against_a_notification_server(home):
    server = StandIn(home)
    t = Tool(home, app=bundle(home), options=["--notifier=libnotify"],
             env={"DBUS_SESSION_BUS_ADDRESS": server.address})
    try:
        assert t.ok("authorization") == "authorized"
        t.ok("post", notice={"kind": "update_ready", "version": "0.4.0"})
        first = server.next()
        assert first == {"id": 1, "replaces_id": 0, "app_name": "Velmora", "summary": "Velmora 0.4.0 is ready",
                         "body": "Restart Velmora to update."}
        t.ok("post", notice={"kind": "offline"})
        offline = server.next()
        assert (offline["id"], offline["replaces_id"], offline["summary"]) == (2, 0, "This computer is offline")
        # The same identifiers again replace what is shown.
        t.ok("post", notice={"kind": "update_ready", "version": "0.5.0"})
        assert server.next() == {"id": 1, "replaces_id": 1, "app_name": "Velmora",
                                 "summary": "Velmora 0.5.0 is ready", "body": "Restart Velmora to update."}
        t.ok("post", notice={"kind": "back_online"})
        back = server.next()
        assert (back["id"], back["replaces_id"], back["summary"]) == (2, 2, "This computer is back online")
        assert t.call("delivered") == {"error": "notifier_not_recording"}
    finally:
        t.close()
        server.close()


def test_libnotify_centre_without_a_server_is_unavailable(home):
    # No notification server runs: nothing can be shown, which is not the person's refusal.
    t = Tool(home, app=bundle(home), options=["--notifier=libnotify"],
             env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home.path, "no-bus")})
    try:
        assert t.ok("authorization") == "unavailable"
        assert t.ok("turn_on") is False
        assert t.ok("post", notice={"kind": "offline"}) is None
    finally:
        t.close()
