"""Commands of the settings and machines pages posted as the page posts them, through the loopback window with
its token: the update check, the restart into an update and its refusals, the console links and the release
notes' message box, against the fake connector payload and a recording browser opener."""

import json
import threading
import time

import pytest

import velkit
from runtimekit import connector_calls
from signinkit import BINDING, scenario, select
from test_app_shell import Shell, raw_call
from test_menu_app import CONSOLE, ME, dialogs, put_private, ready_record, signed_in_home

# Automatic checks off, so that only the page's own check reaches the feed.
QUIET = {"format": 1, "notify_connection": True, "notify_updates": True, "auto_check_updates": False,
         "auto_install_updates": False, "launch_at_login_off": False}
# A setup the core never finished.
UNFINISHED_SETUP = {"operation_id": "A" * 32, "payload_sha256": "0" * 64, "config": "/c", "state": "/s",
                    "phase": "configuring"}


def quiet_home():
    home = velkit.Home()
    put_private(home, "preferences.json", json.dumps(QUIET, separators=(",", ":")).encode())
    return home


def call(app, cmd, **args):
    return raw_call(app, cmd, json.dumps(args))


def test_a_check_asked_for_by_the_page_runs_with_automatic_checks_off():
    home = quiet_home()
    app = Shell(home)
    try:
        before = call(app, "update_status")["ok"]
        assert before["checked_at_ms"] is None
        started = int(time.time() * 1000)
        # With automatic checks off only the page's check stamps the check time. A check asked for while the
        # application's own tasks hold the update gate for a moment answers the view as it is, so the page
        # asks until one ran.
        checked = None

        def check():
            nonlocal checked
            checked = call(app, "check_for_updates")["ok"]
            return checked["checked_at_ms"] is not None

        assert velkit.poll(check, 30, 0.05), checked
        # The check ran (the build's feed is out of reach here) and the answer is the view after it.
        assert checked["checked_at_ms"] >= started - 1000
        assert (checked["state"], checked["error"]) == ("error", "update_check_failed")
        assert call(app, "update_status") == {"ok": checked}
        assert velkit.poll(lambda: any(e["event"] == "update-status" and e["payload"] == checked
                                       for e in app.ctl(op="emitted", label="main")), 20)
    finally:
        app.close()
        home.cleanup()


def hold_account_read(app, home):
    """A page's account read that holds the connector's operation gate until the fake payload is released;
    returns its thread once the payload has the call."""
    thread = threading.Thread(target=lambda: call(app, "connector_snapshot"))
    thread.start()
    assert velkit.poll(lambda: any(c["argv"] == ["companion", "snapshot"] for c in connector_calls(home)), 30)
    return thread


@pytest.mark.parametrize("setup_record,hold,code", [
    # Nothing downloaded: the install's own refusal.
    (None, False, "update_not_ready"),
    # Another connector operation holds the gate.
    (None, True, "connector_busy"),
    # The core's setup comes first, also while the gate is held.
    (UNFINISHED_SETUP, True, "original_setup_required"),
])
def test_restart_to_update_refusals(setup_record, hold, code):
    home = quiet_home()
    if hold:
        # Without a selected connector nothing else takes the gate, so only the held read can.
        select(home)
        scenario(home, script={"companion snapshot": {"hold": True}})
    if setup_record:
        put_private(home, "setup.json", json.dumps(setup_record).encode())
    app = Shell(home)
    held = None
    try:
        if hold:
            held = hold_account_read(app, home)
        # Past the setup and the connector, the update's own gate may be held for a moment by the
        # application's tasks ("update_busy"); asked again, the install itself answers.
        answers = []
        assert velkit.poll(lambda: answers.append(call(app, "restart_to_update")) or
                           answers[-1] != {"error": "update_busy"}, 30, 0.05), answers
        assert answers[-1] == {"error": code}
        assert call(app, "update_status")["ok"]["state"] == "current"
    finally:
        if held:
            home.write("fake/release", b"")
            held.join()
        app.close()
        home.cleanup()


def test_console_links_as_the_machines_page_asks_for_them():
    home = signed_in_home()
    app = Shell(home)
    try:
        # The page's account read remembers the console context (the supervisor's reads may have done so
        # already) and gives the menu bar its machines.
        assert call(app, "connector_snapshot")["ok"]["binding"] == BINDING
        cases = [
            ({"binding": BINDING}, CONSOLE + "/machines"),
            ({"binding": BINDING, "deviceId": ME}, CONSOLE + "/machines/" + ME),
            ({"page": "github", "binding": "x", "deviceId": "nobody"}, CONSOLE + "/plugins/github"),
            ({}, "help_context_changed"),
            ({"binding": BINDING.upper()}, "help_context_changed"),
            ({"binding": BINDING, "deviceId": "dev_elsewhere"}, "machine_unavailable"),
        ]
        for args, want in cases:
            before = len(app.opened())
            got = call(app, "open_console", **args)
            if want.startswith("https://"):
                assert got == {"ok": None}, args
                assert app.opened()[before:] == [[want]], args
            else:
                assert got == {"error": want}, args
                assert len(app.opened()) == before, args
        bad = call(app, "open_console", binding=BINDING, page="settings")
        assert "invalid args `page` for command `open_console`" in bad["error"]
    finally:
        app.close()
        home.cleanup()


def test_release_notes_show_in_a_box_titled_with_the_version():
    home = quiet_home()
    record = json.loads(ready_record("0.4.0"))
    record["offer"]["notes"] = "Faster sign-in.\nFixes."
    put_private(home, "updates.json", json.dumps(record, separators=(",", ":")).encode())
    app = Shell(home)
    try:
        assert call(app, "open_link", link="release_notes") == {"ok": None}
        assert velkit.poll(lambda: dialogs(app), 20)
        assert dialogs(app) == [{"kind": "message", "title": "Velmora 0.4.0", "message": "Faster sign-in.\nFixes.",
                                 "informative": "", "buttons": ["OK"], "answer": -1}]
        assert app.opened() == []
    finally:
        app.close()
        home.cleanup()
