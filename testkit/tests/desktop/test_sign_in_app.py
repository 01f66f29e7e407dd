# ctest: HEAVY (the application, headless Chromium and a daemon at once)
"""Signing out and in through the application itself: the page of `main` calls `sign_out_device` and
`start_device_sign_in` from Debian's Chromium, the set-up hook's completion task finishes both in the
background, the fake connector payload stands in for the account, a recording opener for the browser, and the
real `vel daemon` on the fake cloud reads the remote-access intent the application writes."""

import os

import pytest

import daemonkit
import velkit
from runtimekit import Tool, bundle_exe, companion, connection_log, write_fake
from signinkit import (BINDING, NEW_SESSION, PRINCIPAL, SESSION, account, companion_calls, record, scenario, select,
                       sign_out_record, sign_outs, wait_for)
from test_app_shell import Shell
from test_supervisor_flow import make_full_bundle

CONSOLE = "https://console.velmora.co"
SIGNED_OUT_VIEW = {"account": None, "binding": BINDING, "device": None, "errors": {}, "local_signed_out": True,
                   "selected": True}
DEVICE = {"status": "verified", "revoked_at": None, "principal_id": PRINCIPAL, "key_fingerprint": "f" * 64}


def intent(home):
    t = Tool(home)
    try:
        return t.ok("intent")
    finally:
        t.close()


@pytest.fixture
def machine(home):
    """This build's signed bundle with the fake core attached and the in-app connector selected by the
    supervisor, remote access on at revision 1, and the real daemon of this home reading the application's
    intent file. Yields the bundle's executable and the machine."""
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    # The connector's sign-out keeps running until the test lets it finish.
    scenario(home, sign_out={"status": "submitted"})
    cloud = daemonkit.Cloud()
    m = daemonkit.Machine(cloud, "dev_signin", home=home)
    t = Tool(home, app=bundle)
    try:
        t.ok("prepare_at_launch")
        assert t.ok("set_remote_access", enabled=True, expected_revision=None)["revision"] == 1
        t.ok("supervise", passes=1)
    finally:
        t.kill()
    assert record(home)["app"].startswith(bundle + "/")
    m.conn.name_intent(companion(home, "remote-access.json"))
    m.start()
    m.wait_status(lambda s: s["connected"] is True)
    yield bundle_exe(bundle), m
    m.daemon.kill()
    cloud.close()


def test_sign_out_then_sign_in_through_the_browser(home, machine):
    exe, machine = machine
    # Periods of a tenth: the completion task passes every 0.5 s.
    app = Shell(home, "--time-divisor=10", exe=exe)
    try:
        signed_in = app.call("connector_snapshot")["ok"]
        assert signed_in["account"]["status"] == "active" and signed_in["account"]["session_id"] == SESSION

        # Malformed requests change nothing and keep the account the menu bar holds.
        for binding, session, principal in [("b" * 63, SESSION, PRINCIPAL), (BINDING.upper(), SESSION, PRINCIPAL),
                                            (BINDING, "", PRINCIPAL), (BINDING, SESSION, "p" * 257)]:
            assert app.call("sign_out_device", binding=binding, sessionId=session, principalId=principal) == {
                "error": "connector_invalid_request"}
        assert "sign_out" not in record(home)
        assert machine.status()["connected"] is True, (machine.status(), intent(home), connection_log(home))

        # Signing out: remote access off at a new revision (the daemon goes offline), the sign-out recorded and
        # sent by the completion task once, with the record already saying so.
        assert app.call("sign_out_device", binding=BINDING, sessionId=SESSION, principalId=PRINCIPAL) == {
            "ok": SIGNED_OUT_VIEW}
        machine.wait_status(lambda s: s.get("reason") == "offline")
        assert intent(home) == {"format": 1, "enabled": False, "revision": 2}
        wait_for(lambda: len(sign_outs(home)) == 1, "the completion task's sign-out")
        [sent] = sign_outs(home)
        assert sent["request"] == {"expected_binding": BINDING, "operation_id": record(home)["sign_out"]["id"]}
        assert sent["record"]["sign_out"]["dispatched"] is True
        # The same request again answers the same view; the page now sees the signed-out view.
        assert app.call("sign_out_device", binding=BINDING, sessionId=SESSION, principalId=PRINCIPAL) == {
            "ok": SIGNED_OUT_VIEW}
        assert app.call("connector_snapshot") == {"ok": SIGNED_OUT_VIEW}

        # The connector confirms; the next pass settles the record.
        scenario(home, sign_out={"status": "verified"}, account=account("signed_out", None, None), device=DEVICE)
        wait_for(lambda: record(home)["sign_out"]["settled"], "the settled sign-out")
        assert app.call("set_remote_access", enabled=True) == {"error": "connector_sign_in_required"}

        # Signing in: a login is started and its page opened in the browser; remote access stays off.
        scenario(home, sign_out={"status": "verified"}, account=account("signed_out", None, None), device=DEVICE,
                 login={"status": "verified", "result": {"status": "pending", "session_id": NEW_SESSION}})
        snap = app.call("start_device_sign_in")["ok"]
        assert snap["enabled"] is False and snap["revision"] == 2
        assert app.opened() == [[CONSOLE + "/login?return_to=%2Fnative-login%3Fid%3D" + NEW_SESSION]]
        so = record(home)["sign_out"]
        assert so["sign_in_revision"] == 2 and so["login_session_id"] == NEW_SESSION
        assert intent(home)["enabled"] is False

        # The person finishes the login in the browser: the next pass completes the sign-in and remote access
        # is on again at the bound revision plus one, which the daemon follows.
        scenario(home, sign_out={"status": "verified"}, account=account("active", NEW_SESSION), device=DEVICE,
                 login={"status": "verified", "result": {"status": "active", "session_id": NEW_SESSION}})
        wait_for(lambda: "sign_out" not in record(home), "the completed sign-in")
        assert intent(home) == {"format": 1, "enabled": True, "revision": 3}
        machine.wait_status(lambda s: s["connected"] is True)
        view = app.call("connector_snapshot")["ok"]
        assert view["account"]["status"] == "active" and view["account"]["session_id"] == NEW_SESSION
        assert view["binding"] == BINDING
        # One sign-out and one login were sent in all.
        assert len(sign_outs(home)) == 1 and len(companion_calls(home, "login")) == 1
    finally:
        app.close()


def test_the_menu_bar_account_and_a_failed_sign_in(home):
    select(home)
    scenario(home, sign_out={"status": "submitted"})
    # The menu bar's account comes from the test, not from the page's own account reads.
    app = Shell(home, "--time-divisor=10", blocked=["connector_snapshot"])
    try:
        app.ctl(op="account", device_id="dev_me", principal_id=PRINCIPAL)
        # A refused sign-out leaves the menu bar's account alone; once one is recorded, this Mac's device
        # commands refuse until the next sign-in.
        assert app.call("sign_out_device", binding="b" * 63, sessionId=SESSION, principalId=PRINCIPAL) == {
            "error": "connector_invalid_request"}
        assert app.call("copy_device_id") == {"ok": None}
        assert app.ctl(op="clipboard") == "dev_me"
        assert app.call("sign_out_device", binding=BINDING, sessionId=SESSION, principalId=PRINCIPAL) == {
            "ok": SIGNED_OUT_VIEW}
        assert app.call("copy_device_id") == {"error": "connector_sign_in_required"}

        scenario(home, sign_out={"status": "verified"}, account=account("signed_out", None, None),
                 login={"status": "verified", "result": {"status": "pending", "session_id": "x" * 42}})
        wait_for(lambda: record(home)["sign_out"]["settled"], "the settled sign-out")
        # A login whose session id is not one the login page takes: nothing is opened, the failure is logged.
        assert app.call("start_device_sign_in") == {"error": "connector_login_required"}
        assert app.opened() == []
        assert velkit.poll(lambda: any("sign_in_failed" in line and "connector_login_required" in line
                                       for line in connection_log(home)), 20), connection_log(home)
    finally:
        app.close()


def test_commands_without_a_selection(home):
    app = Shell(home)
    try:
        assert app.call("sign_out_device", binding=BINDING, sessionId=SESSION, principalId=PRINCIPAL) == {
            "error": "connector_not_selected"}
        # Nothing to sign in to: remote access is switched on at once.
        snap = app.call("start_device_sign_in")["ok"]
        assert snap["enabled"] is True and snap["revision"] == 1
        assert app.opened() == []
        assert os.path.exists(companion(home, "remote-access.json"))
    finally:
        app.close()


def test_a_sign_out_recorded_before_the_start_is_finished(home):
    # What an earlier run recorded and never sent: the completion task the set-up hook starts sends it once and
    # settles it, with no command from the page.
    select(home, sign_out=sign_out_record())
    scenario(home, sign_out={"status": "verified"})
    app = Shell(home)
    try:
        wait_for(lambda: record(home)["sign_out"]["settled"], "the settled sign-out")
        assert [s["request"] for s in sign_outs(home)] == [{"expected_binding": BINDING, "operation_id": "1" * 32}]
        assert record(home)["sign_out"] == sign_out_record(dispatched=True, settled=True)
    finally:
        app.close()
