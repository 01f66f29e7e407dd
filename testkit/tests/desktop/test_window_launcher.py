# ctest: HEAVY (the application in WebKitGTK under Xvfb)
"""The placed application's window and its launcher entry, on a real X server (Xvfb): the entry validates with
desktop-file-validate, names the window's class (WM_CLASS as xprop reads it from the mapped window) in
StartupWMClass and has a Comment; the window carries the bundle's icon (_NET_WM_ICON) and is first mapped with
its page loaded."""

import json
import os
import shutil
import subprocess

import pytest

import velkit
from runtimekit import IDENTIFIER, bundle_exe, make_bundle

PROBE = os.path.join(os.path.dirname(__file__), "window_probe.py")


def entry_values(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


@pytest.mark.skipif(not shutil.which("xvfb-run") or not shutil.which("xprop"), reason="needs xvfb-run and xprop")
def test_the_window_and_its_launcher_entry(home):
    bundle, _ = make_bundle(home)
    ctl = os.path.join(home.path, "ctl.sock")
    argv = home.user.wrap(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp", "/usr/bin/python3",
                           PROBE, bundle_exe(bundle), ctl])
    r = subprocess.run(argv, env=velkit.base_env(home, {"NO_AT_BRIDGE": "1"}), cwd=home.path,
                       capture_output=True, timeout=300)
    lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
    assert lines, (r.returncode, r.stderr.decode(errors="replace"))
    got = json.loads(lines[-1])
    assert "wm_class" in got, got
    assert got["exit"] == 0, got["stderr"]

    # The launcher entry the placed copy wrote, valid and naming the window's class.
    entry = os.path.join(velkit.places.data_home(home), "applications", IDENTIFIER + ".desktop")
    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout == "", check.stdout
    values = entry_values(entry)
    assert got["wm_class"] == [IDENTIFIER, IDENTIFIER]
    assert values["StartupWMClass"] == got["wm_class"][1]
    assert values["Comment"] == "Reach this computer from your other machines"
    assert values["Icon"] == IDENTIFIER

    # The bundle's icon on the window, at the sizes docks ask for.
    assert [256, 256] in got["icon_sizes"] and [16, 16] in got["icon_sizes"], got["icon_sizes"]
    # Mapped only once its page had loaded: the first paint is the page.
    assert got["document"] == {"ok": ["app:", "complete"]}, got["document"]
