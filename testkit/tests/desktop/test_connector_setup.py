"""The connector setup step, driven through velmora-runtime with a signed Velmora bundle carrying the in-app
connector (the fake payload): the first run records the setup before starting it, later runs continue it,
a rejected setup is replaced, a verified one is cleared; a selected connector answers its remote status."""

import json
import os
import shutil

import pytest

import velkit
from runtimekit import Tool, companion, connector_calls, make_bundle, make_connector_bundle, write_fake

OP = "0123456789abcdef0123456789abcdef"


def stored(home):
    try:
        with open(companion(home, "connector-reference.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def write_selection(home, sel):
    d = os.path.dirname(companion(home, "x"))
    home.mkdir(os.path.relpath(d, home.path))
    p = companion(home, "connector-reference.json")
    with open(p, "w") as f:
        json.dump(sel, f)
    os.chmod(p, 0o600)
    home.user.chown(p)


def scenario(home, **kw):
    write_fake(home, "connector-entry.json", kw)


def setup_calls(home):
    """(method, operation id) of each setup call, in order."""
    return [(c["argv"][1], json.loads(c["stdin"]).get("operation_id")) for c in connector_calls(home)
            if c["argv"][0] == "setup"]


@pytest.fixture
def bundled(home):
    """(tool, connector app, digest) for a signed bundle with the in-app connector."""
    bundle, app, digest = make_connector_bundle(home)
    tool = Tool(home, app=bundle)
    yield tool, app, digest
    tool.close()


def test_first_run_records_the_setup_before_starting_then_continues_to_verified(home, bundled):
    tool, app, digest = bundled
    scenario(home, setup_steps=1, script={"setup start": {"hold": True}})
    tool.send({"op": "remote_prepare"})
    # While the payload holds "setup start", the record already carries the setup.
    assert velkit.poll(lambda: any(m == "start" for m, _ in setup_calls(home)), 60)
    record = stored(home)
    (_, setup_id), = setup_calls(home)
    assert record == {"app": app, "manifest": digest, "pending": [], "setup_id": setup_id}
    open(os.path.join(home.path, "fake", "release"), "w").close()
    unfinished = tool.read()
    assert unfinished == {"ok": {"selected": False, "setup": {"operation_id": setup_id, "status": "pending",
                                                               "can_continue": True}}}
    assert stored(home)["setup_id"] == setup_id

    # The next run continues the same setup and, once verified, clears it and answers the snapshot.
    scenario(home, setup_steps=1)
    snapshot = tool.ok("remote_prepare")
    assert snapshot["selected"] is True and snapshot["binding"] == "b" * 64
    assert stored(home) == {"app": app, "manifest": digest, "pending": []}
    assert [m for m, i in setup_calls(home) if i == setup_id] == \
        ["start", "status", "status", "status", "continue", "status"]
    assert {i for _, i in setup_calls(home)} == {setup_id}

    # A set-up connector answers its remote status, without the gate.
    assert tool.ok("hold_gate", ms=5000) is None
    status = tool.ok("remote_prepare")
    assert status["selected"] is True and status["remote_access"]["state"] == "off"
    assert "desktop_selection" in status


def test_a_rejected_setup_is_replaced_by_a_new_one(home, bundled):
    tool, app, digest = bundled
    write_selection(home, {"app": app, "manifest": digest, "pending": [], "setup_id": OP})
    scenario(home, setup_rejected=[OP])
    snapshot = tool.ok("remote_prepare")
    assert snapshot["selected"] is True
    assert stored(home) == {"app": app, "manifest": digest, "pending": []}
    started = [i for m, i in setup_calls(home) if m == "start"]
    assert len(started) == 1 and started[0] != OP


def test_an_unfinished_setup_that_cannot_continue_is_only_reported(home, bundled):
    tool, app, digest = bundled
    write_selection(home, {"app": app, "manifest": digest, "pending": [], "setup_id": OP})
    waiting = {"operation_id": OP, "status": "pending", "can_continue": False}
    scenario(home, setup={OP: waiting})
    assert tool.ok("remote_prepare") == {"selected": False, "setup": waiting}
    assert [m for m, _ in setup_calls(home)] == ["status"]
    # A status reply naming another operation fails and leaves the record as it was.
    scenario(home, setup={OP: dict(waiting, operation_id="1" * 32)})
    assert tool.call("remote_prepare") == {"error": "connector_original_required"}
    assert stored(home)["setup_id"] == OP


def test_a_held_gate_makes_a_first_run_busy(home, bundled):
    tool, _, _ = bundled
    assert tool.ok("hold_gate", ms=5000) is None
    assert tool.call("remote_prepare") == {"error": "connector_busy"}
    assert stored(home) is None


@pytest.mark.parametrize("setup_protocol", [2, 1.0, "1", None])
def test_a_payload_without_setup_protocol_one_writes_nothing(home, setup_protocol):
    bundle, _, _ = make_connector_bundle(home, setup_protocol=setup_protocol)
    tool = Tool(home, app=bundle)
    try:
        assert tool.call("remote_prepare") == {"error": "connector_setup_unavailable"}
        assert stored(home) is None
        assert connector_calls(home) == []
    finally:
        tool.close()


def test_no_in_app_connector_writes_nothing(home):
    bundle, _ = make_bundle(home)
    tool = Tool(home, app=bundle)
    try:
        assert tool.call("remote_prepare") == {"error": "connector_bundle_required"}
        assert stored(home) is None
    finally:
        tool.close()
    shutil.rmtree(os.path.join(home.path, "Applications"))
