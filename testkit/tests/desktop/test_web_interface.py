# ctest: HEAVY (the application and headless Chromium at once)
"""The web interface as the application serves it: Velmora on the loopback backend for a machine's user, its
page in Debian's Chromium reaching the application only through its own bridge, the real `vel daemon` on the
fake cloud (its lease carries the account, the machine list and this machine's policy) and a fake connector
whose login the browser step approves. Through the page: the sign-in gate, the Machines list of the daemon's
view with a copied SSH command, a folder check of the Permissions page answered by the daemon's core, and a
Settings preference that survives a reload."""

import re

import pytest

import velkit
from appkit import Page, Velmora, browser_completes_sign_in, connector_pending, device_entry, view_lease
from daemonkit import Cloud, Machine, lease

ME = "dev_ui"
DEVICES = [
    device_entry(ME, "Studio", mode="workspace"),
    device_entry("dev_b", "mac10", alias="mac-b"),
    device_entry("dev_c", "Mac9", state="offline", alias="mac9", mode="read_only"),
    device_entry("dev_d", "mac2", state="unknown", alias="mac2", mode=None),
    # Peer text reaches the page only as text.
    device_entry("dev_t", "<img src=x onerror=alert(1)>", alias="builder",
                 team={"slug": "lab", "name": "<b>Lab</b>"}),
]
FOLDERS = ["/w/alpha", "/w/beta"]


@pytest.fixture
def app():
    cloud = Cloud()
    m = Machine(cloud, ME)
    page = shell = None
    try:
        base = lease()
        base["target"]["policy"] = {"revision": 4, "mode": "workspace", "folders": FOLDERS}
        cloud.control(ME, lease=view_lease(base, ME, DEVICES))
        m.conn.set_intent(True)
        m.start()
        m.wait_status(lambda s: s["connected"])
        connector_pending(m.home)
        shell = Velmora(m.home)
        page = Page(shell.url)
        yield m, shell, page
    finally:
        if page:
            page.close()
        if shell:
            shell.close()
        m.close()
        cloud.close()


def sign_in(m, page):
    """The gate stands until the browser step; then the application view opens on Machines. (The daemon's live
    view may open the application view while the first account read runs, until the connector's answer says
    the login is still pending.)"""
    face = page.do("wait_face", faces=["prompt", "waiting"])
    assert face["face"] in ("prompt", "waiting"), face
    browser_completes_sign_in(m.home, ME, "Studio")
    page.do("wait_text", text="Every machine you can work on from this computer.", ms=60000)
    assert page.do("face") == {"face": "app", "title": "Machines"}


def test_sign_in_to_the_machines_of_the_daemons_view(app):
    m, shell, page = app
    sign_in(m, page)
    # The header names the person as the daemon's view gives the account.
    assert page.do("text", selector=".who-name") == "Ada Lovelace"
    page.do("wait_text", text="mac10")
    groups = page.do("machines")
    assert [g["title"] for g in groups] == ["Personal", "<b>Lab</b>"]
    personal, lab = groups
    # This machine first, then the natural order: mac2 < Mac9 < mac10.
    assert [r["name"] for r in personal["rows"]] == ["Studio", "mac2", "Mac9", "mac10"]
    assert re.fullmatch(r"[12] of 4 online", personal["count"]), personal["count"]
    studio, mac2, mac9, mac10 = personal["rows"]
    assert studio["state"] in ("Linux · Online", "Linux · Offline") and "This computer" in studio["badges"]
    assert "Permissions: Workspace" in studio["badges"]
    assert (mac2["state"], mac9["state"], mac10["state"]) == ("Offline", "Offline", "Online")
    assert mac10["actions"] == ["Copy SSH command for mac10", "Open mac10 in Dashboard"]
    assert mac9["badges"] == ["Permissions: Read only"] and mac2["badges"] == []
    assert lab["count"] == "1 of 1 online"
    assert [r["name"] for r in lab["rows"]] == ["<img src=x onerror=alert(1)>"]
    assert lab["rows"][0]["badges"] == ["Your access: Full access"]
    # No element came of the peer's text.
    assert page.do("count", selector=".page.machines img, .page.machines b") == 0

    page.do("hover", text="mac10")
    page.do("click", role="button", name="Copy SSH command for mac10")
    page.do("wait_text", text="Copied")
    assert shell.ctl(op="clipboard") == "ssh mac-b.vel"


def test_permissions_checks_the_policys_folders_with_the_daemon(app):
    m, shell, page = app
    # The daemon's core refuses the first folder it is asked about: each folder is asked in its own round.
    m.set_core({"folders": {"error": {"code": "folder_missing", "index": 0}}})
    sign_in(m, page)
    page.do("click", role="button", name="Permissions")
    page.do("wait_text", text="Folders")
    assert page.do("text", selector=".page.permissions .mode.on .mode-name") == "Workspace"
    page.do("wait_gone", text="Checking")
    rows = page.do("folders")
    assert rows == [{"name": "alpha", "parent": "/w", "state": "Missing"},
                    {"name": "beta", "parent": "/w", "state": "Missing"}], rows


def test_settings_preference_survives_a_reload(app):
    m, shell, page = app
    sign_in(m, page)
    page.do("click", role="button", name="Settings")
    page.do("choose", role="radio", name="About")
    box = {"role": "checkbox", "name": "Automatically check for updates"}
    # The box is disabled until the stored preferences have been read; only then does it show them.
    assert velkit.poll(lambda: page.do("enabled", **box), 60)
    before = page.do("checked", **box)
    page.do("choose", **box)
    assert velkit.poll(lambda: page.do("checked", **box) is (not before), 20)
    # A new page of the same window reads the stored preference back from the application.
    # (The window keeps its page across the reload, so it opens on Settings again.)
    page.do("goto", url=shell.url)
    assert page.do("wait_face", faces=["app"], ms=60000)["face"] == "app"
    page.do("click", role="button", name="Settings")
    page.do("choose", role="radio", name="About")
    page.do("wait_text", text="Automatically check for updates")
    assert velkit.poll(lambda: page.do("checked", **box) is (not before), 20)
