"""Approvals through the GitHub broker with real git and `vel git-credential`: the fake cloud makes a repository's
tickets (or its pushes) wait for a person, the person decides through the fake's test API, and the helper and the
held push wait with the system's fixed texts. A terminal is given with script(1)."""

import json
import os
import shlex
import subprocess
import threading
import time

import pytest

import velkit
from test_github_broker import World, commit

NOBODY = "Nobody approved within 5 minutes. Nothing reached GitHub. Run the command again."
BANNER = "Velmora needs your approval.\nChoose {n} in Desktop or the Console.\nWaiting up to 5 minutes\u2026\n"
WAITING = "Waiting for the user to choose {n} in Desktop or the Console\u2026\n"


@pytest.fixture
def world():
    w = World()
    yield w
    w.close()


def approval(world, on="ticket", number="A7", expires_in=300, message="Approve A7 in Desktop to go on.",
             denial=None):
    body = {"repository": "o/r", "on": on, "number": number, "expires_in": expires_in, "message": message}
    if denial:
        body["denial"] = denial
    rid = world.cloud.call("/_test/github/approval", body)["request"]
    assert len(rid) == 32 and all(c in "0123456789abcdef" for c in rid)
    return rid


def cloud_waits(world, rid):
    """The wait calls for `rid` that have reached the cloud (recorded as they arrive)."""
    return [x for x in world.cloud.call("/_test/requests")
            if x["path"].endswith("/code/github/wait") and json.loads(x["body"]).get("request") == rid]


def decide_when_waiting(world, rid, state):
    """Decides `rid` once a new wait call for it has reached the cloud: git's helper is waiting then, however
    long a busy machine took to get there."""
    seen = len(cloud_waits(world, rid))

    def go():
        velkit.poll(lambda: len(cloud_waits(world, rid)) > seen, 120)
        world.cloud.call("/_test/github/decide", {"request": rid, "state": state})
    t = threading.Thread(target=go)
    t.start()
    return t


def in_terminal(world, argv, session, cwd=None, extra=None, timeout=120):
    """Runs argv as the test user with a terminal (script), returning (exit code, everything written)."""
    env = world.env(session, extra)
    cmd = " ".join(shlex.quote(a) for a in argv)
    r = subprocess.run(world.user.wrap(["script", "-qefc", cmd, "/dev/null"]), cwd=cwd or "/", env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def ask(world):
    host = world.url[len("https://"):]
    return "protocol=https\nhost=%s\npath=github.com/o/r.git\n\n" % host


# ---- the credential helper ----

def test_without_a_terminal_the_first_refusal_stops_and_the_same_request_again_waits_for_the_approval(world):
    rid = approval(world)
    s = world.open("full_access")
    began = time.monotonic()
    r = world.helper("get", session=s, input=ask(world))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"quit=1\n", b"Approve A7 in Desktop to go on.\n")
    assert time.monotonic() - began < 10

    # The same request again: the broker has seen it, so git's helper waits, and the clone lands once approved.
    t = decide_when_waiting(world, rid, "approved")
    r, dest = world.clone("https://github.com/o/r", s)
    t.join()
    assert r.returncode == 0, r.stderr
    assert WAITING.format(n="A7") in r.stderr.decode()
    assert os.path.exists(os.path.join(dest, "README"))
    # One cloud wait call at a time: the approval ended the only one.
    waits = [x for x in world.cloud.call("/_test/requests") if x["path"].endswith("/code/github/wait")]
    assert waits and all(json.loads(x["body"]) == {"v": 1, "request": rid} for x in waits)


def test_with_a_terminal_the_banner_shows_and_a_denial_ends_with_its_message(world):
    rid = approval(world, denial={"status": 403, "error": "github_request_denied", "message": "Dana said no."})
    s = world.open("full_access")
    path = world.home.write("ask", ask(world), 0o644)
    t = decide_when_waiting(world, rid, "denied")
    code, out = in_terminal(world, ["sh", "-c", "exec %s git-credential get < %s" % (velkit.binary("vel"), path)], s)
    t.join()
    assert code == 0
    assert BANNER.format(n="A7") in out
    assert out.endswith("vel: Dana said no.\nquit=1\n"), out


def test_nobody_approving_runs_out_with_the_fixed_text(world):
    # Long enough for the first sighting to end before the request expires on a loaded machine: past its expiry
    # the fake cloud no longer asks for an approval and hands out the credential.
    approval(world, expires_in=12)
    s = world.open("full_access")
    world.helper("get", session=s, input=ask(world))  # the first sighting
    began = time.monotonic()
    r = world.helper("get", session=s, input=ask(world))
    assert (r.returncode, r.stdout) == (0, b"quit=1\n")
    assert r.stderr.decode() == WAITING.format(n="A7") + "vel: " + NOBODY + "\n"
    assert time.monotonic() - began < 12 + 11


# ---- held pushes ----

def test_a_held_team_push_waits_in_the_terminal_and_lands_once_approved(world):
    s = world.open("full_access")
    rid = approval(world, on="push", number="P3")
    r, work = world.clone("https://github.com/o/r", s)
    assert r.returncode == 0, r.stderr
    commit(world, work, s, "second")
    t = decide_when_waiting(world, rid, "approved")
    code, out = in_terminal(world, ["git", "push", "origin", "main"], s, cwd=work)
    t.join()
    assert code == 0, out
    for line in BANNER.format(n="P3").splitlines():
        assert "remote: " + line in out
    mine = world._run_in(["git", "rev-parse", "HEAD"], work, s, None, None, 30).stdout.decode().strip()
    assert world.head() == mine
    pushes = world.git_requests("git-receive-pack")
    assert [p["status"] for p in pushes if p["method"] == "POST"] == [403, 200]  # git-http-backend saw it once


def test_a_held_team_push_without_a_terminal_is_refused_with_the_clouds_message(world):
    s = world.open("full_access")
    approval(world, on="push", number="P4", message="P4 waits for a team admin.")
    before = world.head()
    r, work = world.clone("https://github.com/o/r", s)
    assert r.returncode == 0, r.stderr
    commit(world, work, s, "second")
    r = world._run_in(["git", "push", "origin", "main"], work, s, None, None, 120)
    err = r.stderr.decode()
    assert r.returncode != 0
    assert "remote: P4 waits for a team admin." in err
    assert "vel: approval needed" in err
    assert err.index("P4 waits") < err.index("vel: approval needed")
    assert world.head() == before


# ---- /v1/wait ----

def test_wait_refuses_a_bad_id_an_unknown_one_and_an_expired_one(world):
    s = world.open("workspace")
    headers = {"Authorization": "Bearer " + s.capability, "Content-Type": "application/json"}

    def wait(body):
        status, _, reply = world.raw("POST", "/v1/wait", headers, body)
        return status, json.loads(reply)

    bad = {"error": "invalid_fields", "message": "send the request", "effect": "known_no_effect"}
    assert wait(b"not json") == (400, bad)
    assert wait(json.dumps({"request": "0123456789ABCDEF0123456789ABCDEF"}).encode()) == (400, bad)
    assert wait(json.dumps({"request": "0" * 32}).encode()) == (
        404, {"error": "github_request_unavailable", "message": "This request is not waiting for this device.",
              "effect": "known_no_effect"})
    rid = approval(world, expires_in=2)
    status, reply = world.credential(s)
    assert (status, reply["request"], reply["expires_in"]) == (403, rid, 1) and "again" not in reply
    time.sleep(1.5)
    assert wait(json.dumps({"request": rid}).encode()) == (
        403, {"error": "github_request_expired", "message": NOBODY, "effect": "known_no_effect"})


def test_two_waits_for_one_request_share_one_cloud_call(world):
    s = world.open("workspace")
    rid = approval(world)
    status, reply = world.credential(s)
    assert status == 403
    status, reply = world.credential(s)
    assert reply["again"] is True
    headers = {"Authorization": "Bearer " + s.capability, "Content-Type": "application/json"}
    results = []

    def wait():
        status, _, body = world.raw("POST", "/v1/wait", headers, json.dumps({"request": rid}).encode())
        results.append((status, json.loads(body)))

    threads = [threading.Thread(target=wait) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(1)
    world.cloud.call("/_test/github/decide", {"request": rid, "state": "approved"})
    for t in threads:
        t.join()
    assert results == [(200, {"state": "approved"})] * 2
    waits = [x for x in world.cloud.call("/_test/requests") if x["path"].endswith("/code/github/wait")]
    assert len(waits) == 1
