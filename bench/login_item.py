"""The "Launch Velmora at login" box as a person uses it: the demo's signed bundle placed in ~/Applications
(the fake core, the in-app connector with this build's `vel`, the stripped executable), Velmora started from
it on the loopback backend, and the page's `set_preference` for `launch_at_login` turned on and off, one call
at a time, through the loopback IPC. Each toggle checks that the bundle it would start at login is placed and
validly signed; that check reads and hashes every file of the bundle once per state of the bundle, and
answers from a walk of the bundle's entries otherwise. Prints the bundle's size and the toggles' times
(first, then min–median–max of the rest). Goal: 200 ms or less per toggle.

Run: VEL_BUILD=build /usr/bin/python3 bench/login_item.py [toggles]
"""
import http.client
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testkit"))
sys.path.insert(0, os.path.join(HERE, "..", "testkit", "tests"))

import velkit  # noqa: E402
from appkit import Velmora  # noqa: E402
from journeykit import placed_bundle  # noqa: E402
from runtimekit import bundle_exe  # noqa: E402


def call(app, cmd, args):
    origin, fragment = app.url.split("#", 1)
    port = int(origin.split("/")[2].split(":")[1])
    token = dict(p.split("=", 1) for p in fragment.split("&"))["token"]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", "/ipc/" + cmd, body=json.dumps(args).encode(),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        reply = conn.getresponse()
        return json.loads(reply.read())
    finally:
        conn.close()


def size_of(tree):
    files = total = 0
    for d, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(d, n)
            if not os.path.islink(p):
                files += 1
                total += os.path.getsize(p)
    return files, total


def main():
    toggles = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    home = velkit.Home()
    app = None
    try:
        bundle = placed_bundle(home)
        files, total = size_of(bundle)
        print("the placed bundle: %d files, %.1f MB" % (files, total / 1e6))
        app = Velmora(home, exe=bundle_exe(bundle))
        took = []
        on = True
        for _ in range(toggles + 1):
            t = time.perf_counter()
            got = call(app, "set_preference", {"key": "launch_at_login", "value": on})
            took.append(time.perf_counter() - t)
            want = "enabled" if on else "disabled"
            if got.get("ok", {}).get("launch_at_login") != want:
                raise SystemExit("set_preference answered %r" % got)
            on = not on
        rest = [x * 1000 for x in took[1:]]
        print("launch at login, per toggle: first %.0f ms; then %.1f–%.1f–%.1f ms (%d toggles)"
              % (took[0] * 1000, min(rest), statistics.median(rest), max(rest), len(rest)))
        print("load average %.1f" % os.getloadavg()[0])
    finally:
        if app:
            app.close()
        home.cleanup()


if __name__ == "__main__":
    main()
