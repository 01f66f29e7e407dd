"""Completing a sign-in after a sign-out: the five conditions, moving the sign-out to a new binding of the
same device and person, the revision check, and remote access switched on at the bound revision; the
completion task's finishing of the login."""

import pytest

from runtimekit import Tool
from signinkit import (BINDING, NEW_SESSION, PRINCIPAL, SESSION, account, methods, record, scenario, select,
                       sign_out_record)

LOGIN = "4" * 32


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def signing_in(**kw):
    fields = dict(dispatched=True, settled=True, login_operation_id=LOGIN, login_session_id=NEW_SESSION,
                  sign_in_revision=1)
    fields.update(kw)
    return sign_out_record(**{k: v for k, v in fields.items() if v is not None})


def device(**kw):
    d = {"status": "verified", "revoked_at": None, "principal_id": PRINCIPAL, "key_fingerprint": "f" * 64}
    d.update(kw)
    return d


def prepare(home, tool, so=None, pending=None):
    select(home, sign_out=so or signing_in(),
           pending=[{"id": LOGIN, "action": "login", "settled": True}] if pending is None else pending)
    assert tool.ok("change_intent_at", enabled=False, expected=None, force=True)["revision"] == 1


@pytest.mark.parametrize("so,pending,snapshot", [
    (None, None, {"account": account(session=NEW_SESSION), "device": device(revoked_at=5)}),
    (None, None, {"account": account(session=NEW_SESSION), "device": device(status="pending")}),
    (None, None, {"account": account(session=SESSION)}),
    (None, None, {"account": account("pending", NEW_SESSION)}),
    (None, None, {"account": account(session=NEW_SESSION, principal=None)}),
    (None, [{"id": LOGIN, "action": "login", "settled": False}], {"account": account(session=NEW_SESSION)}),
    (None, [{"id": LOGIN, "action": "remote-access", "settled": True}], {"account": account(session=NEW_SESSION)}),
    (signing_in(sign_in_revision=None), None, {"account": account(session=NEW_SESSION)}),
    (signing_in(login_session_id=None), None, {"account": account(session=NEW_SESSION)}),
    (signing_in(settled=False), None, {"account": account(session=NEW_SESSION)}),
    (signing_in(login_session_id=SESSION), None, {"account": account(session=SESSION)}),
    # A new binding whose device belongs to someone else, or carries another key: not this device's sign-in.
    (None, None, {"binding": "c" * 64, "account": account(session=NEW_SESSION), "device": device(principal_id="prn_2")}),
    (None, None, {"binding": "c" * 64, "account": account(session=NEW_SESSION),
                  "device": device(key_fingerprint="e" * 64)}),
])
def test_not_complete(home, tool, so, pending, snapshot):
    prepare(home, tool, so, pending)
    scenario(home, **snapshot)
    before = record(home)
    assert tool.call("complete_sign_in") == {"ok": False}
    assert record(home) == before
    assert tool.ok("intent") == {"format": 1, "enabled": False, "revision": 1}


@pytest.mark.parametrize("binding", [BINDING, "c" * 64])
def test_complete(home, tool, binding):
    prepare(home, tool)
    scenario(home, binding=binding, account=account(session=NEW_SESSION), device=device())
    assert tool.call("complete_sign_in") == {"ok": True}
    rec = record(home)
    assert "sign_out" not in rec
    assert rec["pending"] == [{"id": LOGIN, "action": "login", "settled": True}]
    assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": 2}
    snap = tool.ok("published")["snapshot"]
    assert snap["enabled"] is True and snap["revision"] == 2
    # Nothing left to complete.
    assert tool.call("complete_sign_in") == {"ok": False}


def test_intent_moved_keeps_the_sign_out(home, tool):
    prepare(home, tool, so=None)
    tool.ok("change_intent_at", enabled=False, expected=None, force=True)
    scenario(home, binding="c" * 64, account=account(session=NEW_SESSION), device=device())
    assert tool.call("complete_sign_in") == {"error": "remote_access_superseded"}
    # The move to the new binding was written; the sign-out stays.
    assert record(home)["sign_out"] == signing_in(binding="c" * 64)
    assert tool.ok("intent") == {"format": 1, "enabled": False, "revision": 2}


def test_no_sign_out(home, tool):
    select(home)
    scenario(home)
    assert tool.call("complete_sign_in") == {"ok": False}
    assert tool.ok("intent")["revision"] == 0


def test_switching_on_while_recorded_is_refused_until_completed(home, tool):
    prepare(home, tool)
    scenario(home, account=account(session=NEW_SESSION), device=device())
    assert tool.call("set_remote_access", enabled=True, expected_revision=None) == {
        "error": "connector_sign_in_required"}
    assert tool.call("complete_sign_in") == {"ok": True}
    assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": 2}


# ---- the completion task's finishing of the login ----

@pytest.mark.parametrize("reply", [
    {"action": "login", "status": "rejected"},
    {"action": "login", "status": "unknown"},
    {"action": "not-admitted", "status": "verified"},
    {"action": "login", "status": "verified", "operation_id": "9" * 32},
])
def test_finish_sign_in_waits_for_a_verified_login(home, tool, reply):
    prepare(home, tool, so=signing_in(login_session_id=None),
            pending=[{"id": LOGIN, "action": "login", "settled": False}])
    scenario(home, account=account(session=NEW_SESSION), device=device(),
             operations={LOGIN: dict({"operation_id": LOGIN, "result": {"status": "active",
                                                                        "session_id": NEW_SESSION}}, **reply)})
    before = record(home)
    # Polled again on every attempt, never completed, nothing written.
    for _ in range(2):
        assert tool.call("finish_sign_in") == {"error": "connector_sign_in_pending"}
    assert record(home) == before
    assert methods(home) == ["operation", "operation"]
    assert tool.ok("intent") == {"format": 1, "enabled": False, "revision": 1}


def test_finish_sign_in_completes_a_verified_login(home, tool):
    prepare(home, tool, so=signing_in(login_session_id=None),
            pending=[{"id": LOGIN, "action": "login", "settled": False}])
    scenario(home, account=account(session=NEW_SESSION), device=device(),
             operations={LOGIN: {"operation_id": LOGIN, "action": "login", "status": "verified",
                                 "result": {"status": "active", "session_id": NEW_SESSION}}})
    assert tool.call("finish_sign_in") == {"ok": True}
    assert "sign_out" not in record(home)
    assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": 2}
    # Nothing is awaited any more: no further request.
    asked = methods(home)
    assert tool.call("finish_sign_in") == {"ok": False}
    assert methods(home) == asked
