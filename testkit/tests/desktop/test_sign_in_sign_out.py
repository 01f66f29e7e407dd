"""Sign-out: the request (checks, remote access off, the record, idempotence), finishing it with the fake
connector payload (dispatched before sent, polled afterwards, the codes while it runs, a refusal), and the
recovery of a sign-out that was never dispatched."""

import json
import re

import pytest

from runtimekit import Tool
from signinkit import (BINDING, PRINCIPAL, SESSION, account, companion_calls, methods, record, record_stat, requests,
                       scenario, select, sign_out_record, sign_outs, wait_for)


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def sign_out(tool, binding=BINDING, session=SESSION, principal=PRINCIPAL):
    return tool.call("connector_sign_out", binding=binding, session_id=session, principal_id=principal)


SIGNED_OUT_VIEW = {"account": None, "binding": BINDING, "device": None, "errors": {}, "local_signed_out": True,
                   "selected": True}


def test_request_turns_remote_access_off_and_records(home, tool):
    select(home)
    scenario(home)
    assert tool.ok("change_intent_at", enabled=True, expected=None, force=False)["revision"] == 1
    assert sign_out(tool) == {"ok": SIGNED_OUT_VIEW}
    assert tool.ok("intent") == {"format": 1, "enabled": False, "revision": 2}
    so = record(home)["sign_out"]
    assert re.fullmatch("[0-9a-f]{32}", so["id"])
    assert so == sign_out_record(id=so["id"])
    # Nothing was asked of the payload.
    assert methods(home) == []

    # The same request again: the same view, nothing written (not the record, not the intent).
    before = record_stat(home)
    assert sign_out(tool) == {"ok": SIGNED_OUT_VIEW}
    assert record_stat(home) == before
    assert tool.ok("intent")["revision"] == 2

    # Another session, or the same after a login started, is another sign-out.
    assert sign_out(tool, session="other") == {"error": "connector_sign_out_superseded"}
    assert sign_out(tool, principal="prn_2") == {"error": "connector_sign_out_superseded"}
    assert tool.ok("intent")["revision"] == 2


def test_request_after_login_started_is_superseded(home, tool):
    select(home, sign_out=sign_out_record(settled=True, dispatched=True, login_operation_id="2" * 32,
                                          sign_in_revision=3))
    assert sign_out(tool) == {"error": "connector_sign_out_superseded"}


@pytest.mark.parametrize("binding,session,principal", [
    ("b" * 63, SESSION, PRINCIPAL),
    ("b" * 65, SESSION, PRINCIPAL),
    ("B" * 64, SESSION, PRINCIPAL),
    ("g" * 64, SESSION, PRINCIPAL),
    (BINDING, "s" * 257, PRINCIPAL),
    (BINDING, "", PRINCIPAL),
    (BINDING, SESSION, ""),
    (BINDING, "a\tb", PRINCIPAL),
    (BINDING, "a\x7fb", PRINCIPAL),
    (BINDING, "a\u0085b", PRINCIPAL),
    (BINDING, SESSION, "p\x00"),
])
def test_request_checks(home, tool, binding, session, principal):
    select(home)
    assert sign_out(tool, binding, session, principal) == {"error": "connector_invalid_request"}
    assert "sign_out" not in record(home)
    assert tool.ok("intent")["revision"] == 0


def test_request_accepts_non_ascii_letters_and_adopts_an_open_entry(home, tool):
    open_entry = {"id": "7" * 32, "action": "sign-out", "settled": False}
    select(home, pending=[{"id": "6" * 32, "action": "sign-out", "settled": True}, open_entry])
    session = "é" * 128  # 256 bytes
    assert sign_out(tool, session=session)["ok"]["local_signed_out"] is True
    assert record(home)["sign_out"] == sign_out_record(id="7" * 32, session_id=session, dispatched=True)


def test_request_without_selection(home, tool):
    assert sign_out(tool) == {"error": "connector_not_selected"}


RUNNING = {"status": "submitted"}  # a connector whose sign-out keeps running


def test_dispatch_once_then_poll(home, tool):
    select(home, pending=[{"id": "5" * 32, "action": "login", "settled": True}])
    scenario(home, sign_out=RUNNING)
    sign_out(tool)
    so = record(home)["sign_out"]

    # The completion task's next pass sends it.
    assert tool.ok("completion_pass") is None
    # One request, with the record's id and binding, and the record already said "dispatched" when it left.
    assert [s["request"] for s in sign_outs(home)] == [{"expected_binding": BINDING, "operation_id": so["id"]}]
    seen = sign_outs(home)[0]["record"]
    assert seen["sign_out"] == dict(so, dispatched=True)
    # The settled login entry was dropped, the sign-out entry added, in the same write.
    assert seen["pending"] == [{"id": so["id"], "action": "sign-out", "settled": False}]
    assert methods(home) == ["snapshot", "sign-out"]

    # Later attempts, in this process and in a new one over the same files, only poll.
    assert tool.call("finish_sign_out") == {"error": "connector_sign_out_pending"}
    other = Tool(home)
    try:
        assert other.call("finish_sign_out") == {"error": "connector_sign_out_pending"}
        other.ok("completion_pass")
    finally:
        other.close()
    assert methods(home) == ["snapshot", "sign-out", "operation", "operation", "operation"]
    assert all(r == {"operation_id": so["id"]} for r in requests(home, "operation"))
    assert len(sign_outs(home)) == 1


@pytest.mark.parametrize("error,code", [
    ("cloud_busy", "cloud_busy"),
    ("cloud_unavailable", "cloud_unavailable"),
    ("native_clock_skew", "native_clock_skew"),
    ("cloud_exploded", "connector_sign_out_pending"),
    (7, "connector_sign_out_pending"),
    ({"code": "cloud_busy"}, "connector_sign_out_pending"),
    (None, "connector_sign_out_pending"),
])
def test_running_codes(home, tool, error, code):
    select(home, sign_out=sign_out_record(dispatched=True),
           pending=[{"id": "1" * 32, "action": "sign-out", "settled": False}])
    scenario(home, operations={"1" * 32: {"operation_id": "1" * 32, "action": "sign-out", "status": "submitted",
                                          "error": error}})
    assert tool.call("finish_sign_out") == {"error": code}
    assert record(home)["sign_out"] == sign_out_record(dispatched=True)


@pytest.mark.parametrize("reply,code,entry_settled", [
    ({"action": "sign-out", "status": "rejected"}, "connector_sign_out_rejected", True),
    ({"action": "not-admitted", "status": "verified"}, "connector_sign_out_rejected", True),
    ({"action": "not-admitted", "status": "rejected"}, "connector_sign_out_rejected", True),
    ({"action": "login", "status": "verified"}, "connector_original_required", False),
    ({"action": "sign-out", "status": "verified", "operation_id": "9" * 32}, "connector_original_required", False),
])
def test_refused_and_foreign_replies(home, tool, reply, code, entry_settled):
    select(home, sign_out=sign_out_record(dispatched=True),
           pending=[{"id": "1" * 32, "action": "sign-out", "settled": False}])
    scenario(home, operations={"1" * 32: dict({"operation_id": "1" * 32}, **reply)})
    assert tool.call("finish_sign_out") == {"error": code}
    rec = record(home)
    assert rec["sign_out"] == sign_out_record(dispatched=True)
    assert rec["pending"] == [{"id": "1" * 32, "action": "sign-out", "settled": entry_settled}]
    # A refusal is polled again on the next attempt and reported the same way.
    assert tool.call("finish_sign_out") == {"error": code}


def test_rejected_then_retried_once_under_a_fresh_id(home, tool):
    select(home)
    scenario(home, sign_out={"status": "rejected"})
    sign_out(tool)
    first = record(home)["sign_out"]["id"]
    assert tool.call("finish_sign_out") == {"error": "connector_sign_out_rejected"}
    assert tool.call("finish_sign_out") == {"error": "connector_sign_out_rejected"}

    # The payload still reports the first one refused, and would take a new one.
    refused = {"operation_id": first, "action": "sign-out", "status": "rejected"}
    scenario(home, operations={first: refused})
    assert tool.call("sign_out_step", name="prepare_signed_out_login_locked") == {
        "error": "connector_sign_out_pending"}
    ids = [s["request"]["operation_id"] for s in sign_outs(home)]
    assert len(ids) == 2 and ids[0] == first and ids[1] != first and re.fullmatch("[0-9a-f]{32}", ids[1])
    so = record(home)["sign_out"]
    assert so == sign_out_record(id=ids[1], dispatched=True)
    assert {"id": ids[1], "action": "sign-out", "settled": False} in record(home)["pending"]

    # Verified: the record settles and no further request is made.
    scenario(home, operations={first: refused}, sign_out={"status": "verified"})
    assert tool.call("finish_sign_out") == {"ok": None}
    assert record(home)["sign_out"] == sign_out_record(id=ids[1], dispatched=True, settled=True)
    before = methods(home)
    assert tool.call("finish_sign_out") == {"ok": None}
    assert methods(home) == before


def test_rejected_without_settled_entry_stands(home, tool):
    # The refusal was not observed by a poll of this record's id: no retry.
    select(home, sign_out=sign_out_record(dispatched=True))
    scenario(home, operations={"1" * 32: {"operation_id": "1" * 32, "action": "sign-out", "status": "rejected"}})
    write_pending = record(home)
    assert write_pending["pending"] == []
    assert tool.call("sign_out_step", name="prepare_signed_out_login_locked") == {
        "error": "connector_sign_out_rejected"}
    assert sign_outs(home) == []


@pytest.mark.parametrize("snapshot,outcome", [
    # Already signed out of that session, or of no session: settled without a request.
    ({"account": account("signed_out", None, None)}, "settled"),
    ({"account": account("signed_out", SESSION, None)}, "settled"),
    ({"account": None}, "settled"),
    # Signed out under another session, another binding, another principal: not this sign-out's account.
    ({"account": account("signed_out", "other", None)}, "connector_sign_out_account_changed"),
    ({"binding": "c" * 64}, "connector_sign_out_account_changed"),
    ({"account": account(principal="prn_2")}, "connector_sign_out_account_changed"),
    ({"account": account(session="other")}, "connector_sign_out_account_changed"),
    # A payload that cannot sign devices out gets no request.
    ({"capabilities": ["remote-access"]}, "connector_registration_upgrade_required"),
    ({}, "dispatched"),
    ({"account": account("pending")}, "dispatched"),
])
def test_recorded_sign_out_against_the_snapshot(home, tool, snapshot, outcome):
    select(home, sign_out=sign_out_record())
    scenario(home, **snapshot)
    r = tool.call("finish_sign_out")
    so = record(home)["sign_out"]
    if outcome == "settled":
        assert r == {"ok": None}
        assert so == sign_out_record(settled=True)
        assert methods(home) == ["snapshot"]
    elif outcome == "dispatched":
        assert r == {"error": "connector_sign_out_pending"}
        assert so == sign_out_record(dispatched=True)
        assert methods(home) == ["snapshot", "sign-out"]
    else:
        assert r == {"error": outcome}
        assert so == sign_out_record()
        assert methods(home) == ["snapshot"]


def test_gate_held_or_nothing_to_do_asks_nothing(home, tool):
    select(home)
    assert tool.call("finish_sign_out") == {"ok": None}
    select(home, sign_out=sign_out_record(settled=True))
    assert tool.call("finish_sign_out") == {"ok": None}
    select(home, sign_out=sign_out_record())
    tool.ok("hold_gate", ms=600000)
    assert tool.call("finish_sign_out") == {"ok": None}
    tool.ok("completion_pass")
    assert methods(home) == []
    assert record(home)["sign_out"] == sign_out_record()
    # Nor is a login awaited after a sign-out polled while the gate is held.
    awaited = sign_out_record(settled=True, dispatched=True, login_operation_id="2" * 32, sign_in_revision=0)
    select(home, sign_out=awaited, pending=[{"id": "2" * 32, "action": "login", "settled": False}])
    tool.ok("completion_pass")
    assert tool.call("finish_sign_in") == {"ok": False}
    assert methods(home) == []
    assert record(home)["sign_out"] == awaited
    tool.kill()  # the held gate is given back only with the process


@pytest.mark.parametrize("snapshot,want", [
    # The same session still there: kept unsettled, moved to the new binding.
    ({"binding": "c" * 64}, sign_out_record(binding="c" * 64)),
    # The session gone and the account signed out: settled under the new binding.
    ({"binding": "c" * 64, "account": account("signed_out", None, None)},
     sign_out_record(binding="c" * 64, settled=True)),
    # Another session active on a sound device of the same person: settled.
    ({"binding": "c" * 64, "account": account(session="other")}, sign_out_record(binding="c" * 64, settled=True)),
    ({"account": account(session="other"), "device": {"status": "verified", "revoked_at": 5, "principal_id": PRINCIPAL}},
     "connector_sign_out_account_changed"),
    ({"account": account(session="other"), "device": {"status": "verified", "principal_id": "prn_2"}},
     "connector_sign_out_account_changed"),
    ({"account": account(session="other"), "errors": {"device": {"code": "x"}}}, "connector_sign_out_account_changed"),
    ({"account": account(principal="prn_2")}, "connector_sign_out_account_changed"),
    ({"account": account("weird")}, "connector_sign_out_account_changed"),
    ({"account": account("pending", "")}, "connector_sign_out_account_changed"),
    ({"account": account("active", "other", "")}, "connector_sign_out_account_changed"),
    ({"errors": {"account": {"code": "x"}}}, "connector_sign_out_account_changed"),
])
def test_recover_queued(home, tool, snapshot, want):
    select(home, sign_out=sign_out_record())
    scenario(home, **snapshot)
    r = tool.call("sign_out_step", name="recover_queued_sign_out_locked")
    if isinstance(want, dict):
        assert r == {"ok": None}
        assert record(home)["sign_out"] == want
    else:
        assert r == {"error": want}
        assert record(home)["sign_out"] == sign_out_record()


@pytest.mark.parametrize("stored,code", [
    (None, "connector_sign_out_superseded"),
    (sign_out_record(dispatched=True), "connector_sign_out_account_changed"),
    (sign_out_record(settled=True, login_operation_id="2" * 32), "connector_sign_out_account_changed"),
])
def test_recover_refuses(home, tool, stored, code):
    select(home, **({"sign_out": stored} if stored else {}))
    scenario(home)
    assert tool.call("sign_out_step", name="recover_queued_sign_out_locked") == {"error": code}
    assert methods(home) == []


def test_settled_queued_sign_out_recovered_before_finishing(home, tool):
    # A queued sign-out (settled, never dispatched) whose session is back: recovery makes it unsettled under
    # the connector's binding, and finishing dispatches it there.
    select(home, sign_out=sign_out_record(settled=True))
    scenario(home, binding="c" * 64, sign_out=RUNNING)
    assert tool.call("sign_out_step", name="prepare_signed_out_login_locked") == {
        "error": "connector_sign_out_pending"}
    assert [s["request"] for s in sign_outs(home)] == [{"expected_binding": "c" * 64, "operation_id": "1" * 32}]
    assert record(home)["sign_out"] == sign_out_record(binding="c" * 64, dispatched=True)
    assert json.loads(json.dumps(record(home)["pending"])) == [{"id": "1" * 32, "action": "sign-out",
                                                                "settled": False}]


# ---- the completion task ----

def test_task_first_pass_at_once_then_every_period_after_a_pass(home, tool):
    select(home)
    scenario(home, sign_out=RUNNING)
    sign_out(tool)
    assert tool.call("completion_task") == {"ok": None}
    wait_for(lambda: len(companion_calls(home, "sign-out")) == 1, "the first pass's sign-out")
    wait_for(lambda: len(companion_calls(home, "operation")) == 2, "two more passes")
    polls = [c["time"] for c in companion_calls(home, "operation")]
    # The request's wake-up was stored before the task started: the second pass followed the first at once.
    # After that the task waits 5 s from the end of each pass.
    assert polls[1] - polls[0] >= 5.0
    assert len(companion_calls(home, "sign-out")) == 1


def test_task_woken_by_the_same_request(home):
    select(home)
    scenario(home, sign_out=RUNNING)
    t = Tool(home)
    try:
        sign_out(t)
        # A period far beyond the test: every pass after the first comes from a wake-up.
        assert t.call("completion_task", period_ms=3600000) == {"ok": None}
        wait_for(lambda: len(companion_calls(home, "sign-out")) == 1, "the first pass")
        # The first request's wake-up was stored before the task started: a second pass follows the first at
        # once, whether or not the next request comes before it ends.
        wait_for(lambda: len(companion_calls(home, "operation")) == 1, "the pass the stored wake-up made")
        assert sign_out(t) == {"ok": SIGNED_OUT_VIEW}
        wait_for(lambda: len(companion_calls(home, "operation")) == 2, "the pass the request woke")
        assert sign_out(t) == {"ok": SIGNED_OUT_VIEW}
        wait_for(lambda: len(companion_calls(home, "operation")) == 3, "the next woken pass")
        assert len(companion_calls(home, "sign-out")) == 1
    finally:
        t.kill()
