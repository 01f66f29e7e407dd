"""The connector's side of remote access, driven through velmora-runtime against the fake connector payload:
operation ids, the connection view and its checks, the remote-access contract, the remote status, the
tracked apply of an intent revision and the polling of its operation."""

import copy
import json
import os
import re
import time

import pytest

import velkit
from runtimekit import Tool, chown_tree, companion, connector_calls, make_connector_app, write_fake

PROD = "https://api.velmora.co"
T0 = 1_700_000_000_000
OP = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def write_selection(home, sel):
    d = os.path.dirname(companion(home, "x"))
    home.mkdir(os.path.relpath(d, home.path))
    p = companion(home, "connector-reference.json")
    with open(p, "w") as f:
        json.dump(sel, f)
    os.chmod(p, 0o600)
    home.user.chown(p)


def select(home, **kw):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    sel = {"app": app, "manifest": digest, "pending": []}
    sel.update(kw)
    write_selection(home, sel)
    return sel


def stored(home):
    with open(companion(home, "connector-reference.json")) as f:
        return json.load(f)


def scenario(home, **kw):
    write_fake(home, "connector-entry.json", kw)


def view(**over):
    v = {"protocol": 1, "binding": "b" * 64, "server": PROD, "observed_at_ms": T0,
         "capabilities": ["remote-access"], "paired": True,
         "remote_access": {"state": "ready", "managed": True, "enabled": True, "revision": 3,
                           "admission_blocked": False, "connector_stopped": False}}
    v.update(over)
    return v


def calls(home, *words):
    """The contract calls whose argv (after entry.py) starts with `words`, as (argv, request) pairs."""
    out = []
    for c in connector_calls(home):
        if c["argv"][:len(words)] == list(words):
            out.append((c["argv"], json.loads(c["stdin"]) if c["stdin"] else None))
    return out


# ---- operation ids ----

def test_new_operation_id_is_32_lower_hex_and_fresh(tool):
    ids = [tool.ok("new_operation_id") for _ in range(64)]
    assert all(re.fullmatch(r"[0-9a-f]{32}", i) for i in ids), ids
    assert len(set(ids)) == len(ids)
    # 64 ids of 16 random bytes use every hex digit somewhere; a fixed or truncated generator would not.
    assert set("".join(ids)) == set("0123456789abcdef")


# ---- the connection view's checks ----

@pytest.mark.parametrize("over,code", [
    ({}, None),
    ({"observed_at_ms": T0 - 90_000}, None),
    ({"observed_at_ms": T0 - 90_001}, "connector_observation_stale"),
    ({"observed_at_ms": T0 + 1}, "connector_observation_stale"),
    ({"observed_at_ms": float(T0)}, "connector_observation_stale"),
    ({"observed_at_ms": -1}, "connector_observation_stale"),
    ({"observed_at_ms": str(T0)}, "connector_observation_stale"),
    ({"observed_at_ms": None}, "connector_observation_stale"),
    ({"protocol": 2}, "connector_binding_changed"),
    ({"protocol": 1.0}, "connector_binding_changed"),
    ({"binding": "B" * 64}, "connector_binding_changed"),
    ({"binding": "b" * 63}, "connector_binding_changed"),
    ({"server": PROD + "/"}, "connector_server_unverified"),
    ({"server": "https://api.example.com"}, "connector_server_unverified"),
    # The order of the checks: a wrong binding is reported before a stale observation.
    ({"binding": None, "observed_at_ms": 0}, "connector_binding_changed"),
])
def test_validate_connection_view(home, tool, over, code):
    select(home)
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    answer = tool.call("validate_connection_view", view=view(**over))
    assert answer == ({"ok": None} if code is None else {"error": code})
    # Only a view that passed is remembered as the console's destination.
    context = tool.call("console_context")
    if code is None:
        assert context == {"ok": {"binding": "b" * 64, "selected": True, "server": PROD}}
    else:
        assert context == {"error": "help_context_unavailable"}


def test_validate_connection_view_against_the_stored_selection(home, tool):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    sel = select(home)
    assert tool.call("validate_connection_view", view=view(), selection=sel) == {"ok": None}
    # A selection in setup is another binding than the stored one.
    assert tool.call("validate_connection_view", view=view(), selection=dict(sel, setup_id=OP)) == \
        {"error": "connector_binding_changed"}
    os.unlink(companion(home, "connector-reference.json"))
    assert tool.call("validate_connection_view", view=view(), selection=sel) == \
        {"error": "connector_not_selected"}


# ---- the remote-access contract and operation replies ----

def contract_view(ra=None, **over):
    v = view(**over)
    if ra is not None:
        v["remote_access"] = dict(v["remote_access"], **ra)
    return v


STUCK = {"state": "error", "managed": True, "enabled": False, "admission_blocked": True, "revision": None,
         "code": "daemon_unreachable"}


@pytest.mark.parametrize("v,code", [
    (contract_view(), None),
    (contract_view({"managed": False, "revision": None, "state": "off"}), None),
    (contract_view({"managed": False, "state": "off", "revision": 0}), "connector_invalid_response"),
    (contract_view({"revision": None}), "connector_invalid_response"),
    (contract_view({"revision": -1}), "connector_invalid_response"),
    (contract_view({"revision": 1.0}), "connector_invalid_response"),
    # The one managed state without a revision: an error before any intent was read.
    (contract_view(STUCK), None),
    (contract_view(dict(STUCK, enabled=True)), "connector_invalid_response"),
    (contract_view(dict(STUCK, admission_blocked=False)), "connector_invalid_response"),
    (contract_view(dict(STUCK, state="off")), "connector_invalid_response"),
    (contract_view(dict(STUCK, code="Daemon")), "connector_invalid_response"),
    (contract_view(dict(STUCK, code="x" * 81)), "connector_invalid_response"),
    (contract_view(dict(STUCK, code=None)), "connector_invalid_response"),
    (contract_view({"state": "paused"}), "connector_invalid_response"),
    (contract_view({"connector_stopped": "false"}), "connector_invalid_response"),
    (contract_view({"enabled": None}), "connector_invalid_response"),
    (dict(contract_view(), remote_access=None), "connector_invalid_response"),
    # `paired` belongs to the view, not to its remote-access object.
    ({k: v for k, v in contract_view({"paired": True}).items() if k != "paired"}, "connector_invalid_response"),
    (contract_view(capabilities=["pairing"]), "connector_remote_access_unavailable"),
    (contract_view(capabilities="remote-access"), "connector_remote_access_unavailable"),
    ({k: v for k, v in contract_view().items() if k != "capabilities"}, "connector_remote_access_unavailable"),
])
def test_require_remote_contract(tool, v, code):
    assert tool.call("require_remote_contract", view=v) == ({"ok": None} if code is None else {"error": code})


def reply(status="verified", action="remote-access", op=OP, **extra):
    return dict({"operation_id": op, "action": action, "status": status}, **extra)


REFUSAL = reply("rejected", "not-admitted", result={"status": "not_admitted"})


@pytest.mark.parametrize("r,ok", [
    (reply("unknown"), True),
    (reply("verified"), True),
    (reply("rejected"), True),
    (REFUSAL, True),
    (reply("pending"), False),
    (reply(op="1" * 32), False),
    (reply(action="login"), False),
    (dict(REFUSAL, status="verified"), False),
    (dict(REFUSAL, result={"status": "admitted"}), False),
    (dict(REFUSAL, result="not_admitted"), False),
    ({"operation_id": OP, "action": "remote-access"}, False),
])
def test_verify_remote_operation(tool, r, ok):
    assert tool.call("verify_remote_operation", reply=r, operation_id=OP) == \
        ({"ok": None} if ok else {"error": "connector_original_required"})


# ---- the connection view from the payload ----

def test_connection_view_checks_what_the_payload_reports(home, tool):
    select(home)
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    for over, code in [({"observed_at_ms": T0 - 90_001}, "connector_observation_stale"),
                       ({"observed_at_ms": T0 + 1}, "connector_observation_stale"),
                       ({"observed_at_ms": T0, "server": PROD + "/"}, "connector_server_unverified"),
                       ({"observed_at_ms": T0 - 90_000}, None)]:
        scenario(home, **over)
        answer = tool.call("connection_view")
        if code:
            assert answer == {"error": code}, over
        else:
            assert answer["ok"]["observed_at_ms"] == T0 - 90_000
            assert answer["ok"]["remote_access"]["revision"] == 0
    # Every call asked the payload: no failed view was kept, and a finished view answers no later caller.
    assert len(calls(home, "companion", "connection")) == 4
    assert tool.ok("connection_view")["observed_at_ms"] == T0 - 90_000
    assert len(calls(home, "companion", "connection")) == 5


def test_concurrent_connection_views_share_one_process(home, tool):
    select(home)
    now = int(time.time() * 1000)
    held = dict(view(observed_at_ms=now))
    scenario(home, script={"companion connection": {"hold": True, "reply": held}})
    release = os.path.join(home.path, "fake", "release")
    answers = tool.ok("concurrently", requests=[{"op": "connection_view"}, {"op": "connection_view"},
                                                 {"op": "release_when_queued", "path": release}])
    assert answers[0] == answers[1] == {"ok": held}
    assert answers[2] == {"ok": None}
    assert len(calls(home, "companion", "connection")) == 1
    assert tool.ok("connection_view") == held
    assert len(calls(home, "companion", "connection")) == 2


def test_remote_status(home, tool):
    assert tool.ok("remote_status") == {"selected": False, "status": "not_configured"}
    sel = select(home, setup_id=OP)
    assert tool.ok("remote_status") == {"selected": False, "status": "setup_required", "operation_id": OP}
    assert calls(home, "companion", "connection") == []
    del sel["setup_id"]
    write_selection(home, sel)
    status = tool.ok("remote_status")
    assert status["selected"] is True
    assert status["desktop_selection"] == tool.ok("binding_identity", selection=sel)
    assert status["remote_access"]["state"] == "off" and status["binding"] == "b" * 64
    scenario(home, remote_access={"state": "paused"})
    assert tool.call("remote_status") == {"error": "connector_invalid_response"}


# ---- the tracked apply ----

def intent_path(home):
    return companion(home, "remote-access.json")


def turn_on(tool):
    """Writes the intent through the application's own writer; returns its revision."""
    return tool.ok("change_intent_at", enabled=True, expected=None, force=False)["revision"]


def apply(tool, home, revision, op=OP, view=None, path=None):
    return tool.call("remote_apply", intent_path=path or intent_path(home), revision=revision, operation_id=op,
                     view=view)


def entry(op, action="remote-access", settled=False):
    return {"id": op, "action": action, "settled": settled}


def test_apply_applies_the_intent_and_settles(home, tool):
    sel = select(home, pending=[entry("1" * 32, "login", True), entry("2" * 32, "login", False)])
    revision = turn_on(tool)
    answer = apply(tool, home, revision)
    assert answer == {"ok": reply("verified", result={"revision": revision})}
    # The settled login was pruned before the new entry was added; the new one is settled by the reply.
    assert stored(home)["pending"] == [entry("2" * 32, "login"), entry(OP, settled=True)]
    (argv, request), = calls(home, "companion", "remote-access")
    assert request == {"operation_id": OP, "expected_binding": "b" * 64, "intent_path": intent_path(home),
                       "revision": revision}
    # The payload now reports the applied revision.
    status = tool.ok("remote_status")
    assert status["remote_access"]["revision"] == revision and status["remote_access"]["enabled"] is True
    assert sel["app"] == stored(home)["app"]


def test_the_entry_is_on_disk_before_the_payload_is_asked_and_a_retry_polls(home, tool):
    select(home)
    revision = turn_on(tool)
    scenario(home, script={"companion remote-access": {"hold": True, "reply": reply("unknown")}})
    tool.send({"op": "remote_apply", "intent_path": intent_path(home), "revision": revision, "operation_id": OP,
               "view": None})
    # While the payload holds the request, the record already names the operation, unsettled.
    assert velkit.poll(lambda: calls(home, "companion", "remote-access"), 60)
    assert stored(home)["pending"] == [entry(OP)]
    open(os.path.join(home.path, "fake", "release"), "w").close()
    assert tool.read() == {"ok": reply("unknown")}
    assert stored(home)["pending"] == [entry(OP)]
    # The same id again: the recorded operation is polled, never sent a second time.
    scenario(home, operations={OP: reply("unknown")})
    assert apply(tool, home, revision) == {"ok": reply("unknown")}
    scenario(home, operations={OP: reply("verified")})
    assert apply(tool, home, revision) == {"ok": reply("verified")}
    assert stored(home)["pending"] == [entry(OP, settled=True)]
    assert len(calls(home, "companion", "remote-access")) == 1
    assert [r for _, r in calls(home, "companion", "operation")] == [{"operation_id": OP}] * 2
    # A poll that answers for another operation changes nothing.
    scenario(home, operations={OP: reply("verified", op="1" * 32)})
    assert apply(tool, home, revision) == {"error": "connector_original_required"}
    assert stored(home)["pending"] == [entry(OP, settled=True)]


@pytest.mark.parametrize("pending,setup_id,code", [
    ([entry(str(i) * 32, "login") for i in range(1, 8)], None, None),
    ([entry(str(i) * 32, "login") for i in range(1, 9)], None, "connector_original_required"),
    ([entry(str(i) * 32, "login") for i in range(1, 9)] + [entry("9" * 32, "login", True)], None,
     "connector_original_required"),
    ([entry(OP, "login", True)], None, "connector_original_required"),
    ([], "9" * 32, "connector_original_required"),
])
def test_apply_refuses_while_originals_are_open(home, tool, pending, setup_id, code):
    kw = {"setup_id": setup_id} if setup_id else {}
    select(home, pending=pending, **kw)
    before = stored(home)
    revision = turn_on(tool)
    answer = apply(tool, home, revision)
    if code is None:
        assert answer["ok"]["status"] == "verified"
        assert stored(home)["pending"] == pending + [entry(OP, settled=True)]
    else:
        assert answer == {"error": code}
        assert stored(home) == before
        assert calls(home, "companion") == []


def test_a_newer_intent_supersedes_and_records_nothing(home, tool):
    select(home)
    turn_on(tool)
    newer = tool.ok("change_intent_at", enabled=False, expected=None, force=False)["revision"]
    before = stored(home)
    assert apply(tool, home, newer - 1) == {"superseded": True}
    assert stored(home) == before
    assert calls(home, "companion") == []
    # The revision on disk itself is no newer one.
    assert apply(tool, home, newer)["ok"]["status"] == "verified"


def test_the_admission_refusal_passes_and_settles(home, tool):
    select(home)
    revision = turn_on(tool)
    scenario(home, admission_refused=True)
    assert apply(tool, home, revision) == {"ok": REFUSAL}
    assert stored(home)["pending"] == [entry(OP, settled=True)]


@pytest.mark.parametrize("path,revision,op", [
    ("remote-access.json", 1, OP),
    (None, 0, OP),
    (None, 1, OP.upper()),
    (None, 1, OP[:31]),
])
def test_apply_refuses_a_bad_request(home, tool, path, revision, op):
    select(home)
    before = stored(home)
    assert apply(tool, home, revision, op=op, path=path) == {"error": "connector_invalid_request"}
    assert stored(home) == before
    assert calls(home, "companion") == []


def test_apply_with_a_supplied_view(home, tool):
    sel = select(home)
    revision = turn_on(tool)
    identity = tool.ok("binding_identity", selection=sel)
    now = int(time.time() * 1000)
    good = dict(view(observed_at_ms=now), desktop_selection=identity)
    for bad, code in [(dict(good, desktop_selection="0" * 64), "connector_binding_changed"),
                      ({k: v for k, v in good.items() if k != "desktop_selection"}, "connector_binding_changed"),
                      (dict(good, observed_at_ms=now - 3_600_000), "connector_observation_stale"),
                      (dict(good, server=PROD + "/"), "connector_server_unverified"),
                      (dict(good, capabilities=[]), "connector_remote_access_unavailable")]:
        assert apply(tool, home, revision, view=bad) == {"error": code}
    assert stored(home)["pending"] == []
    assert apply(tool, home, revision, view=good)["ok"]["status"] == "verified"
    # The supplied view was used: the payload was asked only to apply.
    assert [c["argv"] for c in connector_calls(home)] == [["companion", "remote-access"]]
