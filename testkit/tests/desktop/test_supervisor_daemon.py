"""The supervisor's passes against the real `vel daemon` on the fake cloud: the daemon reads the intent file
the application writes (its config.json names it), the signed bundle in ~/Applications carries the fake core
and the in-app connector with the fake connector payload, and a recording `xdg-open` opens sign-in pages."""

import json
import os

import pytest

import velkit
from runtimekit import Tool, companion, connector_calls, intent_machine, write_fake
from test_supervisor_flow import make_full_bundle, remote_access_calls
from test_supervisor_pairing import OPENER, SIGNED_OUT, opened

SESSION = "A" * 21 + "-" + "b" * 20 + "_"  # 43 characters
T0 = 1_800_000_000_000


@pytest.fixture
def machine():
    yield from intent_machine("dev_supervised")


@pytest.fixture
def opener(machine):
    home = machine.home
    p = os.path.join(home.mkdir("bin"), "xdg-open")
    with open(p, "w") as f:
        f.write(OPENER)
    os.chmod(p, 0o755)
    home.user.chown(p)
    return p


@pytest.fixture
def tool(machine, opener):
    home = machine.home
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    t = Tool(home, app=bundle, options=["--opener=" + opener])
    t.ok("prepare_at_launch")
    yield t
    t.kill()


def observed(tool, state, timeout=60):
    """Observes until the published state is `state` (the daemon connects on its own time)."""
    last = None

    def reached():
        nonlocal last
        last = tool.ok("observe")
        return last["state"] == state

    assert velkit.poll(reached, timeout), last
    return last


def test_on_reaches_connected_and_off_disconnected(machine, tool):
    home = machine.home
    assert tool.ok("driver", name="code_status") == "offline"
    on = tool.ok("set_remote_access", enabled=True, expected_revision=None)
    assert (on["state"], on["revision"], on["presentation"]["text"]) == ("starting", 1, "Connecting...")

    assert tool.ok("supervise", passes=1) is None
    [sent] = remote_access_calls(home)
    assert (sent["intent_path"], sent["revision"], sent["expected_binding"]) == (
        companion(home, "remote-access.json"), 1, "b" * 64)
    # The login item was registered by the requested pass.
    assert tool.ok("driver", name="login_status") == "enabled"

    snap = observed(tool, "connected")
    assert (snap["connected"], snap["error"], snap["presentation"]["text"]) == (True, None, "Connected")
    assert tool.ok("driver", name="code_status") is None
    # Later passes find the intent applied and send nothing.
    assert tool.ok("supervise", passes=3) is None
    assert len(remote_access_calls(home)) == 1

    # A switch against a revision someone else has already moved past changes nothing.
    assert tool.call("set_remote_access", enabled=False, expected_revision=0) == {
        "error": "remote_access_superseded"}
    assert tool.ok("observe")["state"] == "connected"

    off = tool.ok("set_remote_access", enabled=False, expected_revision=1)
    assert (off["state"], off["revision"], off["presentation"]["text"]) == ("stopping", 2, "Disconnecting...")
    assert tool.ok("supervise", passes=1) is None
    assert [(c["revision"], c["intent_path"]) for c in remote_access_calls(home)][1:] == [
        (2, companion(home, "remote-access.json"))]
    # The connector reports peers refused and itself stopped at revision 2.
    snap = observed(tool, "off")
    assert (snap["admission_blocked"], snap["connector_stopped"], snap["presentation"]["text"]) == (
        True, True, "Disconnected")
    assert velkit.poll(lambda: tool.ok("driver", name="code_status") == "offline", 60)


def test_an_apply_cut_short_is_asked_about_not_sent_again(machine, tool):
    home = machine.home
    write_fake(home, "connector-entry.json", {"script": {"companion remote-access": {"hold": True}}})
    tool.ok("set_remote_access", enabled=True, expected_revision=None)
    tool.send({"op": "supervise", "passes": 1})
    assert velkit.poll(lambda: len(remote_access_calls(home)) == 1, 60)
    # The operation, its id among the owner's pending ones and the connector's pending entry were written
    # before the payload was asked (the payload saw the entry in the selection record).
    [call] = [c for c in connector_calls(home) if c["argv"] == ["companion", "remote-access"]]
    op_id = json.loads(call["stdin"])["operation_id"]
    assert op_id in [p["id"] for p in json.loads(call["reference"])["pending"]]
    owner = json.load(open(companion(home, "remote-access-owner.json")))
    assert owner["pending"] == [op_id]
    record = json.load(open(companion(home, "remote-access-operations/%s.json" % op_id)))
    assert (record["outcome"], record["revision"], record["effect"]) == ("submitted", 1, {"kind": "connector"})
    tool.kill()

    # The payload finished that operation meanwhile (its connection reports the intent applied); a new
    # process asks about it by id and, finding it verified, has nothing to send.
    write_fake(home, "connector-entry.json", {"operations": {op_id: {
        "operation_id": op_id, "action": "remote-access", "status": "verified",
        "result": {"status": "applied", "remote_access": {"revision": 1}}}}})
    write_fake(home, "connector-state.json", {"remote_access": {"enabled": True, "revision": 1}})
    again = Tool(home, app=os.path.join(home.path, "Applications", "Velmora.app"))
    try:
        again.ok("prepare_at_launch")
        assert again.ok("supervise", passes=2) is None
        polls = [json.loads(c["stdin"]) for c in connector_calls(home) if c["argv"] == ["companion", "operation"]]
        assert {"operation_id": op_id} in polls
        assert len(remote_access_calls(home)) == 1
        assert json.load(open(companion(home, "remote-access-owner.json")))["pending"] == []
    finally:
        again.kill()
        open(os.path.join(home.path, "fake", "release"), "w").close()


def test_pairing_is_spaced_and_opens_the_sign_in_page(machine, tool):
    home = machine.home
    scenario = {"account": SIGNED_OUT, "observed_at_ms": T0,
                "login": {"status": "verified", "result": {"status": "pending", "session_id": SESSION}},
                "remote_access": {"state": "pairing_required"}}
    write_fake(home, "connector-entry.json", scenario)
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)

    def snapshots():
        return sum(1 for c in connector_calls(home) if c["argv"] == ["companion", "snapshot"])

    def logins():
        return sum(1 for c in connector_calls(home) if c["argv"] == ["companion", "login"])

    tool.ok("set_remote_access", enabled=True, expected_revision=None)
    assert tool.ok("supervise", passes=1) is None
    # The requested pass started one login and opened its page, the address as the only argument.
    assert logins() == 1
    assert opened(home) == [["https://console.velmora.co/login?return_to=%2Fnative-login%3Fid%3D" + SESSION]]
    assert tool.ok("observe")["state"] == "pairing_required"

    # Unrequested passes within 15,000 ms of that attempt try nothing, not even a read of the account.
    before = snapshots()
    for at in (T0, T0 + 14_999):
        tool.ok("clock", wall_ms=at, mono_offset_ms=0)
        assert tool.ok("supervise", passes=1) is None
    assert (snapshots(), logins(), len(opened(home))) == (before, 1, 1)
    # From 15,000 ms on one is made; unrequested, it may not start a sign-in, and the person is told.
    tool.ok("clock", wall_ms=T0 + 15_000, mono_offset_ms=0)
    assert tool.ok("supervise", passes=1) == "connector_login_required"
    assert (snapshots(), logins(), len(opened(home))) == (before + 1, 1, 1)
    # Within the spacing again, that code stays shown and nothing is tried.
    assert tool.ok("supervise", passes=1) == "connector_login_required"
    assert snapshots() == before + 1

    # A requested pass whose browser does not open.
    with open(os.path.join(home.path, "bin", "opener-status"), "w") as f:
        f.write("1")
    tool.ok("set_remote_access", enabled=True, expected_revision=None)
    assert tool.ok("supervise", passes=1) == "help_unavailable"
    assert (logins(), len(opened(home))) == (2, 2)
