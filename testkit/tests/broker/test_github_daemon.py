"""The person's side of GitHub approvals with real daemons: daemon.sock's `watch` shows the person's pending requests,
its `github` line carries out their decision (which releases a helper waiting in a broker session on the same
cloud), and `dial` to a team machine holds a team session in the cloud."""

import json
import threading
import time

import pytest

import velkit
from daemonkit import Machine, Stream, host_entry, lease, reaching_pair
from test_github_broker import World

INVALID = b'{"error":{"code":"invalid_fields","message":"send the request, the decision and the choice"}}\n'
WAITING = "Waiting for the user to choose {n} in Desktop or the Console\u2026\n"


class SameCloud:
    """The broker world's cloud, as a daemon Machine sees it."""

    def __init__(self, world):
        self.world = world
        self.origin = world.cloud.url

    def device(self, conn):
        self.world.cloud.call("/_test/device", {"device_id": conn.device_id, "public_key": conn.public_key.hex()})


def views(stream, until, timeout=30):
    """Reads view lines from a watch stream until one satisfies `until`; returns it (decoded)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError("no such view")
        view = json.loads(stream.readline(timeout=left))
        if until(view):
            return view


def requests_of(view):
    g = view.get("github") or {}
    return g.get("requests") or []


def test_watch_shows_the_request_and_a_decision_over_daemon_sock_releases_the_waiting_helper():
    world = World()
    person = None
    watch = None
    try:
        person = Machine(SameCloud(world), "dev_person")
        person.start(extra_env={"SSL_CERT_FILE": world.cert})
        person.wait_status(lambda s: s.get("connected") is True)
        watch = Stream(person.sock, person.home.user, "watch")
        views(watch, lambda v: "github" in v)

        rid = world.cloud.call("/_test/github/approval", {"repository": "o/r", "on": "ticket", "number": "W1",
                                                           "expires_in": 300, "message": "Approve W1.",
                                                           "machine": "Machine B"})["request"]
        shown = views(watch, lambda v: requests_of(v))
        now = int(time.time())
        [req] = requests_of(shown)
        # The request as the desktop application's code view reads it: the number is one of three choices.
        assert {k: req[k] for k in ("id", "machine", "repository", "action")} == {
            "id": rid, "machine": "Machine B", "repository": "o/r", "action": {"kind": "read"}}
        assert len(req["choices"]) == 3 and "W1" in req["choices"] and "number" not in req
        # The daemon turns the cloud's remaining seconds into a time when it reads the request, which on a
        # loaded machine may be some seconds after the request was made.
        assert "expires_in" not in req and now + 240 <= req["expires_at"] <= now + 300
        assert shown["github"]["notices"] == []

        # A helper in a session sees the request once, then waits for it.
        s = world.open("full_access")
        host = world.url[len("https://"):]
        r = world.helper("get", session=s, input="protocol=https\nhost=%s\npath=github.com/o/r.git\n\n" % host)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"quit=1\n", b"Approve W1.\n")
        out = {}
        t = threading.Thread(target=lambda: out.update(clone=world.clone("https://github.com/o/r", s)))
        t.start()
        # Until the helper's wait has reached the cloud, an approval would let the clone through unasked.
        assert velkit.poll(lambda: [x for x in world.cloud.call("/_test/requests")
                                    if x["path"].endswith("/code/github/wait") and rid in x["body"]], 120)
        assert person.request(b"github nope\n") == INVALID
        line = json.dumps({"choice": "W1", "decision": "choose", "request": rid}, separators=(",", ":"))
        assert person.request(b"github " + line.encode() + b"\n") == b'{"result":"approved"}\n'
        t.join(60)
        r, dest = out["clone"]
        assert r.returncode == 0, r.stderr
        assert WAITING.format(n="W1") in r.stderr.decode()

        # The view drops the decided request; the cloud got the decision with its choice.
        views(watch, lambda v: "github" in v and requests_of(v) == [] and v["github"] is not None)
        decisions = world.cloud.call("/_test/github/decisions")
        assert decisions == [{"v": 1, "request": rid, "decision": "choose", "choice": "W1"}]
        # A decision without a choice sends none.
        unknown = person.request(b'github {"choice":null,"decision":"deny","request":"%s"}\n' % (b"0" * 32))
        assert json.loads(unknown) == {"error": {"code": "github_request_unavailable",
                                                 "message": "This request is not waiting for you."}}
        assert world.cloud.call("/_test/github/decisions")[-1] == {"v": 1, "request": "0" * 32, "decision": "deny"}
    finally:
        if watch:
            watch.close()
        if person:
            person.close()
        world.close()


def session_posts(cloud):
    return [json.loads(r["body"]) for r in cloud.call("/_test/requests")
            if r["path"].endswith("/code/github/session") and r["verified"]]


def dial_timed(machine, name, timeout=30):
    """Dials until "ok"; returns the stream and how long the successful dial took."""
    end = time.monotonic() + timeout
    while True:
        began = time.monotonic()
        s = Stream(machine.sock, machine.home.user, "dial " + name)
        line = s.readline()
        if line == b"ok\n":
            return s, time.monotonic() - began
        s.close()
        assert time.monotonic() < end, line
        time.sleep(0.3)


def test_a_dial_to_a_team_machine_holds_a_session_and_others_post_nothing():
    with reaching_pair("mac-b") as (cloud, a, b, ka, kb):

        # Not a team's machine: nothing is posted.
        s, _ = dial_timed(a, "mac-b.vel")
        s.close()
        assert session_posts(cloud) == []

        # The device list shows it as a team's: the dial waits for the opening post's answer, at most 5 s.
        team = lease(hosts=[host_entry(b.device_id, kb, ["mac-b"])])
        team["devices"] = [{"device_id": b.device_id, "name": "B", "state": "online",
                            "team": {"slug": "acme", "name": "Acme"}}]
        cloud.control(a.device_id, lease=team, reconnect=True)
        cloud.call("/_test/github/hold", {"delay_ms": 1500, "held": True})

        def team_listed():
            w = Stream(a.sock, a.home.user, "watch")
            try:
                return any(d.get("team") for d in json.loads(w.readline()).get("devices") or [])
            finally:
                w.close()
        assert velkit.poll(team_listed, 30, 0.3)
        s, took = dial_timed(a, "mac-b.vel")
        assert 1.3 <= took <= 5.5, took
        assert session_posts(cloud) == [{"v": 1, "target": b.device_id, "open": True}]

        # The last connection ends: the closing post goes out once it has been idle for a minute.
        s.close()
        cloud.call("/_test/github/hold", {"delay_ms": 0})
        closed_at = time.monotonic()
        closing = velkit.poll(lambda: [p for p in session_posts(cloud) if p["open"] is False], 80, 0.5)
        assert closing == [{"v": 1, "target": b.device_id, "open": False}]
        assert time.monotonic() - closed_at >= 59
