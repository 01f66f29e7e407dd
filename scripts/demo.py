"""The demo behind `make run`: the product's main road on one machine. The fake cloud with its mesh coordinator
and two `vel daemon`s as two machines A and B (each for an unprivileged user with its own short HOME, a
signed-in device and a stand-in core). B's lease target has a rule that refuses `rm` and asks for a record of
what runs, with a notice; A's lease names B as host `b`. As A's user, stock OpenSSH reaches B through the ssh
client configuration A's daemon wrote: an interactive shell on a pseudo-terminal, an allowed command and a
refused one; then B's signed activity-log records, each checked with openssl; then a web page that a program
serves on B's loopback, opened through A's local web gateway as a browser would: the entry address, the page
port, the one-time confirmation and B's page. Last, the desktop application: `Velmora --backend=loopback` for
A's user on A's daemon, signed in through the fake connector's browser step, its Machines page opened in
headless Chromium: the rows as the page shows them, B's SSH command copied from its row, a screenshot in
<build>/demo/machines.png.

Run with Debian's python3 and the build directory as the first argument. Exits 0 with "demo: ok" as its last
line when every step held; otherwise prints "demo: failed: <step>" and exits 1. With `--app` as the second
argument it sets up the machines and the application the same way, prints the page's address for a person to
open in a browser and keeps everything running until Ctrl-C.
"""

import argparse
import http.client
import http.server
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser(description="The demo behind `make run` (and `make app`).")
parser.add_argument("build", nargs="?", default="build", help="the CMake build directory")
parser.add_argument("--app", action="store_true", help="keep the application running for a person")
ARGS = parser.parse_args()
os.environ.setdefault("VEL_BUILD", os.path.abspath(ARGS.build))
os.environ.setdefault("VEL_SOURCE", os.path.dirname(here))
sys.path.insert(0, os.path.join(here, "..", "testkit"))
sys.path.insert(0, os.path.join(here, "..", "testkit", "tests"))

from appkit import (Page as BrowserPage, PageError, Velmora, browser_completes_sign_in, connector_pending,  # noqa: E402
                    device_entry, profile)
from peerkit import PeerAccess  # noqa: E402
from velkit import free_entry  # noqa: E402

NOTICE = "Velmora records what runs on this machine."
RULES = {
    "head": "vel",
    "foot": "Ask the person who owns this machine.",
    "commands": [{"title": "Deleting files is not allowed here", "note": "", "match": [{"w": [["rm"]]}],
                  "paths": []}],
}
STOP = b"vel: Deleting files is not allowed here.\r\nAsk the person who owns this machine.\r\n"
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
PROMPT = re.compile(rb"\S+@\S+:\S*[$#] ")  # bash's prompt on B: user@host:dir$


class Failed(Exception):
    pass


current = "starting"


def step(text):
    global current
    current = text
    print("\n== " + text, flush=True)


def check(ok, what):
    if not ok:
        raise Failed(what)


def show(text, indent="   "):
    for line in text.splitlines():
        print(indent + line)


def interactive_shell(peers, lines):
    """`ssh b.vel` on a pseudo-terminal: waits for a prompt before each line, then reads until ssh ends.
    Returns (exit status, transcript)."""
    master, slave = os.openpty()
    argv = ["setsid", "-c"] + peers.a.home.user.wrap(peers.ssh_argv("b.vel"))
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=peers.env({"TERM": "xterm"}),
                         cwd=peers.a.home.path)
    os.close(slave)
    out = b""

    def read_until(pred, timeout):
        nonlocal out
        end = time.monotonic() + timeout
        while not pred():
            left = end - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                return False
            try:
                b = os.read(master, 65536)
            except OSError:  # the terminal's far side is gone
                return pred()
            if not b:
                return pred()
            out += b
        return True

    def prompts():
        return len(PROMPT.findall(ANSI.sub(b"", out)))

    try:
        # Before each line, one more prompt than lines sent so far. (The notice travels on the session's error
        # stream, which ssh may write out after the first prompt.)
        for sent, line in enumerate(lines):
            if not read_until(lambda: prompts() > sent, 30):
                show(ANSI.sub(b"", out).replace(b"\r", b"").decode("utf-8", "replace"))
                raise Failed("interactive shell: no prompt before %r" % line)
            os.write(master, line.encode() + b"\r")
        read_until(lambda: False, 5)
        code = p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    return code, ANSI.sub(b"", out).replace(b"\r", b"").decode("utf-8", "replace")


def main():
    step("starting the fake cloud, then machines A and B (each a `vel daemon` for an unprivileged user)")
    global ENTRY
    try:
        ENTRY = free_entry(4)
    except RuntimeError:
        raise Failed("no free entry port for A's gateway") from None
    # A's lease also carries the account, the machine list and A's own policy that A's daemon shows to the
    # desktop application.
    a_view = {"account": profile(), "devices": [device_entry("dev_a", "Machine A"),
                                                device_entry("dev_b", "Machine B", alias="b")],
              "target": {"grant_id": "g1", "grant_revision": 1, "rules": None,
                         "policy": {"revision": 1, "mode": "full_access", "folders": []}}}
    peers = PeerAccess(rules=RULES, record={"notice": NOTICE}, aliases=(), odd_home=False, offline=False,
                       a_env={"VEL_LOCAL_PORT": str(ENTRY)}, a_view=a_view)
    try:
        if ARGS.app:
            app_for_a_person(peers)
        else:
            run(peers)
    finally:
        peers.close()


def run(peers):
    a, b = peers.a, peers.b
    for name, m in (("A", a), ("B", b)):
        print("   %s: HOME=%s, uid %d, daemon.sock status %s" % (name, m.home.path, m.home.user.uid,
                                                                  json.dumps(m.status())))
    print("   B's lease target: the rule %r and a record with the notice %r"
          % (RULES["commands"][0]["title"], NOTICE))
    print("   A's lease: host b (device %s, user %s)" % (b.device_id, peers.b_user))

    step("A's daemon put an Include line at the top of A's ~/.ssh/config")
    with open(peers.user_config) as f:
        text = f.read()
    show(text)
    check(text == 'Include "%s/ssh_config"\n' % a.home.state_dir, "the Include line")

    step("and wrote B's block into its ssh_config (and B's host key into known_hosts)")
    with open(os.path.join(a.home.state_dir, "ssh_config")) as f:
        config = f.read()
    block = config[config.index("Match host b.vel,b.vel."):].split("\n\n")[0]
    show(block)
    with open(os.path.join(a.home.state_dir, "known_hosts")) as f:
        known = f.read()
    show(known)
    check("  User %s\n" % peers.b_user in block and known == "b.vel %s\n" % peers.host_key, "B's block")

    step("as A's user: `ssh -F ~/.ssh/config b.vel` on a pseudo-terminal (hostname, whoami, exit)")
    code, transcript = interactive_shell(peers, ["hostname", "whoami", "exit"])
    show(transcript)
    print("   ssh exit status %d" % code)
    lines = [x.strip() for x in transcript.splitlines()]
    check(code == 0 and NOTICE in transcript and socket.gethostname() in lines and peers.b_user in lines,
          "the interactive shell")

    step("an allowed command: ssh b.vel 'echo hello from $(hostname); pwd'")
    r = peers.ssh("b.vel", "echo hello from $(hostname); pwd")
    show(r.stdout.decode())
    print("   standard error: %r" % r.stderr)
    print("   exit status %d" % r.returncode)
    check(r.returncode == 0 and r.stdout.decode() == "hello from %s\n%s\n" % (socket.gethostname(), b.home.path),
          "the allowed command")

    step("a refused command: ssh b.vel 'rm -rf ~/projects'")
    r = peers.ssh("b.vel", "rm -rf ~/projects")
    print("   standard error, byte for byte: %r" % r.stderr)
    print("   exit status %d" % r.returncode)
    check(r.returncode == 126 and r.stderr in (STOP, (NOTICE + "\r\n").encode() + STOP), "the refused command")

    step("B's activity log: every record, its signature checked with openssl against B's device key")
    recs = peers.wait_records(lambda rs: sum(1 for x in rs if x.get("type") == "end") >= 2
                              and any(x.get("type") == "block" for x in rs))
    all_verified = True
    for i, rec in enumerate(recs):
        ok = peers.verify(rec, i)
        all_verified = all_verified and ok
        fields = [rec.get("type", "")]
        for k in ("session", "kind", "command", "exit", "rule", "app"):
            if k in rec:
                fields.append("%s=%s" % (k, json.dumps(rec[k])))
        print("   %-3d %-70s %s" % (rec.get("n", 0), " ".join(fields), "verified" if ok else "NOT VERIFIED"))
    kinds = [x.get("type") for x in recs]
    check(all_verified, "record signatures")
    check("connect" in kinds and "start" in kinds and "block" in kinds, "B's records")
    check(any(x.get("type") == "block" and x.get("rule") == RULES["commands"][0]["title"] for x in recs),
          "the block record")

    web_page(peers)

    app, page = signed_in_app(peers)
    try:
        machines_page(app, page)
    finally:
        page.close()
        app.close()

    step("stopping both daemons with SIGTERM")
    for name, m in (("A", a), ("B", b)):
        code = m.daemon.stop()
        print("   %s: exit status %d; daemon.sock removed: %s" % (name, code, not os.path.exists(m.sock)))
        check(code == 0, "stopping " + name)


ENTRY = 0  # A's gateway entry port
PAGE = "<!doctype html><title>B's page</title><h1>hello from a program on B</h1>\n"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


USER = None  # A's user: the gateway admits only connections of the daemon's own account


def http_request(port, method, target, host=None, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.sock = USER.connect(("127.0.0.1", port))  # the socket A's browser would open: one of A's user
    h = {"Host": host or "127.0.0.1:%d" % port}
    h.update(headers or {})
    c.request(method, target, body=body, headers=h)
    r = c.getresponse()
    data = r.read().decode("utf-8", "replace")
    c.close()
    return r.status, r, data


def web_page(peers):
    global USER
    USER = peers.a.home.user
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    port = srv.server_address[1]
    try:
        step("a web page on B: a program on B's loopback port %d; A's browser asks A's gateway for "
             "http://localhost:%d/b/%d/" % (port, ENTRY, port))
        status, r, _ = http_request(ENTRY, "GET", "/b/%d/" % port, host="localhost:%d" % ENTRY)
        print("   %d, Location: %s" % (status, r.getheader("Location")))
        check(status == 302 and r.getheader("Location") == "http://127.0.0.1:%d/" % (ENTRY + 1),
              "the entry route")
        pp = ENTRY + 1

        step("the page port asks once before it shows anything")
        status, r, body = http_request(pp, "GET", "/")
        title = re.search(r"<h1>(.*?)</h1>", body)
        print("   %d, %s" % (status, title.group(1) if title else body[:200]))
        check(status == 200 and title and title.group(1) == "Open port %d?" % port, "the confirmation page")
        status, r, _ = http_request(pp, "POST", "/", body="vel_open=1", headers={
            "Origin": "http://127.0.0.1:%d" % pp, "Content-Type": "application/x-www-form-urlencoded"})
        cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
        print("   confirmed: %d, Set-Cookie: %s" % (status, r.getheader("Set-Cookie")))
        check(status == 303 and cookie.startswith("vel_open_%d=" % pp), "the confirmation")

        step("with the cookie the page comes from B, over an SSH stream from A's daemon to B's SSH service")
        got = None
        for _ in range(50):
            got = http_request(pp, "GET", "/", headers={"Cookie": cookie})
            if got[0] != 503:  # A's daemon may still be settling its lease
                break
            time.sleep(0.3)
        status, _, body = got
        show(body)
        check(status == 200 and body == PAGE, "B's page through A's gateway")
    finally:
        srv.shutdown()


def signed_in_app(peers):
    """Velmora for A's user on A's daemon, its page in headless Chromium, signed in through the connector's
    browser step. Returns (app, page) showing the Machines page."""
    a = peers.a
    step("the desktop application: `Velmora --backend=loopback` for A's user, on A's daemon; its page in "
         "headless Chromium")
    connector_pending(a.home)  # A's connector: a login waits for the person in the browser
    app = Velmora(a.home)
    page = None
    try:
        print("   window main: %s" % app.url.split("#")[0])
        page = BrowserPage(app.url)
        face = page.do("wait_face", faces=["prompt", "waiting"])
        print("   the page shows the sign-in gate: %s, %s" % (face.get("face"), json.dumps(face.get("text", ""))))
        check(face.get("face") in ("prompt", "waiting"), "the sign-in gate")

        step("the browser step: the fake connector's login is approved; A's account is active and A verified")
        browser_completes_sign_in(a.home, a.device_id, "Machine A")
        page.do("wait_text", text="Every machine you can work on from this computer.", ms=60000)
        face = page.do("face")
        print("   the page shows the application view: %s" % face.get("title"))
        check(face == {"face": "app", "title": "Machines"}, "the application view after sign-in")
        return app, page
    except PageError as e:
        raise Failed("the page: %s" % e) from None
    except BaseException:
        if page:
            page.close()
        app.close()
        raise


def machines_page(app, page):
    step("the Machines page as it shows, from A's daemon's view")
    try:
        page.do("wait_text", text="Machine B")
        groups = page.do("machines")
        for g in groups:
            print("   %-40s %s" % (g["title"], g["count"]))
            for r in g["rows"]:
                print("     %-12s %-18s %s" % (r["name"], r["state"], " · ".join(r["badges"] + r["actions"])))
        rows = {r["name"]: r for g in groups for r in g["rows"]}
        b = rows.get("Machine B")
        check(b is not None and b["state"] == "Online" and "Copy SSH command for Machine B" in b["actions"],
              "B's row")
        check(groups[0]["rows"][0]["name"] == "Machine A" and "This computer" in groups[0]["rows"][0]["badges"],
              "this machine first")

        page.do("hover", text="Machine B")
        page.do("click", role="button", name="Copy SSH command for Machine B")
        page.do("wait_text", text="Copied")
        clip = app.ctl(op="clipboard")
        print("   \"Copy SSH\" on B's row reads \"Copied\"; the clipboard holds: %s" % clip)
        check(clip == "ssh b.vel", "B's SSH command")

        out = os.path.join(os.environ["VEL_BUILD"], "demo")
        os.makedirs(out, exist_ok=True)
        shot = page.do("screenshot", path=os.path.join(out, "machines.png"))
        print("   screenshot: %s" % shot)
    except PageError as e:
        raise Failed("the Machines page: %s" % e) from None


def app_for_a_person(peers):
    """`make app`: the same machines and application, left running with the page's address printed."""
    app, page = signed_in_app(peers)
    page.close()
    try:
        step("Velmora is running for A's user. Open this address in a browser on this computer:")
        print("\n   %s\n" % app.url, flush=True)
        print("   (Ctrl-C ends the application, both daemons and the fake cloud)", flush=True)
        stop = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        while not stop.is_set() and app.proc.alive():
            stop.wait(1)
        if not stop.is_set():
            print("   Velmora ended", flush=True)
    finally:
        app.close()


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print("demo: failed: %s" % e, flush=True)
        sys.exit(1)
    except Exception as e:  # a step that could not run at all
        print("\n%s: %s" % (type(e).__name__, e), file=sys.stderr, flush=True)
        print("demo: failed: %s" % current, flush=True)
        sys.exit(1)
    print("\napp: stopped" if ARGS.app else "\ndemo: ok", flush=True)
