"""The two requests that go through the connector first: the remote-access switch (refused while a sign-out
is recorded) and the device policy (the folder and mode checks, the payload's answer and the read-back of the
account view), with the fake connector payload."""

import json
import os

import pytest

from runtimekit import Tool, chown_tree, companion, connector_calls, make_connector_app, write_fake

B = "b" * 64
SO = {"id": "1" * 32, "binding": B, "session_id": "s1", "principal_id": "prn_1", "dispatched": True,
      "settled": False}


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def select(home, **kw):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    p = companion(home, "connector-reference.json")
    os.makedirs(os.path.dirname(p), 0o700, exist_ok=True)
    sel = {"app": app, "manifest": digest, "pending": []}
    sel.update(kw)
    with open(p, "w") as f:
        json.dump(sel, f)
    os.chmod(p, 0o600)
    chown_tree(home.user, home.path)


def methods(home):
    return [c["argv"][1] for c in connector_calls(home)]


def test_switching_on_is_refused_while_a_sign_out_is_recorded(home, tool):
    select(home, sign_out=SO)
    assert tool.call("set_remote_access", enabled=True, expected_revision=None) == {
        "error": "connector_sign_in_required"}
    assert not os.path.exists(companion(home, "remote-access.json"))
    off = tool.ok("set_remote_access", enabled=False, expected_revision=None)
    assert (off["enabled"], off["revision"], off["state"]) == (False, 1, "stopping")
    # After the sign-out's login started, off is written again even when it is off already.
    select(home, sign_out=dict(SO, login_operation_id="2" * 32))
    assert tool.ok("set_remote_access", enabled=False, expected_revision=None)["revision"] == 2


def test_switching_checks_the_expected_revision(home, tool):
    select(home)
    on = tool.ok("set_remote_access", enabled=True, expected_revision=None)
    assert (on["enabled"], on["revision"], on["state"]) == (True, 1, "starting")
    assert tool.call("set_remote_access", enabled=False, expected_revision=0) == {
        "error": "remote_access_superseded"}
    assert tool.ok("set_remote_access", enabled=False, expected_revision=1)["revision"] == 2


def test_a_switch_is_seen_by_the_tools_one_remote_access_state(home, tool):
    # The supervisor's requests and the remote-access requests share one state, as in the application: the
    # switch is published and wakes the supervisor with its request.
    select(home)
    on = tool.ok("set_remote_access", enabled=True, expected_revision=None)
    shown = tool.ok("published")
    assert shown["snapshot"] == on
    assert shown["notifications"] >= 1
    taken = tool.ok("supervisor_take")
    assert taken["woken"] is True
    assert (taken["request"]["enabled"], taken["request"]["revision"]) == (True, 1)


@pytest.mark.parametrize("mode,folders,code", [
    ("read_only", ["/w"], "invalid_policy"),
    ("full_access", ["/w"], "invalid_policy"),
    ("Read_only", [], "invalid_policy"),
    ("workspace", [], "invalid_policy"),
    ("workspace", ["/w%d" % i for i in range(33)], "invalid_policy"),
    ("workspace", ["/" + "w" * 1024], "invalid_policy"),
    # The daemon vets workspace folders first; none runs here.
    ("workspace", ["/" + "w" * 1023] * 32, "code_unavailable"),
])
def test_policy_checks_before_the_payload(home, tool, mode, folders, code):
    select(home)
    assert tool.call("set_policy", binding=B, revision=4, mode=mode, folders=folders) == {"error": code}
    assert methods(home) == []


def test_an_applied_policy(home, tool):
    select(home)
    assert tool.ok("set_policy", binding=B, revision=4, mode="full_access", folders=[]) == {
        "policy": {"folders": [], "mode": "full_access", "revision": 5}}
    [call] = connector_calls(home)
    assert json.loads(call["stdin"]) == {"expected_binding": B, "expected_revision": 4, "folders": [],
                                         "mode": "full_access"}


@pytest.mark.parametrize("script,device_policy,answer,read_back", [
    # Not applied by the reply (same revision): the account view decides.
    ({"reply": {"mode": "read_only", "folders": [], "revision": 4}}, {"mode": "read_only", "folders": [],
                                                                     "revision": 5},
     {"ok": {"policy": {"folders": [], "mode": "read_only", "revision": 5}}}, True),
    ({"reply": {"mode": "read_only", "folders": [], "revision": 4}}, {"mode": "read_only", "folders": [],
                                                                     "revision": 4},
     {"error": "connector_invalid_response"}, True),
    ({"exit": 1, "stderr": '{"error":{"code":"policy_conflict"}}'}, {"mode": "full_access", "folders": [],
                                                                     "revision": 9},
     {"ok": {"error": "policy_conflict", "policy": {"folders": [], "mode": "full_access", "revision": 9}}}, True),
    ({"exit": 1, "stderr": '{"error":{"code":"device_mismatch"}}'}, None, {"error": "device_mismatch"}, False),
    # No code from the payload: the outcome is unknown, and the account view shows it applied after all.
    ({"exit": 1}, {"mode": "read_only", "folders": [], "revision": 5},
     {"ok": {"policy": {"folders": [], "mode": "read_only", "revision": 5}}}, True),
])
def test_policy_answers(home, tool, script, device_policy, answer, read_back):
    select(home)
    device = {"status": "verified", "revoked_at": None, "principal_id": "prn_1", "key_fingerprint": "f" * 64,
              "policy": device_policy}
    write_fake(home, "connector-entry.json", {"script": {"companion policy": script}, "device": device})
    assert tool.call("set_policy", binding=B, revision=4, mode="read_only", folders=[]) == answer
    assert methods(home) == (["policy", "snapshot"] if read_back else ["policy"])


def test_policy_refused_while_signed_out_or_in_setup(home, tool):
    select(home, sign_out=SO)
    assert tool.call("set_policy", binding=B, revision=4, mode="read_only", folders=[]) == {
        "error": "connector_sign_in_required"}
    select(home, setup_id="3" * 32)
    assert tool.call("set_policy", binding=B, revision=4, mode="read_only", folders=[]) == {
        "error": "connector_original_required"}
    assert methods(home) == []
