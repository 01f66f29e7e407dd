"""Driver of bench/window_first_paint.sh (inside xvfb-run): starts Velmora on the webkit backend ROUNDS times in
fresh homes and reports, for each start, when its main window was first mapped and when its page's content
(the accent of its mark and button) first showed on the screen, read from the root window every 20 ms.

    window_first_paint.py EXECUTABLE ROUNDS
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

LIMIT = 120  # seconds, a guard only


def main_window():
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r"\s*(0x[0-9a-f]+) \"Velmora[^\"]*\": .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", line)
        if m and int(m.group(2)) > 200 and int(m.group(3)) > 200:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                return tuple(int(m.group(i)) for i in (4, 5, 2, 3))
    return None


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
                geom = main_window()
                if geom is not None:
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
