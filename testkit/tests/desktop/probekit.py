"""What the scripts that run inside the application's own X or D-Bus session share (the probes beside this
file and the first-paint benchmark): the test control socket, and the main window as the X server holds it."""

import json
import re
import socket
import subprocess


def control(path, request):
    """Sends one request to the test control socket at `path`; returns its parsed answer line."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


def main_window():
    """The application's mapped main window as its id and its (x, y, width, height) on the root window, or None.
    The menu bar's window is the only other large one and is not a top-level window."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r"\s*(0x[0-9a-f]+) \"Velmora[^\"]*\": .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", line)
        if m and int(m.group(2)) > 200 and int(m.group(3)) > 200:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                return m.group(1), tuple(int(m.group(i)) for i in (4, 5, 2, 3))
    return None
