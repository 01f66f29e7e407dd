"""The menu bar of the running application (Velmora on the loopback backend): the drawn status menu and the
application menu as the test control shows them, their actions, and the quit event with and without a
reason."""

import json
import os
import signal
import time

import pytest

import velkit
from daemonkit import Stream
from runtimekit import bundle_exe, companion, write_fake
from signinkit import PRINCIPAL, scenario, select
from updatekit import CONNECTOR_MANIFEST, CORE_MANIFEST, pair
from test_app_shell import Shell
from test_code_agent_app import App
from test_menu_render import item
from test_supervisor_flow import make_full_bundle


def start(home, exe=None):
    a = App(home, exe=exe)
    # The status menu is drawn by the set-up hook, which may still be running when the control socket answers;
    # the supervisor's first observation then publishes the connection state the header shows.
    assert velkit.poll(lambda: a.call(op="menu") is not None and observed(a), 60, 0.02), "no state drawn"
    return a


@pytest.fixture
def app():
    home = velkit.Home()
    a = start(home)
    yield a
    a.close()
    home.cleanup()


def dialogs(app):
    return [json.loads(l[len("dialog: "):]) for l in app.proc.stderr().splitlines() if l.startswith("dialog: ")]


def raw(app, **req):
    app.stream.send((json.dumps(req) + "\n").encode())
    return json.loads(app.stream.readline())


def observed(app):
    return [e["payload"] for e in app.emitted("main") if e["event"] == "remote-access-observed"]


def navigations(app):
    return [e["payload"] for e in app.emitted("main") if e["event"] == "navigate"]


def test_the_drawn_status_menu_and_application_menu(app):
    menu = app.call(op="menu")
    # Off, freshly observed and with a revision: the switch may turn it on.
    assert menu["header"] == {"status": "Disconnected",
                              "switch": {"image": "off", "enabled": True, "value": False}}
    assert [(n["id"], n["kind"]) for n in menu["items"] if n["kind"] != "separator"] == [
        ("account", "item"), ("this_mac", "item"), ("machines", "item"), ("dashboard", "item"),
        ("settings", "item"), ("update", "item"), ("quit", "item")]
    assert menu["open"] is False
    assert (menu["icon"]["connected"], menu["icon"]["ready"]) == (False, False)
    assert [m["title"] for m in menu["app"]] == ["Velmora", "Edit", "View", "Window"]
    custom = [(i["id"], i["title"], i["key"]) for m in menu["app"] for i in m["items"]
              if i["id"].startswith("vel-")]
    assert custom == [("vel-about", "About Velmora", None), ("vel-settings", "Settings", "CmdOrCtrl+,"),
                      ("vel-quit", "Quit Velmora", "CmdOrCtrl+Q"), ("vel-find", "Find…", "CmdOrCtrl+F"),
                      ("vel-machines", "Machines", "CmdOrCtrl+1"),
                      ("vel-permissions", "Permissions", "CmdOrCtrl+2"), ("vel-dashboard", "Open Dashboard", None),
                      ("vel-window", "Velmora", "CmdOrCtrl+0")]
    first = [i["title"] for i in menu["app"][0]["items"] if i["kind"] == "item"]
    assert first == ["About Velmora", "Settings", "Hide Velmora", "Hide Others", "Show All", "Quit Velmora"]


def test_settings_shows_main_and_navigates(app):
    app.call(op="user", label="main", action="close")
    assert app.window("main")["visible"] is False
    assert app.call(op="menu_action", path=["settings"]) is None
    w = app.window("main")
    assert (w["visible"], w["focused"], w["minimized"]) == (True, True, False)
    assert navigations(app) == ["settings"]
    app.call(op="user", label="main", action="minimize")
    assert app.call(op="menu_action", path=["account"]) is None
    assert app.window("main")["minimized"] is False
    assert navigations(app) == ["settings"], "the account item only shows the window"


@pytest.mark.parametrize("path", [["this_mac"], ["update"], ["machines"], ["machines", "machine:x"], ["nothing"],
                                  ["dashboard"]])
def test_hidden_disabled_or_missing_items_refuse(app, path):
    assert raw(app, op="menu_action", path=path) == {"error": "disabled"}


def test_the_menu_open_flag_follows_open_and_close(app):
    app.call(op="menu_action", action="menu_will_open")
    assert app.call(op="menu")["open"] is True
    app.call(op="menu_action", action="open_menu")  # already open: nothing more
    app.call(op="menu_action", action="menu_did_close")
    assert app.call(op="menu")["open"] is False
    assert raw(app, op="menu_action", action="quit") == {"error": "unknown action quit"}


def intent(app):
    with open(companion(app.home, "remote-access.json")) as f:
        return json.load(f)


@pytest.fixture
def placed():
    # The placed bundle's own executable: a copy run from anywhere else is asked to move to Applications, and
    # its supervisor turns remote access off again as soon as the switch has turned it on.
    home = velkit.Home()
    write_fake(home, "core.json", {"installed": True})
    a = start(home, exe=bundle_exe(make_full_bundle(home)))
    yield a
    a.close()
    home.cleanup()


def test_the_switch_turns_remote_access_on_and_off(placed):
    app = placed
    before = intent(app) if os.path.exists(companion(app.home, "remote-access.json")) else None
    assert app.call(op="menu_action", action="toggle_connection") is None
    on = intent(app)
    assert on["enabled"] is True
    assert before is None or on["revision"] > before["revision"]
    header = app.call(op="menu")["header"]
    assert header["switch"]["value"] is True and header["switch"]["image"] == "on"
    assert header["status"] in ("Connecting...", "Reconnecting...")
    # Remote access on: the switch always acts, and turns it off again.
    assert app.call(op="menu_action", action="toggle_connection") is None
    off = intent(app)
    assert off["enabled"] is False and off["revision"] > on["revision"]
    assert app.call(op="menu")["header"]["switch"]["value"] is False
    assert "dialog:" not in app.proc.stderr()


@pytest.mark.parametrize("item,page", [("vel-about", "about"), ("vel-settings", "settings"), ("vel-find", "find"),
                                       ("vel-machines", "machines"), ("vel-permissions", "permissions"),
                                       ("vel-window", None), ("no-such-item", None)])
def test_application_menu_items(app, item, page):
    app.call(op="user", label="main", action="close")
    app.call(op="menu_action", app=item)
    assert navigations(app) == ([page] if page else [])
    assert app.window("main")["visible"] is (item != "no-such-item")
    assert app.proc.alive()


def test_dashboard_without_a_console_context_shows_its_dialog(app):
    # Never signed in: after a forced refresh the status menu's dashboard entries stay disabled, and the
    # application menu's entry explains why, once.
    app.call(op="menu_action", action="menu_will_open")
    app.call(op="menu_action", action="menu_did_close")
    for path in (["dashboard"], ["machines"]):
        assert raw(app, op="menu_action", path=path) == {"error": "disabled"}
    app.call(op="menu_action", app="vel-dashboard")
    app.proc.wait_for(r"dialog: .*Dashboard is unavailable")
    # Asked after the dialog's line: had a second dialog come, its line would be there by now.
    app.call(op="menu")
    assert dialogs(app) == [{"kind": "message", "title": "Velmora",
                             "message": "Dashboard is unavailable. Open the app to sign in or check this device.",
                             "informative": "", "buttons": ["OK"], "answer": -1}]


CONSOLE = "https://console.velmora.co"
ME = "dev_me"


def signed_in_home():
    """A home whose fake connector signs in as this computer, `dev_me` ("Studio")."""
    home = velkit.Home()
    select(home)
    scenario(home, device={"status": "verified", "revoked_at": None, "principal_id": PRINCIPAL,
                           "key_fingerprint": "f" * 64, "device_id": ME, "name": "Studio"})
    return home


@pytest.fixture
def signed_in():
    """The application signed in through the fake connector, as this computer `dev_me`, with a recording
    opener; its menu opened and closed until the connector's console context is known to the menu bar."""
    home = signed_in_home()
    app = Shell(home)
    try:
        # A forced refresh reads the account (which remembers the console context) and checks the console; the
        # check may run before the read has finished, so the menu is opened again once the account is shown.
        app.ctl(op="menu_action", action="menu_will_open")
        assert velkit.poll(lambda: item(app.ctl(op="menu"), "account")["lines"] == ["ada", "ada@GitHub"], 60,
                           0.05), "no account"
        app.ctl(op="menu_action", action="menu_did_close")
        app.ctl(op="menu_action", action="menu_will_open")
        app.ctl(op="menu_action", action="menu_did_close")
        assert velkit.poll(lambda: item(app.ctl(op="menu"), "dashboard")["enabled"], 60, 0.05), \
            "the dashboard stayed unavailable"
        yield app
    finally:
        app.close()
        home.cleanup()


@pytest.mark.parametrize("how,link", [
    ({"path": ["dashboard"]}, CONSOLE + "/machines"),
    ({"app": "vel-dashboard"}, CONSOLE + "/machines"),
    ({"path": ["machines", "machine:" + ME, "open_in_dashboard"]}, CONSOLE + "/machines/" + ME),
])
def test_the_dashboard_opens_the_console_of_the_signed_in_account(signed_in, how, link):
    app = signed_in
    assert item(app.ctl(op="menu"), "machines", "machine:" + ME, "open_in_dashboard")["enabled"] is True
    assert app.ctl(op="menu_action", **how) is None
    assert velkit.poll(lambda: app.opened(), 30, 0.05), "nothing was opened"
    assert app.opened() == [[link]]
    assert "dialog: " not in app.proc.stderr()


def test_a_quit_event_without_a_reason_keeps_the_application(app):
    app.call(op="quit_event", reason=None)
    assert app.window("main")["visible"] is False
    assert app.proc.alive()
    app.call(op="menu_action", app="vel-window")
    assert app.window("main")["visible"] is True


@pytest.mark.parametrize("how", [{"op": "quit_event", "reason": "logout"},
                                 {"op": "quit_event", "reason": "anything"},
                                 {"op": "menu_action", "path": ["quit"]},
                                 {"op": "menu_action", "app": "vel-quit"},
                                 "SIGTERM"])
def test_quits_that_end_the_application_with_status_0(app, how):
    app.call(op="user", label="main", action="close")  # also while the window is hidden
    if how == "SIGTERM":
        app.proc.send_signal(signal.SIGTERM)
    else:
        app.stream.send((json.dumps(how) + "\n").encode())
    assert app.proc.wait(30) == 0


def test_no_indicator_without_a_display_shows_main():
    home = velkit.Home()
    ctl = os.path.join(home.path, "ctl.sock")
    env = velkit.base_env(home, {"NO_AT_BRIDGE": "1"})
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = velkit.Process([velkit.binary("Velmora"), "--backend=loopback", "--tray=ayatana", "--test-control=" + ctl],
                          env=env, user=home.user)
    try:
        proc.wait_for(r"^tray_unavailable$")
        assert velkit.poll(lambda: os.path.exists(ctl), 30)
        stream = Stream(ctl, home.user, json.dumps({"op": "windows"}))
        [w] = json.loads(stream.readline())["ok"]
        assert (w["label"], w["visible"]) == ("main", True)
        # Without the item a close request or a quit event without a reason keeps main on screen.
        for req in ({"op": "user", "label": "main", "action": "close"}, {"op": "quit_event", "reason": None},
                    {"op": "windows"}):
            stream.send((json.dumps(req) + "\n").encode())
            answer = json.loads(stream.readline())
        assert answer["ok"][0]["visible"] is True
        stream.close()
    finally:
        proc.kill()
        home.cleanup()


# ---- the update item of the running application ----

def put_private(home, name, data, mode=0o600):
    """Writes a companion file the application's user owns, in owner-only folders."""
    path = companion(home, name)
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    for d in (os.path.dirname(os.path.dirname(folder)), os.path.dirname(folder), folder):
        os.chmod(d, 0o700)
        home.user.chown(d)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    home.user.chown(path)


def ready_record(version="0.4.0"):
    offer = {"version": version, "notes": "", "pair": pair(CORE_MANIFEST, CONNECTOR_MANIFEST),
             "url": "https://updates.invalid/linux/preview/releases/Velmora-%s.app.tar.gz" % version,
             "signature": "untrusted comment: test\nsignature"}
    record = {"checked_at": int(time.time() * 1000), "offer": offer, "intent": None,
              "ready": {"version": version, "sha256": "ab" * 32}, "notified": version}
    return json.dumps(record, separators=(",", ":")).encode()


@pytest.fixture
def update_home():
    """A home whose update choices never ask the feed: automatic checks off and a fresh check time."""
    home = velkit.Home()
    put_private(home, "preferences.json", json.dumps(
        {"format": 1, "notify_connection": True, "notify_updates": True, "auto_check_updates": False,
         "auto_install_updates": False, "launch_at_login_off": False}, separators=(",", ":")).encode())
    yield home
    home.cleanup()


@pytest.mark.parametrize("mode,lines,badge,ready", [
    (0o600, ["Velmora 0.4.0 is ready   Restart to Update"], "Restart to Update", True),
    (0o644, ["Update needs attention", "Read the original update status"], None, False),
])
def test_the_update_item_follows_the_stored_record(update_home, mode, lines, badge, ready):
    put_private(update_home, "updates.json", ready_record(), mode)
    app = start(update_home)
    try:
        menu = app.call(op="menu")
        [u] = [n for n in menu["items"] if n["id"] == "update"]
        assert (u["visible"], u["enabled"], u["lines"], u["badge"]) == (True, True, lines, badge)
        assert menu["icon"]["ready"] is ready
    finally:
        app.close()


def test_an_update_needing_attention_gives_one_first_failure_dialog(update_home):
    put_private(update_home, "updates.json", ready_record(), 0o644)
    app = start(update_home)
    try:
        assert app.call(op="menu_action", path=["update"]) is None
        app.proc.wait_for(r"dialog: .*could not be verified")

        def enabled_again():
            [u] = [n for n in app.call(op="menu")["items"] if n["id"] == "update"]
            return u["enabled"]

        assert velkit.poll(enabled_again, 30, 0.02), "the recovery never ended"
        assert dialogs(app) == [{"kind": "message", "title": "Velmora",
                                 "message": "The original update could not be verified. Keep its record and "
                                            "contact your release administrator.",
                                 "informative": "", "buttons": ["OK"], "answer": -1}]
    finally:
        app.close()
