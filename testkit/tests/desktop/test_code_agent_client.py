"""The daemon socket client (status, folders, decisions) against the real `vel daemon` on the fake cloud and
core, and against a scripted socket for the replies a daemon should not give."""

import base64
import json
import os
import time

import pytest

import velkit
from daemonkit import Cloud, Machine
from runtimekit import ScriptedDaemonSock, Tool


@pytest.fixture(scope="module")
def machine():
    cloud = Cloud()
    m = Machine(cloud, "dev_client")
    m.conn.set_intent(True)
    m.start()
    m.wait_status(lambda s: s == {"connected": True, "in_use": False})
    yield m
    m.close()
    cloud.close()


class Scripted(ScriptedDaemonSock):
    """A daemon.sock in the home that answers each connection with the next scripted reply (bytes), after
    reading the request line (and, for folders, the body to its end). None closes without a reply."""

    def __init__(self, home, replies):
        self.replies = list(replies)
        self.requests = []
        super().__init__(home)

    def serving(self):
        return bool(self.replies)

    def answer(self, conn, data):
        if data.startswith(b"folders\n"):
            data += self.read_to_end(conn)
        self.requests.append(data)
        reply = self.replies.pop(0)
        if reply is not None:
            conn.sendall(reply)


def test_status_of_the_real_daemon_and_of_none(machine, home):
    tool = Tool(machine.home)
    try:
        assert tool.ok("daemon_status") == {"in_use": False, "reason": None}
    finally:
        tool.close()
    # No daemon: in use, not connected, within 2 s.
    tool = Tool(home)
    try:
        start = time.monotonic()
        assert tool.ok("daemon_status") == {"in_use": True, "reason": "code_unavailable"}
        assert time.monotonic() - start < 2.5
        assert tool.call("daemon_folders", folders=["/a"]) == {"error": "code_unavailable"}
        line = tool.ok("decision", view=None, shown=["r1"], request="r1", decision="off", choice=None)
        assert tool.call("decide", line=line) == {"error": "github_decide_unavailable"}
    finally:
        tool.close()


def test_a_stopped_daemon_answers_status_within_two_seconds(home):
    """A daemon that accepts but never answers (stopped with SIGSTOP) still gives a status in time."""
    cloud = Cloud()
    m = Machine(cloud, "dev_stopped")
    try:
        m.conn.set_intent(True)
        m.start()
        m.wait_status(lambda s: s["connected"])
        os.kill(m.daemon.pid, 19)
        tool = Tool(m.home)
        try:
            start = time.monotonic()
            assert tool.ok("daemon_status") == {"in_use": True, "reason": "code_unavailable"}
            assert time.monotonic() - start < 2.5
        finally:
            tool.close()
            os.kill(m.daemon.pid, 18)
    finally:
        m.close()
        cloud.close()


def test_folder_checks_through_the_daemon_and_the_core(machine):
    tool = Tool(machine.home)
    try:
        machine.set_core({"folders": {"folders": ["/w/a", "/w/b"]}})
        assert tool.ok("daemon_folders", folders=["/w/a", "/w/b"]) == {"folders": ["/w/a", "/w/b"]}
        machine.set_core({"folders": {"error": {"code": "folder_missing", "index": 1}}})
        assert tool.ok("daemon_folders", folders=["/w/a", "/w/b"]) == {"code": "folder_missing", "index": 1}
        # An index past the list makes the code itself the failure.
        machine.set_core({"folders": {"error": {"code": "folder_missing", "index": 2}}})
        assert tool.call("daemon_folders", folders=["/w/a", "/w/b"]) == {"error": "folder_missing"}
        # One folder fewer than asked.
        machine.set_core({"folders": {"folders": ["/w/a"]}})
        assert tool.call("daemon_folders", folders=["/w/a", "/w/b"]) == {"error": "folders_unavailable"}
        # The core's reply is not an object the daemon passes on.
        machine.set_core({"folders_raw": "not json"})
        assert tool.call("daemon_folders", folders=["/w/a"]) == {"error": "folders_unavailable"}
        # Refused before connecting.
        for bad in ([], ["/f"] * 33, ["/" + "x" * 1024]):
            assert tool.call("daemon_folders", folders=bad) == {"error": "invalid_policy"}
    finally:
        tool.close()


def test_decisions_through_the_daemon(machine):
    tool = Tool(machine.home)
    try:
        line = tool.ok("decision", view=view_with([dict(REQ, id="r-gone")]), shown=[], request="r-gone",
                       decision="deny", choice=None)
        assert line == 'github {"choice":null,"decision":"deny","request":"r-gone"}\n'
        # The cloud knows no such request: its code comes back through the daemon.
        assert tool.call("decide", line=line) == {"error": "github_request_unavailable"}
        # "off" for a request the cloud does not hold: the same code of the cloud's.
        line = tool.ok("decision", view=None, shown=["r-gone"], request="r-gone", decision="off", choice=None)
        assert tool.call("decide", line=line) == {"error": "github_request_unavailable"}
        # The daemon passes the decision on unchecked; a word the cloud refuses comes back as its own code.
        assert tool.call("decide", line=line.replace('"off"', '"later"')) == {"error": "invalid_fields"}
        # A line over the daemon's 512 bytes is dropped without a reply.
        long_id = "r" * (513 - len(line) + len("r-gone"))
        line = tool.ok("decision", view=None, shown=[long_id], request=long_id, decision="off", choice=None)
        assert len(line.encode()) == 513
        assert tool.call("decide", line=line) == {"error": "github_decide_unavailable"}
    finally:
        tool.close()


def view_with(requests):
    return {"live": True, "device_id": "d1", "account": None, "policy": None, "devices": [],
            "github": {"requests": requests, "notices": []}}


REQ = {"id": "r1", "machine": "m", "repository": "o/r", "action": {"kind": "read"}, "choices": ["a", "b", "c"],
       "expires_at": 10}


def test_decision_table(home):
    tool = Tool(home)
    try:
        v = view_with([REQ])
        cases = [
            (v, [], "r1", "deny", None, 'github {"choice":null,"decision":"deny","request":"r1"}\n'),
            (v, [], "r1", "choose", "b", 'github {"choice":"b","decision":"choose","request":"r1"}\n'),
            (v, [], "r1", "choose", "z", None),
            (v, [], "r1", "choose", None, None),
            (v, [], "r1", "deny", "a", None),
            (v, [], "r2", "deny", None, None),
            (None, [], "r1", "deny", None, None),
            (v, [], "r1", "off", None, None),
            (view_with([]), ["r1"], "r1", "off", None, 'github {"choice":null,"decision":"off","request":"r1"}\n'),
            (v, ["r1"], "r1", "off", "a", None),
            (v, ["r1"], "r1", "approve", None, None),
        ]
        for view, shown, rid, word, choice, want in cases:
            got = tool.call("decision", view=view, shown=shown, request=rid, decision=word, choice=choice)
            assert got == ({"ok": want} if want else {"error": "github_request_unavailable"}), (rid, word, choice)
    finally:
        tool.close()


def test_replies_a_daemon_should_not_give(home):
    replies = [
        b'{"connected":true}\n',                                  # no in_use: in use
        b'{"connected":true,"in_use":false}\n',
        b'{"connected":false,"in_use":false,"reason":"Offline"}\n',  # not a code
        b'{"connected":false,"in_use":false,"reason":"joining"}\n',
        b'{"connected":false,"in_use":false}',                     # no reason
        b'{"result":"approved"}\n',
        b'{"result":"maybe"}\n',                                  # another word, no error
        b'{"error":{"code":"cloud_unavailable","message":"x"}}\n',
        b'{"error":{"code":"Bad Code"}}\n',
        None,
    ]
    srv = Scripted(home, replies)
    tool = Tool(home)
    try:
        assert tool.ok("daemon_status") == {"in_use": True, "reason": None}
        assert tool.ok("daemon_status") == {"in_use": False, "reason": None}
        assert tool.ok("daemon_status") == {"in_use": False, "reason": "code_unavailable"}
        assert tool.ok("daemon_status") == {"in_use": False, "reason": "joining"}
        assert tool.ok("daemon_status") == {"in_use": False, "reason": "code_unavailable"}
        line = 'github {"choice":null,"decision":"off","request":"r"}\n'
        assert tool.call("decide", line=line) == {"ok": "approved"}
        assert tool.call("decide", line=line) == {"error": "github_decide_unavailable"}
        assert tool.call("decide", line=line) == {"error": "cloud_unavailable"}
        assert tool.call("decide", line=line) == {"error": "github_decide_unavailable"}
        assert tool.call("decide", line=line) == {"error": "github_decide_unavailable"}
        assert srv.requests[0] == b"status\n"
        assert srv.requests[5] == line.encode()
    finally:
        tool.close()
        srv.close()


def test_folder_request_and_reply_limits(home):
    exact = b'{"folders":["' + b"x" * (65536 - len(b'{"folders":[""]}\n')) + b'"]}\n'
    assert len(exact) == 65536
    over = exact[:-1] + b' \n'
    replies = [exact, over]
    srv = Scripted(home, replies)
    tool = Tool(home)
    try:
        got = tool.ok("daemon_folders", folders=["/a"])
        assert got == {"folders": ["x" * (65536 - len(b'{"folders":[""]}\n'))]}
        assert tool.call("daemon_folders", folders=["/a"]) == {"error": "folders_unavailable"}
        assert srv.requests[0] == b'folders\n{"folders":["/a"]}'
    finally:
        tool.close()
        srv.close()
