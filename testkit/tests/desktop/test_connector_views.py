"""The projection every reply passes, the composite reads (snapshot polling, the guarded read with its
setup branch), and the checked account views: account view, project_account, the profile, teams and the
console context."""

import json
import os
import time

import pytest

from runtimekit import Tool, chown_tree, companion, connector_calls, make_connector_app, write_fake

PROD = "https://api.velmora.co"
STAGING = "https://api.staging.velmora.co"
SO = {"id": "1" * 32, "binding": "b" * 64, "session_id": "s1", "principal_id": "prn_1", "dispatched": True,
      "settled": False}


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def select(home, tool, **kw):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    sel = {"app": app, "manifest": digest, "pending": []}
    sel.update(kw)
    with open(os.path.join(home.mkdir(os.path.relpath(os.path.dirname(companion(home, "x")), home.path)),
                           "connector-reference.json"), "w") as f:
        json.dump(sel, f)
    os.chmod(companion(home, "connector-reference.json"), 0o600)
    home.user.chown(companion(home, "connector-reference.json"))
    return sel


def scenario(home, **kw):
    write_fake(home, "connector-entry.json", kw)


def nest(depth):
    v = "leaf"
    for _ in range(depth):
        v = {"result": v}
    return v


def test_settings(tool):
    assert tool.ok("settings") == {"production_api": PROD, "staging_api": STAGING,
                                   "avatar_host": "https://avatars.githubusercontent.com",
                                   "code_host_site": "https://github.com", "picture_domain": "googleusercontent.com"}


@pytest.mark.parametrize("value,answer", [
    (nest(10), nest(10)),
    (nest(11), None),
    ([[[[[[[[[[1]]]]]]]]]], [[[[[[[[[[1]]]]]]]]]]),
    ([[[[[[[[[[[1]]]]]]]]]]], None),
    ({"folders": list(range(256))}, {"folders": list(range(256))}),
    ({"folders": list(range(257))}, None),
    ({"result": {"folders": [list(range(257))]}}, None),
    ({"name": "x" * 4096}, {"name": "x" * 4096}),
    ({"name": "é" * 2048}, {"name": "é" * 2048}),
    ({"name": "é" * 2048 + "x"}, None),
    ({"name": "a\u00a0b"}, {"name": "a\u00a0b"}),
    ({"name": "a\u0080b"}, None),
    ({"name": "a\u009fb"}, None),
    ({"name": "a\x7fb"}, None),
    ({"name": "a\nb"}, None),
    ({"secret": "a\nb", "other": nest(20)}, {}),
    ({"Status": "x", "status": "y", "pending": 1, "selected": True}, {"status": "y"}),
    ({"result": {"x": 1, "state": [{"code": "c", "y": 2}]}}, {"result": {"state": [{"code": "c"}]}}),
    ({"account": {"principal_id": "p", "login": "l", "email": "e@x", "status": "s", "team": {"slug": "t", "name": "T",
                                                                                         "role": "admin"}}},
     {"account": {"principal_id": "p", "login": "l", "email": "e@x", "team": {"name": "T", "role": "admin",
                                                                              "slug": "t"}}}),
    ({"account": {"principal_id": "p", "login": None, "email": "e@x", "status": "s"}},
     {"account": {"principal_id": "p", "login": None, "status": "s"}}),
    # The projection of a replaced account still has to pass.
    ({"account": {"principal_id": "p", "login": "l", "status": "a\tb"}}, None),
    (None, None),
    (1.5, 1.5),
])
def test_public_table(tool, value, answer):
    r = tool.call("public", value=value)
    if answer is None and value is not None:
        assert r == {"error": "connector_invalid_response"}
    else:
        assert r == {"ok": answer}


def test_server_and_fields(tool):
    assert tool.ok("server", value=PROD) == PROD
    assert tool.ok("server", value=STAGING) == STAGING
    for bad in [PROD + "/", PROD.upper(), 1, None, "http://api.velmora.co"]:
        assert tool.call("server", value=bad) == {"error": "connector_server_unverified"}
    assert tool.ok("fields", value={"principal_id": "p", "x": 1, "login": {"a": 1}},
                   names=["principal_id", "login", "absent"]) == {"principal_id": "p", "login": {"a": 1}, "absent": None}
    assert tool.ok("fields", value=[1], names=["a"]) == {"a": None}


def entry(id_, action, settled):
    return {"id": id_ * 32, "action": action, "settled": settled}


def op(id_, status, action="login"):
    return {"operation_id": id_ * 32, "action": action, "status": status}


def polled(home):
    return [json.loads(c["stdin"])["operation_id"][0] for c in connector_calls(home) if c["argv"][1] == "operation"]


@pytest.mark.parametrize("pending,sign_out,options,polls", [
    # A settled login followed by an unsettled pairing entry: the pairing entry is never polled; the settled
    # login (the last operation entry) only without options or with a sign-out recorded.
    ([entry("1", "login", True), entry("2", "pair-start", False)], None, False, ["1"]),
    ([entry("1", "login", True), entry("2", "pair-start", False)], None, True, []),
    ([entry("1", "login", True), entry("2", "pair-start", False)], SO, True, ["1"]),
    ([entry("1", "remote-access", True)], SO, True, []),
    ([entry("1", "sign-out", True)], None, True, ["1"]),
    ([entry("1", "login", True), entry("2", "remote-access", False), entry("3", "sign-out", True)], None, True,
     ["2", "3"]),
    ([entry("1", "login", False), entry("2", "login", True), entry("3", "remote-access", True)], None, False,
     ["1", "3"]),
])
def test_snapshot_polling_order(home, tool, pending, sign_out, options, polls):
    kw = {"pending": pending}
    if sign_out:
        kw["sign_out"] = sign_out
    select(home, tool, **kw)
    tool.ok("snapshot_with_options", options=options)
    assert polled(home) == polls


@pytest.mark.parametrize("statuses,chosen", [
    (["verified", "unknown"], "2"),
    (["unknown", "unknown"], "1"),
    (["verified", "rejected"], "2"),
])
def test_snapshot_pending_pick_and_settling(home, tool, statuses, chosen):
    select(home, tool, pending=[entry("1", "login", False), entry("2", "remote-access", False)])
    scenario(home, operations={"1" * 32: op("1", statuses[0]), "2" * 32: op("2", statuses[1], "remote-access")})
    snap = tool.ok("snapshot_with_options", options=False)
    assert snap["pending"]["operation_id"] == chosen * 32
    assert snap["selected"] is True
    stored = tool.ok("selected")["pending"]
    assert [e["settled"] for e in stored] == [s != "unknown" for s in statuses]


def test_snapshot_failures_leave_the_record(home, tool):
    sel = select(home, tool, pending=[entry("1", "login", False)])
    scenario(home, operations={"1" * 32: op("9", "verified")})
    assert tool.call("snapshot_with_options", options=False) == {"error": "connector_original_required"}
    assert tool.ok("selected") == sel
    # A payload-supplied `pending` never gets through; only the polled reply is put there.
    scenario(home, operations={"1" * 32: op("1", "unknown")},
             script={"companion snapshot": {"reply": {"protocol": 1, "binding": "b" * 64, "server": PROD,
                                                      "pending": "x"}}})
    assert "pending" not in tool.ok("account_view")
    assert tool.ok("snapshot_with_options", options=False)["pending"] == op("1", "unknown")


def test_read_with_options_setup_and_sign_out_branches(home, tool):
    assert tool.ok("read_with_options", options=False) == {"selected": False}
    select(home, tool, setup_id="5" * 32)
    reply = {"operation_id": "5" * 32, "status": "pending", "can_continue": True}
    scenario(home, setup={"5" * 32: reply})
    assert tool.ok("read_with_options", options=False) == {"selected": False, "setup": reply}
    assert tool.ok("selected")["setup_id"] == "5" * 32
    scenario(home, setup={"5" * 32: dict(reply, operation_id="6" * 32)})
    assert tool.call("read_with_options", options=False) == {"error": "connector_original_required"}
    scenario(home, setup={"5" * 32: dict(reply, status="verified")})
    view = tool.ok("read_with_options", options=False)
    assert view["selected"] is True and view["binding"] == "b" * 64
    assert "setup_id" not in tool.ok("selected")
    # A recorded sign-out without a login answers the signed-out view and asks the payload nothing.
    n = len(connector_calls(home))
    select(home, tool, sign_out=SO)
    assert tool.ok("read_with_options", options=True) == {
        "account": None, "binding": "b" * 64, "device": None, "errors": {}, "local_signed_out": True,
        "selected": True}
    assert len(connector_calls(home)) == n


def test_a_held_gate_delays_a_guarded_read(home, tool):
    select(home, tool)
    started = time.monotonic()
    assert tool.ok("hold_gate", ms=1500) is None
    answers = tool.ok("concurrently", requests=[{"op": "read_with_options", "options": False},
                                                 {"op": "require_signed_in"}])
    # The read waited for the operation in flight to end; a plain record read did not.
    assert answers[0]["ok"]["selected"] is True
    assert answers[1] == {"ok": None}
    assert time.monotonic() - started >= 1.5


@pytest.mark.parametrize("change,code", [
    ({"protocol": 1.0}, "connector_binding_changed"),
    ({"protocol": "1"}, "connector_binding_changed"),
    ({"binding": "b" * 63}, "connector_binding_changed"),
    ({"binding": "B" * 64}, "connector_binding_changed"),
    ({"server": PROD + "/"}, "connector_server_unverified"),
    ({"account": None, "errors": {"device": "x"}}, {"account": None, "status": "signed_out"}),
    ({"account": None, "errors": {"account": "x"}}, None),
])
def test_account_view_checks(home, tool, change, code):
    select(home, tool)
    scenario(home, **{k: v for k, v in change.items() if k in ("account", "errors", "binding", "server")},
             script={"companion snapshot": {"reply": dict({"protocol": 1, "binding": "b" * 64, "server": PROD,
                                                            "account": {"status": "active"}, "errors": {}},
                                                           **change)}})
    r = tool.call("account_view")
    if isinstance(code, str):
        assert r == {"error": code}
        assert tool.call("console_context") == {"error": "help_context_unavailable"}
    else:
        assert r["ok"]["account"] == code and r["ok"]["selected"] is True
        assert tool.ok("console_context") == {"binding": "b" * 64, "selected": True, "server": PROD}


def test_console_context(home, tool):
    assert tool.call("console_context") == {"error": "help_context_unavailable"}
    sel = select(home, tool)
    assert tool.call("console_context") == {"error": "help_context_unavailable"}
    tool.ok("remember_console_destination", view={"binding": "c" * 64, "server": PROD})
    tool.ok("remember_console_destination", view={"binding": "d" * 64, "server": STAGING})
    assert tool.ok("console_context") == {"binding": "d" * 64, "selected": True, "server": STAGING}
    assert tool.call("remember_console_destination", view={"binding": "e" * 64, "server": STAGING + "/"}) == {
        "error": "connector_server_unverified"}
    assert tool.call("remember_console_destination", view={"binding": "E" * 64, "server": STAGING}) == {
        "error": "connector_binding_changed"}
    assert tool.ok("console_context")["binding"] == "d" * 64
    tool.ok("save", selection=dict(sel, setup_id="x"))
    assert tool.call("console_context") == {"error": "help_context_changed"}


def account(status, session="s2"):
    return {"status": status, "session_id": session, "account": {"principal_id": "p", "login": "l"}}


def view(acc, binding="b" * 64, **kw):
    v = {"binding": binding, "account": acc, "device": {"status": "verified"}, "errors": {}, "selected": True}
    v.update(kw)
    return v


SIGNED_OUT = {"account": None, "binding": "b" * 64, "device": None, "errors": {}, "local_signed_out": True,
              "selected": True}
FINISHED = dict(SO, settled=True, login_operation_id="7" * 32, login_session_id="s2")
LOGIN_DONE = [entry("7", "login", True)]


@pytest.mark.parametrize("sign_out,pending,snapshot,shown", [
    (None, [], view(account("active")), "same"),
    # A login that has not finished: every snapshot is the signed-out view.
    (SO, [], view(account("active")), SIGNED_OUT),
    # The connector confirms the sign-out, the login has not finished.
    (SO, [], view({"status": "signed_out", "session_id": None}), SIGNED_OUT),
    # Finished login, new session "pending": signed out locally.
    (FINISHED, LOGIN_DONE, view(account("pending")), "local"),
    # Finished login, new session active: the sign-out record's own view.
    (FINISHED, LOGIN_DONE, view(account("active")), SIGNED_OUT),
    # Finished login but the session is the old one.
    (FINISHED, LOGIN_DONE, view(account("pending", "s1")), SIGNED_OUT),
    # Another device (binding differs, key fingerprint reported).
    (FINISHED, LOGIN_DONE, view(account("pending"), binding="c" * 64, key_fingerprint="k"), SIGNED_OUT),
    # Device key gone (fingerprint null) binds; confirmed sign-out with the login finished.
    (FINISHED, LOGIN_DONE, view({"status": "signed_out", "session_id": None}, binding="c" * 64, key_fingerprint=None),
     "local"),
    # The login entry not settled: not finished.
    (FINISHED, [entry("7", "login", False)], view(account("pending")), SIGNED_OUT),
])
def test_project_account(home, tool, sign_out, pending, snapshot, shown):
    kw = {"pending": pending}
    if sign_out:
        kw["sign_out"] = sign_out
    select(home, tool, **kw)
    r = tool.ok("project_account", view=snapshot)
    if shown == "same":
        assert r == snapshot
    elif shown == "local":
        want = dict(snapshot, local_signed_out=True, device=None)
        want["account"] = dict(snapshot["account"], account=None)
        assert r == want
    else:
        assert r == shown


def test_require_signed_in_and_without_account(home, tool):
    assert tool.ok("require_signed_in") is None
    select(home, tool)
    assert tool.ok("require_signed_in") is None
    select(home, tool, sign_out=SO)
    assert tool.call("require_signed_in") == {"error": "connector_sign_in_required"}
    for snap, out in [({"account": {"status": "pending"}}, False), ({"account": {"status": "expired"}}, True),
                      ({"account": None}, True), ({}, True), ({"account": None, "errors": {"account": "x"}}, False),
                      ({"account": {"status": "active"}, "errors": {"account": None}}, False),
                      ({"account": {"status": "signed_out"}}, True)]:
        assert tool.ok("without_account", snapshot=snap) is out, snap


TEAM = {"slug": "acme-1", "name": "Acme", "role": "admin", "extra": 1}


@pytest.mark.parametrize("details,profile", [
    ([], None), ("x", None),
    ({}, {"principal_id": None, "login": None}),
    ({"principal_id": "p", "login": "l", "provider": "gitlab"}, {"principal_id": "p", "login": "l"}),
    ({"provider": "google"}, {"principal_id": None, "login": None, "provider": "google"}),
    ({"display_name": "é" * 200}, {"principal_id": None, "login": None, "display_name": "é" * 200}),
    ({"display_name": "x" * 201}, {"principal_id": None, "login": None}),
    ({"display_name": "a\nb"}, {"principal_id": None, "login": None}),
    ({"display_name": ""}, {"principal_id": None, "login": None}),
    ({"email": "e" * 254, "email_verified": True},
     {"principal_id": None, "login": None, "email": "e" * 254, "email_verified": True}),
    ({"email": "e" * 255, "email_verified": True}, {"principal_id": None, "login": None}),
    ({"email": "e@x", "email_verified": "yes"}, {"principal_id": None, "login": None, "email": "e@x"}),
    ({"team": TEAM}, {"principal_id": None, "login": None, "team": {"name": "Acme", "role": "admin", "slug": "acme-1"}}),
    ({"team": dict(TEAM, role="owner")}, {"principal_id": None, "login": None}),
    ({"team": dict(TEAM, slug="-acme")}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://avatars.githubusercontent.com/u/1?v=4"},
     {"principal_id": None, "login": None, "avatar_url": "https://avatars.githubusercontent.com/u/1?v=4"}),
    ({"avatar_url": "HTTPS://GitHub.COM"}, {"principal_id": None, "login": None, "avatar_url": "https://github.com/"}),
    ({"avatar_url": "https://lh3.googleusercontent.com/a/x"},
     {"principal_id": None, "login": None, "avatar_url": "https://lh3.googleusercontent.com/a/x"}),
    ({"avatar_url": "https://lh.googleusercontent.com/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "http://github.com/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://github.com:443/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://u:p@github.com/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://evil.example/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://github.com.evil.example/a"}, {"principal_id": None, "login": None}),
    ({"avatar_url": "https://github.com/" + "a" * 2030}, {"principal_id": None, "login": None}),
])
def test_account_profile(tool, details, profile):
    assert tool.ok("account_profile", details=details) == profile


@pytest.mark.parametrize("team,valid", [
    ({"slug": "a", "name": "A"}, True),
    ({"slug": "a" * 32, "name": "é" * 80}, True),
    ({"slug": "a" * 33, "name": "A"}, False),
    ({"slug": "-a", "name": "A"}, False),
    ({"slug": "a-", "name": "A"}, False),
    ({"slug": "A", "name": "A"}, False),
    ({"slug": "a", "name": "x" * 81}, False),
    ({"slug": "a", "name": "a\tb"}, False),
    ({"slug": "a", "name": ""}, False),
])
def test_team_valid(tool, team, valid):
    assert tool.ok("team_valid", team=team) is valid
