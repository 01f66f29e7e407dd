"""The desktop application as a person meets it: Velmora on the loopback backend for a machine's user, its page
opened in Debian's Chromium (page_driver.mjs), and a connector whose sign-in the fake completes as the
person's browser would. Used by the demo (scripts/demo.py) and test_web_interface.py."""

import json
import os
import subprocess

import velkit
from daemonkit import Stream
from signinkit import scenario, select

HERE = os.path.dirname(os.path.abspath(__file__))
PRINCIPAL = "prn_1"
SESSION = "s" * 43

OPENER = """#!/bin/sh
# A browser opener that records its arguments, one JSON array a line.
/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$HOME/opened.jsonl"
"""


def node_modules():
    return os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")


class Velmora:
    """Velmora for `home` on the loopback backend, as the home's user, with a recording browser opener first on
    PATH. `url` is the address of the window `main` (its token in the fragment); `ctl` sends one request to
    the test control socket through a relay of the home's user."""

    def __init__(self, home, *extra, exe=None, env=None):
        self.home = home
        bindir = os.path.join(home.path, "bin")
        if not os.path.exists(os.path.join(bindir, "xdg-open")):
            home.mkdir("bin", 0o755)
            home.write("bin/xdg-open", OPENER.encode(), 0o755)
        self.control_path = os.path.join(home.path, "ctl.sock")
        argv = [exe or velkit.binary("Velmora"), "--backend=loopback", "--test-control=" + self.control_path, *extra]
        env = velkit.base_env(home, dict(env or {}, NO_AT_BRIDGE="1", PATH=bindir + ":/usr/bin:/bin"))
        self.proc = velkit.Process(argv, env=env, user=home.user)
        self.stream = None
        self.url = self.proc.wait_for(r"^window main (\S+)$", 30, "stdout").group(1)
        if not velkit.poll(lambda: os.path.exists(self.control_path) or not self.proc.alive(), 30):
            raise TimeoutError("Velmora made no control socket")
        self.stream = Stream(self.control_path, home.user, json.dumps({"op": "windows"}))
        json.loads(self.stream.readline())

    def ctl(self, **req):
        self.stream.send((json.dumps(req) + "\n").encode())
        answer = json.loads(self.stream.readline())
        if "ok" not in answer:
            raise RuntimeError("control %r: %r" % (req, answer))
        return answer["ok"]

    def close(self):
        if self.stream:
            self.stream.close()
        self.proc.kill()


class PageError(Exception):
    pass


class Page:
    """Chromium on one window's page; `do(op, **args)` runs one request of page_driver.mjs and returns its
    value (PageError with the driver's text when it failed)."""

    def __init__(self, url):
        mods = node_modules()
        if not os.path.isdir(os.path.join(mods, "playwright-core")):
            raise FileNotFoundError("playwright-core is not installed in " + mods)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "page_driver.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "HOME": "/tmp",
                                                                  "VEL_NODE_MODULES": mods})
        self.do("goto", url=url)

    def do(self, op, **args):
        self.proc.stdin.write((json.dumps(dict(args, op=op)) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise PageError("the page driver ended")
        answer = json.loads(line)
        if "error" in answer:
            raise PageError("%s: %s" % (op, answer["error"]))
        return answer["ok"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


# ---- the account: the daemon's view and the connector agree on one person and this machine ----

def profile(login="ada", display_name="Ada Lovelace", provider="github"):
    return {"principal_id": PRINCIPAL, "login": login, "display_name": display_name, "provider": provider,
            "email": None, "avatar_url": None, "team": None}


def view_lease(base, device_id, devices, account=None):
    """`base` (a lease) with the account and the machine list the daemon shows in its view."""
    out = dict(base)
    out["account"] = account or profile()
    out["devices"] = devices
    return out


def device_entry(device_id, name, state="online", alias=None, mode="full_access", team=None):
    d = {"device_id": device_id, "name": name, "mode": mode, "state": state}
    if alias:
        d["alias"] = alias
    if team:
        d["team"] = team
    return d


def connector_pending(home, select_payload=True, session=SESSION):
    """Selects a connector in `home` whose login waits in the browser: the account is `pending`. Without
    `select_payload` only the scenario is written (the application selects its bundled connector itself)."""
    if select_payload:
        select(home)
    scenario(home, account={"status": "pending", "session_id": session, "account": None},
             device={"status": "pending", "revoked_at": None, "principal_id": None, "key_fingerprint": "f" * 64})


def verified_device(device_id, name):
    return {"device_id": device_id, "name": name, "status": "verified", "revoked_at": None,
            "principal_id": PRINCIPAL, "key_fingerprint": "f" * 64}


def login_waits_for_browser(home, device_id, name, session):
    """After a finished sign-out: the account reads signed out, and the login the connector starts next waits for
    the person's browser under `session` (the application opens its login page)."""
    scenario(home, account={"status": "signed_out", "session_id": None, "account": None},
             device=verified_device(device_id, name),
             login={"status": "verified", "result": {"status": "pending", "session_id": session}})


def browser_completes_sign_in(home, device_id, name="This machine", session=SESSION):
    """The person's browser step: the login is approved, the account (of `session`) is active and this device
    verified."""
    scenario(home, account={"status": "active", "session_id": session, "account": profile()},
             device=verified_device(device_id, name),
             login={"status": "verified", "result": {"status": "active", "session_id": session}})
