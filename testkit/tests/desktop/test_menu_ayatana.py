# ctest: HEAVY (a session bus, the application and a status-notifier host at once)
"""The menu-bar item as an Ayatana indicator, seen from the session bus the way a status-notifier host sees it:
under dbus-run-session and Xvfb, with a stand-in org.kde.StatusNotifierWatcher (ayatana_probe.py), the item
registers, its dbusmenu layout carries the status menu's header, Settings and Quit, and a dbusmenu "clicked"
on Settings brings the window `main` back and navigates to the settings page."""

import json
import os
import shutil
import subprocess

import pytest

import velkit

PROBE = os.path.join(os.path.dirname(__file__), "ayatana_probe.py")


@pytest.mark.skipif(not shutil.which("xvfb-run") or not shutil.which("dbus-run-session"),
                    reason="needs xvfb-run and dbus-run-session")
def test_indicator_registers_and_answers_dbusmenu():
    home = velkit.Home()
    try:
        ctl = os.path.join(home.path, "ctl.sock")
        argv = home.user.wrap(["xvfb-run", "-a", "dbus-run-session", "--", "/usr/bin/python3", PROBE,
                               velkit.binary("Velmora"), ctl])
        r = subprocess.run(argv, env=velkit.base_env(home, {"NO_AT_BRIDGE": "1"}), cwd=home.path,
                           capture_output=True, timeout=240)
        lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
        assert lines, (r.returncode, r.stderr.decode(errors="replace"))
        got = json.loads(lines[-1])
        assert got["registered"] is True, got
        assert (got["id"], got["title"]) == ("companion", "Velmora")
        labels = got["labels"]
        assert labels[:3] == ["Velmora", "Disconnected", "Velmora connection"], labels
        assert "Settings" in labels and labels[-1] == "Quit Velmora"
        assert got["switch_toggle"] == "checkmark"
        assert got["header_enabled"] == [False, False]
        assert got["hidden"] is True and got["shown"] is True
        assert got["navigate"] == ["settings"]
        assert got["exit"] == 0, got["stderr"]
        assert "tray_unavailable" not in got["stderr"]
    finally:
        home.cleanup()
