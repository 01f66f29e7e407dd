"""Driver of bench/window_first_paint.sh (inside xvfb-run): starts Velmora on the webkit backend ROUNDS times in
fresh homes and reports, for each start, when its main window was first mapped and when its page's content
(the accent of its mark and button) first showed on the screen, read from the root window every 20 ms.

    window_first_paint.py EXECUTABLE ROUNDS
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests", "desktop"))

from probekit import main_window  # noqa: E402

LIMIT = 120  # seconds, a guard only


def accent_shown(root, geom):
    x, y, w, h = geom
    x, y = max(x, 0), max(y, 0)
    w, h = min(w, root.get_width() - x), min(h, root.get_height() - y)
    pb = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    data, n = pb.get_pixels(), pb.get_n_channels()
    hits = 0
    for i in range(0, len(data) - n, n * 3):
        if data[i + 2] > 150 and data[i] < 110 and data[i + 1] < 140:
            hits += 1
    return hits > 50


def one(exe):
    home = tempfile.mkdtemp(prefix="vfp-")
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "NO_AT_BRIDGE": "1", "DISPLAY": os.environ["DISPLAY"]}
    if os.environ.get("XAUTHORITY"):
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    root = Gdk.get_default_root_window()
    start = time.monotonic()
    app = subprocess.Popen([exe, "--backend=webkit"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    mapped = content = geom = None
    try:
        while content is None and time.monotonic() - start < LIMIT:
            if geom is None:
                found = main_window()
                if found is not None:
                    geom = found[1]
                    mapped = time.monotonic() - start
            if geom is not None and accent_shown(root, geom):
                content = time.monotonic() - start
            time.sleep(0.02)
    finally:
        app.terminate()
        app.wait()
        shutil.rmtree(home, ignore_errors=True)
    return mapped, content


def main():
    exe, rounds = sys.argv[1], int(sys.argv[2])
    maps, contents = [], []
    for _ in range(rounds):
        m, c = one(exe)
        if m is None or c is None:
            print("a start showed no content within %d s" % LIMIT)
            continue
        maps.append(m)
        contents.append(c)
        print("mapped %.2f s, content %.2f s" % (m, c))
    if maps:
        print("median: mapped %.2f s, content %.2f s, blank %.2f s (%d starts, load %.0f)"
              % (statistics.median(maps), statistics.median(contents),
                 statistics.median([c - m for m, c in zip(maps, contents)]), len(maps), os.getloadavg()[0]))


main()
