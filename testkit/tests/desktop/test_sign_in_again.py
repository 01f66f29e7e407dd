# ctest: HEAVY (the application, headless Chromium and a daemon at once)
"""Signing out and back in as the person does it, on the page: Velmora from this build's signed bundle for a
home whose real `vel daemon` reads the remote-access intent the application writes, its page in Debian's
Chromium, and a fake connector payload that finishes a sign-out as a real connector does. After Sign Out the
daemon goes offline; Sign in leads through the login page opened in the browser (the person's browser played by
personkit) back to the application view, and remote access comes back on at the revision after the sign-out's."""

import json
import os

import pytest

import daemonkit
from appkit import Page, browser_completes_sign_in, device_entry, view_lease
from personkit import opened_logins, sign_in_again, sign_out
from runtimekit import Tool, bundle_exe, companion, write_fake
from signinkit import NEW_SESSION, companion_calls, record, sign_outs, wait_for
from test_app_shell import Shell
from test_supervisor_flow import make_full_bundle

ME = "dev_again"
CONSOLE = "https://console.velmora.co"


def intent(home):
    t = Tool(home)
    try:
        return t.ok("intent")
    finally:
        t.close()


@pytest.fixture
def signed_in(home):
    """The signed bundle with the fake core attached and the in-app connector selected, signed in and with remote
    access on at revision 1; the daemon of this home connected on the application's intent; the application
    running with its page open on the application view."""
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    browser_completes_sign_in(home, ME, "Studio")
    cloud = daemonkit.Cloud()
    m = daemonkit.Machine(cloud, ME, home=home)
    app = page = None
    try:
        base = daemonkit.lease()
        base["target"]["policy"]["folders"] = []
        cloud.control(ME, lease=view_lease(base, ME, [device_entry(ME, "Studio")]))
        t = Tool(home, app=bundle)
        try:
            t.ok("prepare_at_launch")
            assert t.ok("set_remote_access", enabled=True, expected_revision=None)["revision"] == 1
            t.ok("supervise", passes=1)
        finally:
            t.kill()
        m.conn.name_intent(companion(home, "remote-access.json"))
        m.start()
        m.wait_status(lambda s: s["connected"] is True)
        app = Shell(home, exe=bundle_exe(bundle))
        page = Page(app.url)
        assert page.do("wait_face", faces=["app"], ms=60000)["face"] == "app"
        yield m, app, page
    finally:
        if page:
            page.close()
        if app:
            app.close()
        m.close()
        cloud.close()


def test_sign_out_and_back_through_the_login_page(home, signed_in):
    m, app, page = signed_in

    # Sign Out: remote access off at a new revision, the daemon offline, the gate's signed-out card.
    face = sign_out(page)
    assert face["face"] == "signed-out", face
    m.wait_status(lambda s: s.get("reason") == "offline")
    assert intent(home) == {"format": 1, "enabled": False, "revision": 2}
    # The connector finishes the sign-out by itself within seconds: sent once, settled.
    wait_for(lambda: record(home)["sign_out"]["settled"], "the settled sign-out", 60)
    assert len(sign_outs(home)) == 1

    # Sign in: a login for a new session, its page opened in the browser, completed there; the application
    # view is back and remote access on again at the revision after the sign-out's, which the daemon follows.
    face = sign_in_again(page, home, ME, "Studio")
    assert face["face"] == "app", face
    assert opened_logins(home) == [CONSOLE + "/login?return_to=%2Fnative-login%3Fid%3D" + NEW_SESSION]
    wait_for(lambda: "sign_out" not in record(home), "the completed sign-in", 60)
    assert intent(home) == {"format": 1, "enabled": True, "revision": 3}
    m.wait_status(lambda s: s["connected"] is True)
    # One sign-out and one login were sent in all.
    assert len(sign_outs(home)) == 1 and len(companion_calls(home, "login")) == 1


def test_sign_in_pressed_before_the_connector_finished_the_sign_out_says_so_and_works_later(home, signed_in):
    m, app, page = signed_in
    # A connector whose sign-out keeps running: the page says so, and nothing is started.
    write_fake_sign_out(home, {"status": "submitted"})
    sign_out(page)
    wait_for(lambda: len(sign_outs(home)) == 1, "the sign-out sent")
    page.do("click", role="button", name="Sign in")
    page.do("wait_text", text="The earlier sign-out hasn\u2019t finished yet. Please try again in a moment.")
    assert companion_calls(home, "login") == [] and opened_logins(home) == []

    # Once it finished, the same button leads back in.
    write_fake_sign_out(home, None)
    wait_for(lambda: record(home)["sign_out"]["settled"], "the settled sign-out", 60)
    assert sign_in_again(page, home, ME, "Studio")["face"] == "app"
    wait_for(lambda: "sign_out" not in record(home), "the completed sign-in", 60)
    assert intent(home)["enabled"] is True


def write_fake_sign_out(home, state):
    """Sets (or, with None, removes) the connector's scripted sign-out, keeping the rest of its scenario."""
    path = os.path.join(home.path, "fake", "connector-entry.json")
    with open(path) as f:
        sc = json.load(f)
    if state is None:
        sc.pop("sign_out", None)
    else:
        sc["sign_out"] = state
    write_fake(home, "connector-entry.json", sc)
