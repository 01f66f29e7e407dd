# ctest: HEAVY (the application, headless Chromium and two daemons at once)
"""The person's journey end to end (journeykit): the real application from the signed bundle placed in A's
~/Applications, A's daemon as its code agent, B's daemon, the fake cloud and headless Chromium. The switch on
the page connects this computer (A online on A's Machines page and in B's daemon view, `ssh a.vel` from B
reaches A), a GitHub approval asked by a held push on B is answered in A's approval window, the switch off
takes A offline in both views and B is refused, on again connects, and Sign Out and Sign in bring remote access
back. A stop of remote access for the person is told on the page, and its code reaches the connection log."""

import json
import os

import pytest

import velkit
from appkit import Page, Velmora, browser_completes_sign_in, connector_pending
from journeykit import WAIT, Journey
from runtimekit import companion, connection_log

# The feedback line's sentence for a copy that is not placed: what is missing and what to do.
TEXT_NOT_PLACED = ("Velmora connects this computer only from ~/Applications or /Applications. "
                   "Put Velmora.app in ~/Applications, then open it there.")


@pytest.fixture
def journey():
    j = Journey()
    yield j
    j.close()


def test_the_journey(journey):
    j = journey
    j.sign_in()
    # Completing sign-in turns remote access on.
    j.connected_after_sign_in()
    # A's daemon is the code agent's, and reads the intent the application writes (its connector
    # configuration names that file).
    pid, argv, parent = j.code_agent()
    with open(os.path.join(j.a.home.path, ".local/state/velmora-connector/config.json")) as f:
        assert json.load(f)["remote_access"] == {"intent_path": companion(j.a.home, "remote-access.json")}
    with open(companion(j.a.home, "remote-access.json")) as f:
        assert json.load(f)["enabled"] is True
    j.leases()
    assert j.machines(this_online=True)["Machine B"]["status"] == "Online"
    j.a_in_b_view("online")
    j.b_reaches_a()

    # A GitHub request from B's held push, answered in A's approval window.
    j.approve_push()

    # Off: A offline on both sides, B refused.
    off = j.switch_off()
    assert "Connected" not in off["seen"][1:], off
    j.machines(this_online=False)
    j.a_in_b_view("offline")
    j.b_refused()
    assert j.a_daemon() is not None and j.a_daemon()[0] == pid, "the code agent's daemon keeps running"

    # On again with the switch: connecting texts to "Connected", never "Disconnecting".
    got = j.switch_on()
    assert got["seen"][-1] == "Connected" and got["checked"] is True
    assert all(t in ("Disconnected", "Connecting...", "Reconnecting...", "Connected") for t in got["seen"]), got
    j.a_in_b_view("online")
    j.b_reaches_a()

    # Sign Out and back, twice (as a person does at the running application): the login step, then remote
    # access as before.
    for _ in range(2):
        j.sign_out_and_in()
        back = j.wait_header(["Connected"], checked=True)
        assert back["feedback"] == ""
        j.a_in_b_view("online")
        j.b_reaches_a()
    assert j.browser.approved == 3


def test_a_stop_for_the_person_is_told_on_the_page_and_logged():
    """Velmora run from where it was built, not from a placed bundle: when the person turns the switch on,
    the supervisor stops remote access with "move_to_applications". The page says in its feedback line why the
    connection failed and what to do, instead of falling back to "Disconnected" silently, and the code reaches
    the connection log."""
    home = velkit.Home()
    app = page = None
    try:
        connector_pending(home)
        app = Velmora(home)
        page = Page(app.url)
        if page.do("wait_face", faces=["prompt", "waiting"], ms=WAIT * 1000)["face"] == "prompt":
            page.do("click_selector", selector=".gate button")
        browser_completes_sign_in(home, "dev_a", "Machine A")
        page.do("wait_face", faces=["app"], ms=WAIT * 1000)
        # Completing sign-in asks for remote access on; the stop follows on its own, and every later switch on
        # is stopped the same way.
        if page.do("wait_header", texts=["Disconnected"], checked=False, ms=WAIT * 1000)["feedback"] == "":
            page.do("toggle")
        assert velkit.poll(lambda: page.do("header")["feedback"] != "", WAIT), page.do("header")
        got = page.do("wait_header", texts=["Disconnected"], checked=False, ms=WAIT * 1000)
        assert got["feedback"] == TEXT_NOT_PLACED, got
        assert velkit.poll(lambda: any(line.endswith(" connection_stopped move_to_applications")
                                       for line in connection_log(home)), WAIT), connection_log(home)
    finally:
        if page:
            page.close()
        if app:
            app.close()
        home.cleanup()
