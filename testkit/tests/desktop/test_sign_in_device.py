"""Device sign-in: without a selection, after a sign-out (a login whose session id is malformed, the login
cancelled in the browser and started again, the sign-in page opened in the browser, the sign-in completed by
the completion task), and a refused sign-out sent once more under a fresh id."""

import json
import os
import signal
import stat
import time

import pytest

import velkit
from runtimekit import Tool, core_commands, fake_lines, make_bundle, write_fake
from signinkit import (BINDING, NEW_SESSION, PRINCIPAL, SESSION, account, companion_calls, record, scenario, select,
                       sign_out_record, sign_outs)

CONSOLE = "https://console.velmora.co"
RECORDER = """#!/bin/sh
# Records its arguments, one JSON array a line, and exits 0.
/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$HOME/fake/opened.jsonl"
"""


def opener_dir(home):
    d = home.mkdir("bin")
    p = os.path.join(d, "xdg-open")
    with open(p, "w") as f:
        f.write(RECORDER)
    os.chmod(p, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    home.user.chown(p)
    home.mkdir("fake")
    return d


def opened(home):
    try:
        with open(os.path.join(home.path, "fake", "opened.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


@pytest.fixture
def tool(home):
    t = Tool(home, env={"PATH": opener_dir(home) + ":/usr/bin:/bin"})
    if not t.ok("sign_in_steps"):
        t.close()
        pytest.fail("the login handoff is missing from this build")
    yield t
    t.close()


def device():
    return {"status": "verified", "revoked_at": None, "principal_id": PRINCIPAL, "key_fingerprint": "f" * 64}


def test_without_selection_switches_remote_access_on(home, tool):
    snap = tool.ok("start_device_sign_in")
    assert snap["enabled"] is True and snap["revision"] == 1 and snap["state"] == "starting"
    assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": 1}
    assert opened(home) == []


def test_sign_in_after_sign_out(home, tool):
    select(home)
    scenario(home, sign_out={"status": "submitted"})
    tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    tool.ok("connector_sign_out", binding=BINDING, session_id=SESSION, principal_id=PRINCIPAL)
    scenario(home, sign_out={"status": "verified"})
    assert tool.call("finish_sign_out") == {"ok": None}
    assert record(home)["sign_out"]["settled"] is True and record(home)["sign_out"]["dispatched"] is True
    revision = tool.ok("intent")["revision"]
    assert tool.call("set_remote_access", enabled=True, expected_revision=None) == {
        "error": "connector_sign_in_required"}
    assert tool.ok("intent")["revision"] == revision

    # A login whose session id is not 43 characters of [A-Za-z0-9_-]: nothing is opened.
    short = "x" * 42
    scenario(home, sign_out={"status": "verified"}, account=account("signed_out", None, None),
             login={"status": "verified", "result": {"status": "pending", "session_id": short}})
    assert tool.call("start_device_sign_in") == {"error": "connector_login_required"}
    assert opened(home) == []
    first = record(home)["sign_out"]
    assert first["sign_in_revision"] == revision
    login1 = first["login_operation_id"]

    # The person cancels that login in the browser; the next sign-in drops its ids and starts a new login.
    scenario(home, sign_out={"status": "verified"}, account=account("cancelled", short, None),
             operations={login1: {"operation_id": login1, "action": "login", "status": "verified",
                                  "result": {"status": "pending", "session_id": short}}},
             login={"status": "verified", "result": {"status": "pending", "session_id": NEW_SESSION}})
    snap = tool.ok("start_device_sign_in")
    assert snap["enabled"] is False
    so = record(home)["sign_out"]
    login2 = so["login_operation_id"]
    assert login2 != login1 and so["sign_in_revision"] == revision and "login_session_id" in so
    assert so["login_session_id"] == NEW_SESSION
    assert opened(home) == [[CONSOLE + "/login?return_to=%2Fnative-login%3Fid%3D" + NEW_SESSION]]
    logins = [json.loads(c["stdin"]) for c in companion_calls(home, "login")]
    assert [r["operation_id"] for r in logins] == [login1, login2]
    assert all(r["expected_binding"] == BINDING for r in logins)

    # The login is verified and the account active on this device: the next pass completes the sign-in.
    scenario(home, sign_out={"status": "verified"}, account=account("active", NEW_SESSION), device=device(),
             login={"status": "verified", "result": {"status": "active", "session_id": NEW_SESSION}})
    tool.ok("completion_pass")
    assert "sign_out" not in record(home)
    assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": revision + 1}
    assert len(sign_outs(home)) == 1


def test_rejected_sign_out_sent_again_by_the_next_sign_in(home, tool):
    select(home)
    scenario(home, sign_out={"status": "rejected"})
    tool.ok("connector_sign_out", binding=BINDING, session_id=SESSION, principal_id=PRINCIPAL)
    assert tool.call("finish_sign_out") == {"error": "connector_sign_out_rejected"}
    first = record(home)["sign_out"]["id"]
    scenario(home, operations={first: {"operation_id": first, "action": "sign-out", "status": "rejected"}})
    assert tool.call("start_device_sign_in") == {"error": "connector_sign_out_pending"}
    ids = [s["request"]["operation_id"] for s in sign_outs(home)]
    assert len(ids) == 2 and ids[0] == first and ids[1] != first
    assert record(home)["sign_out"] == sign_out_record(id=ids[1], dispatched=True)
    assert opened(home) == []


# ---- waiting for the runtime's installation first ----

def interrupted_install(home):
    """A signed bundle whose core installation was submitted and then cut off, so a new process finds the setup
    installing; returns the bundle."""
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"install_sleep": 60})
    first = Tool(home, app=bundle)
    first.send({"op": "prepare_at_launch"})
    assert velkit.poll(lambda: any(c[:1] == ["install"] for c in core_commands(home)), 30)
    first.kill()
    install = [c for c in fake_lines(home, "core-calls.jsonl") if "install" in c["argv"]][0]
    os.kill(install["pid"], signal.SIGKILL)
    return bundle


def operation_polls(home):
    return sum(1 for c in core_commands(home) if c[:1] == ["operation"])


def test_sign_in_waits_for_an_installation_to_end(home):
    bundle = interrupted_install(home)
    write_fake(home, "core.json", {"polls_to_complete": 2})
    tool = Tool(home, app=bundle, settle_limit="60s")
    try:
        tool.ok("restore", interval_ms=0)
        assert tool.ok("setup_view")["installing"] is True
        before = operation_polls(home)
        # Without the wait, the setup would not be idle and the sign-in would end with its code.
        snap = tool.ok("start_device_sign_in")
        assert snap["enabled"] is True and snap["revision"] == 1
        assert operation_polls(home) > before
        assert tool.ok("setup_view")["installing"] is False
    finally:
        tool.kill()


def test_sign_in_waits_no_longer_than_its_limit(home):
    bundle = interrupted_install(home)
    write_fake(home, "core.json", {"polls_to_complete": 1000000})
    tool = Tool(home, app=bundle, settle_limit="1500ms")
    try:
        tool.ok("restore", interval_ms=0)
        before = operation_polls(home)
        start = time.monotonic()
        # The installation still runs when the limit has passed: the sign-in goes on to the idle check, which
        # refuses, and remote access is left as it was.
        assert tool.call("start_device_sign_in") == {"error": "runtime_setup_pending"}
        assert time.monotonic() - start >= 1.5
        # It asked the core how the installation stood while it waited.
        assert operation_polls(home) > before
        assert tool.ok("setup_view")["installing"] is True
        assert tool.ok("intent")["revision"] == 0
    finally:
        tool.kill()
