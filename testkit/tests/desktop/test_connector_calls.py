"""Contract and update calls through the payload's real interpreter (the fake entry.py behind a wrapper
script): the sealed command line, the sorted request, error objects and default codes, the reply projection,
the connection probe's manifest check and the two time-outs."""

import json
import os
import time

import pytest

import velkit

from runtimekit import Tool, chown_tree, connector_calls, make_connector_app, write_fake
from test_connector_payload import rewrite


def select(home, tool, **kw):
    app, digest = make_connector_app(os.path.join(home.path, "apps"), **kw)
    chown_tree(home.user, home.path)
    assert tool.ok("save", selection={"app": app, "manifest": digest, "pending": []}) is None
    return app, digest


def scenario(home, **kw):
    write_fake(home, "connector-entry.json", kw)


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def test_command_line_environment_and_sorted_request(home, tool):
    app, _ = select(home, tool)
    root = os.path.join(app, "Contents", "Resources", "bundle")
    request = {"zeta": {"b": 1, "a": [{"y": 1, "x": "<&>"}]}, "alpha": "é"}
    reply = tool.ok("contract_call", verb="companion", method="snapshot", request=request, read=True)
    assert reply["protocol"] == 1 and reply["binding"] == "b" * 64
    (call,) = connector_calls(home)
    assert call["script"] == os.path.join(root, "entry.py")
    assert call["argv"] == ["companion", "snapshot"]
    assert (call["isolated"], call["no_bytecode"], call["cwd"]) == (1, 1, "/")
    # The wrapper shell adds PWD and Python its locale coercion (LC_CTYPE); nothing else reaches the payload.
    assert set(call["env"]) - {"PWD", "LC_CTYPE"} == {"HOME", "LANG", "PATH", "PYTHONDONTWRITEBYTECODE",
                                                       "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}
    assert call["env"]["XDG_DATA_HOME"] == velkit.places.data_home(home)
    # Compact, keys sorted at every depth, no trailing newline.
    assert call["stdin"] == ('{"alpha":"é","zeta":{"a":[{"x":"\\u003c\\u0026\\u003e","y":1}],"b":1}}')
    assert json.loads(call["stdin"]) == request
    # A request that is no object, or repeats a key, cannot be sent.
    assert tool.call("contract_call", verb="companion", method="snapshot", request=[1], read=True) == {
        "error": "connector_invalid_request"}


@pytest.mark.parametrize("stderr,stdout,code", [
    (json.dumps({"error": {"code": "a" * 80}}), "", "a" * 80),
    (json.dumps({"error": {"code": "a" * 81}}), "", None),
    (json.dumps({"error": {"code": ""}}), "", None),
    (json.dumps({"error": {"code": "Sign_in"}}), "", None),
    (json.dumps({"error": {"code": "sign-in"}}), "", None),
    (json.dumps({"error": "cloud_busy"}), "", None),
    ("cloud_busy", "", None),
    ("", json.dumps({"protocol": 1}), None),  # a valid reply with exit 1 is still a failure
    (json.dumps({"error": {"code": "cloud_busy"}}), json.dumps({"protocol": 1}), "cloud_busy"),
])
@pytest.mark.parametrize("read", [True, False])
def test_error_objects(home, tool, stderr, stdout, code, read):
    select(home, tool)
    scenario(home, script={"companion login": {"stderr": stderr, "stdout": stdout, "exit": 1}})
    want = code or ("connector_read_unavailable" if read else "connector_outcome_unknown")
    assert tool.call("contract_call", verb="companion", method="login", request={}, read=read) == {"error": want}


@pytest.mark.parametrize("stdout,answer", [
    (json.dumps({"status": "a\tb"}), {"error": "connector_invalid_response"}),
    (json.dumps({"status": "a\u0085b"}, ensure_ascii=False), {"error": "connector_invalid_response"}),
    (json.dumps({"status": "a\u00a0b", "secret": "x", "Status": 1}, ensure_ascii=False), {"ok": {"status": "a\u00a0b"}}),
    ('{"status":"a","status":"b"}', {"error": "connector_invalid_response"}),
    ("not json", {"error": "connector_invalid_response"}),
    ("[1,2]", {"ok": [1, 2]}),
])
def test_replies_pass_the_projection(home, tool, stdout, answer):
    select(home, tool)
    scenario(home, script={"companion snapshot": {"stdout": stdout}})
    assert tool.call("contract_call", verb="companion", method="snapshot", request={}, read=True) == answer


@pytest.mark.parametrize("protocol", [2, "1", 1.0, None])
def test_connection_needs_protocol_one_before_anything_starts(home, tool, protocol):
    app, _ = select(home, tool)
    root = os.path.join(app, "Contents", "Resources", "bundle")
    digest = rewrite(root, lambda m: m.__setitem__("connection_protocol", protocol) if protocol is not None
                     else m.pop("connection_protocol"))
    tool.ok("save", selection={"app": app, "manifest": digest, "pending": []})
    for verb in ("companion", "setup"):
        assert tool.call("contract_call", verb=verb, method="connection", request={}, read=True) == {
            "error": "connector_startup_unavailable"}
    assert connector_calls(home) == []
    # Any other method of that payload runs.
    assert "ok" in tool.call("contract_call", verb="companion", method="snapshot", request={}, read=True)


def test_time_outs_piped_probe_and_detached_calls(home):
    # The limits are shortened here; their defaults (10 s, 60 s) are checked by the unit tests.
    tool = Tool(home, options=["--connection-timeout=2s", "--call-timeout=2s"])
    release = os.path.join(home.path, "fake", "release")
    try:
        select(home, tool)
        scenario(home, script={"companion connection": {"hold": True, "reply": {}},
                               "companion snapshot": {"hold": True, "reply": {}}})
        assert tool.call("contract_call", verb="companion", method="connection", request={}, read=True) == {
            "error": "status_timeout"}
        probe = [c for c in connector_calls(home) if c["argv"] == ["companion", "connection"]]
        assert tool.call("contract_call", verb="companion", method="snapshot", request={}, read=True) == {
            "error": "outcome_unknown"}
        # The piped probe was killed (if it got as far as logging its call at all); the detached call runs on
        # until the payload is let go.
        for c in probe:
            assert not alive(c["pid"])
        deadline = time.monotonic() + 60
        while not any(c["argv"] == ["companion", "snapshot"] for c in connector_calls(home)):
            assert time.monotonic() < deadline, "the detached call never started"
            time.sleep(0.05)
        (detached,) = [c for c in connector_calls(home) if c["argv"] == ["companion", "snapshot"]]
        assert alive(detached["pid"])
    finally:
        with open(release, "w"):
            pass
        tool.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_update_calls(home, tool):
    app, digest = select(home, tool)
    root = os.path.join(app, "Contents", "Resources", "bundle")
    scenario(home, script={"inspect": {"reply": {"status": "installed", "bundle_sha256": "a" * 64,
                                                 "version": "1.0.0", "not_public": True}},
                           "upgrade --status": {"reply": {"operation_id": "1" * 32, "status": "prepared"}}})
    assert tool.call("update_call", payload=root, manifest=digest, arguments=["inspect"], piped=True) == {
        "ok": {"status": "installed", "bundle_sha256": "a" * 64, "version": "1.0.0", "not_public": True}}
    args = ["upgrade", "--operation-id", "1" * 32, "--status"]
    assert tool.ok("update_call", payload=root, manifest=digest, arguments=args, piped=False)["status"] == "prepared"
    assert connector_calls(home)[-1]["argv"] == args
    scenario(home, script={"inspect": {"stdout": "{", "exit": 0}})
    assert tool.call("update_call", payload=root, manifest=digest, arguments=["inspect"], piped=True) == {
        "error": "connector_upgrade_unverified", "started": True}
    scenario(home, script={"inspect": {"stderr": '{"error":{"code":"Bad"}}', "exit": 2}})
    assert tool.call("update_call", payload=root, manifest=digest, arguments=["inspect"], piped=True) == {
        "error": "connector_upgrade_unverified", "started": True}
    scenario(home, script={"inspect": {"stderr": '{"error":{"code":"upgrade_busy"}}', "exit": 2}})
    assert tool.call("update_call", payload=root, manifest=digest, arguments=["inspect"], piped=True) == {
        "error": "upgrade_busy", "started": True}
    # The payload is proven before anything starts.
    n = len(connector_calls(home))
    assert tool.call("update_call", payload=root, manifest="0" * 64, arguments=["inspect"], piped=True) == {
        "error": "connector_changed", "started": False}
    assert len(connector_calls(home)) == n
