# ctest: HEAVY (the application, headless Chromium and a daemon at once)
"""The remote-access commands of the main window, called from Debian's Chromium on the loopback backend: the
switch and the connection state, through the application's own supervisor, the signed bundle's in-app
connector with the fake connector payload, and the real `vel daemon` on the fake cloud."""

import json
import os

import pytest

import velkit
from runtimekit import bundle_exe, chown_tree, companion, intent_machine, make_connector_app, write_fake
from test_app_shell import Shell
from test_supervisor_flow import make_full_bundle, remote_access_calls


@pytest.fixture
def machine():
    yield from intent_machine("dev_commands")


def status_until(app, state, timeout=90):
    last = None

    def reached():
        nonlocal last
        last = app.call("get_remote_access_status")
        return "ok" in last and last["ok"]["state"] == state

    assert velkit.poll(reached, timeout), (last, app.proc.stderr())
    return last["ok"]


def test_the_switch_reaches_connected_and_disconnected(machine):
    home = machine.home
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    # The placed bundle's own executable: one run from anywhere else is asked to move to Applications.
    app = Shell(home, exe=bundle_exe(bundle))
    try:
        on = app.call("set_remote_access", enabled=True)["ok"]
        assert (on["enabled"], on["revision"], on["state"]) == (True, 1, "starting")
        assert on["presentation"]["text"] == "Connecting..."
        snap = status_until(app, "connected")
        assert (snap["revision"], snap["connected"], snap["presentation"]["text"]) == (1, True, "Connected")
        [sent] = remote_access_calls(home)
        assert (sent["intent_path"], sent["revision"]) == (companion(home, "remote-access.json"), 1)

        off = app.call("set_remote_access", enabled=False)["ok"]
        assert (off["enabled"], off["revision"], off["state"]) == (False, 2, "stopping")
        snap = status_until(app, "off")
        assert (snap["revision"], snap["presentation"]["text"]) == (2, "Disconnected")
        assert [c["revision"] for c in remote_access_calls(home)] == [1, 2]
        # The same choice again writes no new revision.
        assert app.call("set_remote_access", enabled=False)["ok"]["revision"] == 2
        bad = app.call("set_remote_access", enabled="no")
        assert "invalid args `enabled` for command `set_remote_access`" in bad["error"]
    finally:
        app.close()


def test_switching_on_is_refused_while_a_sign_out_is_recorded(home):
    conn, digest = make_connector_app(os.path.join(home.path, "apps"))
    so = {"id": "1" * 32, "binding": "b" * 64, "session_id": "s1", "principal_id": "prn_1", "dispatched": True,
          "settled": False}
    record = companion(home, "connector-reference.json")
    os.makedirs(os.path.dirname(record), 0o700, exist_ok=True)
    with open(record, "w") as f:
        json.dump({"app": conn, "manifest": digest, "pending": [], "sign_out": so}, f)
    os.chmod(record, 0o600)
    chown_tree(home.user, home.path)
    app = Shell(home)
    try:
        assert app.call("set_remote_access", enabled=True) == {"error": "connector_sign_in_required"}
        assert not os.path.exists(companion(home, "remote-access.json"))
        off = app.call("set_remote_access", enabled=False)["ok"]
        assert (off["enabled"], off["revision"]) == (False, 1)
    finally:
        app.close()


def test_an_unreadable_record_is_returned_and_printed(home):
    app = Shell(home)
    try:
        first = app.call("get_remote_access_status")["ok"]
        assert (first["enabled"], first["revision"]) == (False, 0)
        assert app.call("set_remote_access", enabled=False)["ok"]["revision"] == 1
        # An ownership record that is not JSON: the observation fails with the record's code.
        owner = companion(home, "remote-access-owner.json")
        with open(owner, "w") as f:
            f.write("not json")
        os.chmod(owner, 0o600)
        home.user.chown(owner)
        assert app.call("get_remote_access_status") == {"error": "remote_access_intent_invalid"}
        app.proc.wait_for(r"^remote_access_read_failed: remote_access_intent_invalid$", 20)
    finally:
        app.close()
