"""Run inside xvfb-run, as the application's user: starts the application's executable on the webkit backend,
waits for its main window to be mapped, and prints one JSON line with what the X server holds of it (its
WM_CLASS, the sizes of its _NET_WM_ICON, read with xprop) and the document its view held when the window was
seen mapped (through the test control socket's `eval`: its address and readyState; a view whose page has not
loaded yet still holds about:blank).

    window_probe.py EXECUTABLE CONTROL_SOCKET
"""

import json
import re
import subprocess
import sys
import time

from probekit import control, main_window

exe, ctl = sys.argv[1], sys.argv[2]
LIMIT = 180  # a guard against a hang only


def icon_sizes(wid):
    out = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True).stdout
    numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    sizes, i = [], 0
    while i + 2 <= len(numbers):
        w, h = numbers[i], numbers[i + 1]
        sizes.append([w, h])
        i += 2 + w * h
    return sizes


app = subprocess.Popen([exe, "--backend=webkit", "--test-control=" + ctl], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
result = {}
try:
    end = time.monotonic() + LIMIT
    found = None
    while found is None and time.monotonic() < end and app.poll() is None:
        found = main_window()
    if found is not None:
        wid = found[0]
        result["document"] = control(ctl, {"op": "eval", "label": "main",
                                           "script": "return [location.protocol, document.readyState]"})
        out = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True).stdout
        result["wm_class"] = re.findall(r'"([^"]*)"', out)
        result["icon_sizes"] = icon_sizes(wid)
finally:
    app.terminate()
    result["exit"] = app.wait(60)
    result["stderr"] = app.stderr.read().decode(errors="replace")
print(json.dumps(result))
