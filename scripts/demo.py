"""The demo behind `make run`: the person's journey through Velmora on one machine, with two machines A and B.

The fake cloud (with its mesh coordinator and a GitHub repository behind it) and two homes, each for an
unprivileged user with a signed-in device. B runs `vel daemon` itself. A is where the person works: the signed
Velmora bundle placed in A's ~/Applications, as the Move to Applications step leaves it, run on the loopback
backend with its page in headless Chromium; A's `vel daemon` is the application's code agent, started through
the user service manager (the project's stand-in where none runs) and reading the remote-access intent file
the application writes. A's bundle is built for a signed update feed the demo serves itself on 127.0.0.1 (its
own test CA and key, as a release is built for the real feed), which offers the running release: About reads
up to date.

The steps: the sign-in gate and the browser step; A's daemon as the code agent; the header switch turned on
(the header goes through the connecting texts to "Connected"), A online on A's Machines page and in B's daemon
view; as A's user, stock OpenSSH reaches B through the ssh client configuration A's daemon wrote (an
interactive shell, an allowed command and one B's rule refuses, B's signed activity-log records checked with
openssl, a web page on B's loopback through A's local web gateway); B's SSH command copied from its row; from
B, `ssh a.vel` reaches A; a held `git push` on B through B's GitHub broker asks the person, the approval window
opens in A's application and choosing the number lets the push through; Permissions and each Settings section;
the switch turned off (A offline in both views, `ssh a.vel` from B refused) and on again; Sign Out and Sign in
again through the login step, remote access back. A screenshot per step in <build>/demo/.

Run with Debian's python3 and the build directory as the first argument. Exits 0 with "demo: ok" as its last
line when every step held; otherwise prints "demo: failed: <step>" and exits 1. With `--app` it sets up the
machines and the application the same way, signs in, turns the switch on, prints the page's address for a
person to open in a browser (in a desktop session it opens it in the person's browser, and opens there the files
and links the application opens: see sessionkit.py) and keeps everything running until Ctrl-C.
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
parser.add_argument("--opener", default="xdg-open",
                    help="with --app in a desktop session: the program that opens the window's address, files and "
                         "links there (default: xdg-open)")
ARGS = parser.parse_args()
os.environ.setdefault("VEL_BUILD", os.path.abspath(ARGS.build))
os.environ.setdefault("VEL_SOURCE", os.path.dirname(here))
sys.path.insert(0, os.path.join(here, "..", "testkit"))
sys.path.insert(0, os.path.join(here, "..", "testkit", "tests"))

import velkit  # noqa: E402
from appkit import PageError  # noqa: E402
from journeykit import Journey, Stop  # noqa: E402
from peerkit import PeerAccess  # noqa: E402
from sessionkit import PersonsOpener, SessionAccess, session  # noqa: E402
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


SHOTS = os.path.join(os.path.abspath(ARGS.build), "demo")


class Peers(PeerAccess):
    """The journey's two machines as the A-to-B steps below use them (A's ssh configuration, B's records)."""

    def __init__(self, journey):
        self.cloud, self.a, self.b, self.scratch = journey.cloud, journey.a, journey.b, journey.scratch
        self.host_key = journey.host_keys["b"]
        self.b_user = journey.b_user


def main():
    step("starting the fake cloud, machine B (its own `vel daemon`) and machine A (the placed application)")
    global ENTRY
    try:
        ENTRY = free_entry(4)
    except RuntimeError:
        raise Failed("no free entry port for A's gateway") from None
    a_env = {"VEL_LOCAL_PORT": str(ENTRY)}
    # Left running for a person with a desktop session, A's application copies to that session's clipboard.
    access = SessionAccess(velkit.test_user()) if ARGS.app else None
    if access:
        a_env.update(access.env)
    try:
        j = Journey(say=lambda text: print("   " + text, flush=True), a_env=a_env, b_rules=RULES,
                    b_record={"notice": NOTICE}, update_feed=True)
        try:
            if ARGS.app:
                app_for_a_person(j)
            else:
                run(j)
        except Stop as e:
            raise Failed("%s: %s" % (current, e)) from None
        except PageError as e:
            raise Failed("%s: the page: %s" % (current, e)) from None
        finally:
            j.close()
    finally:
        if access:
            access.close()


def connect(j):
    """Sign-in, the code agent, the switch on, the leases; A online in both views."""
    a, b = j.a, j.b
    print("   A: HOME=%s, uid %d; the bundle %s" % (a.home.path, a.home.user.uid, j.bundle))
    print("   B: HOME=%s, uid %d, daemon.sock status %s" % (b.home.path, b.home.user.uid, json.dumps(b.status())))
    print("   window main: %s" % j.app.url.split("#")[0])

    step("the sign-in gate in headless Chromium; the person's browser approves the login")
    j.sign_in(SHOTS)

    step("signing in turns remote access on: the header reads \"Connected\"; A's daemon online")
    j.connected_after_sign_in()

    step("A's `vel daemon` runs as the application's code agent (the unit through the user service manager)")
    j.code_agent()

    step("the cloud's leases: A reaches B as b and admits B; B reaches A as a and admits A under its rule")
    j.leases()
    print("   A applied a1, B applied b1")

    step("A's Machines page: this computer online; B's daemon view: Machine A online")
    j.machines(this_online=True)
    j.a_in_b_view("online")
    print("   screenshot: %s" % j.shot(SHOTS, "machines-connected.png"))


def run(j):
    connect(j)
    peers = Peers(j)
    a, b = peers.a, peers.b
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

    machines_page(j)

    step("from B, as B's user: ssh a.vel 'echo hello from $(pwd)'")
    j.b_reaches_a()

    step("a held `git push` on B through B's GitHub broker: the approval window in A's application")
    j.approve_push(SHOTS)

    step("Permissions and each Settings section")
    for shot in j.pages(SHOTS):
        print("   screenshot: %s" % shot)

    step("the header switch turned off: A offline in both views; `ssh a.vel` from B is refused")
    j.switch_off()
    j.machines(this_online=False)
    j.a_in_b_view("offline")
    j.b_refused()
    print("   screenshot: %s" % j.shot(SHOTS, "machines-disconnected.png"))

    step("the header switch turned on again: the connecting texts, then \"Connected\"; B reaches A again")
    j.switch_on()
    print("   screenshot: %s" % j.shot(SHOTS, "machines-connected-again.png"))
    j.a_in_b_view("online")
    j.b_reaches_a()

    step("Sign Out, then Sign in through the login step; remote access comes back")
    j.sign_out_and_in()
    got = j.wait_header(["Connected"], checked=True)
    print("   the header reads %s, the switch is on" % json.dumps(got["status"]))
    j.a_in_b_view("online")

    step("stopping B's daemon with SIGTERM (A's stops with the application's unit)")
    code = b.daemon.stop()
    print("   B: exit status %d; daemon.sock removed: %s" % (code, not os.path.exists(b.sock)))
    check(code == 0, "stopping B")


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


def machines_page(j):
    step("the Machines page as it shows, from A's daemon's view; B's SSH command copied from its row")
    page, app = j.page, j.app
    try:
        page.do("wait_text", text="Machine B")
        groups = page.do("machines")
        for g in groups:
            print("   %-40s %s" % (g["title"], g["count"]))
            for r in g["rows"]:
                print("     %-12s %-22s %s" % (r["name"], r["state"], " · ".join(r["badges"] + r["actions"])))
        rows = {r["name"]: r for g in groups for r in g["rows"]}
        b = rows.get("Machine B")
        check(b is not None and b["status"] == "Online" and "Copy SSH command for Machine B" in b["actions"],
              "B's row")
        check(groups[0]["rows"][0]["name"] == "Machine A" and "This computer" in groups[0]["rows"][0]["badges"],
              "this machine first")

        page.do("hover", text="Machine B")
        page.do("click", role="button", name="Copy SSH command for Machine B")
        page.do("wait_text", text="Copied")
        clip = app.ctl(op="clipboard")
        print("   \"Copy SSH\" on B's row reads \"Copied\"; the clipboard holds: %s" % clip)
        check(clip == "ssh b.vel", "B's SSH command")
        print("   screenshot: %s" % j.shot(SHOTS, "machines.png"))
    except PageError as e:
        raise Failed("the Machines page: %s" % e) from None


def app_for_a_person(j):
    """`make app`: the same machines and application, signed in and connected, left running with the page's
    address printed. In a desktop session the address opens in the person's browser, and so do the files and
    links the application opens (the cloud's console addresses stay recorded: there is no console here)."""
    desktop = session()
    opener = PersonsOpener(j.a.home, ARGS.opener, say=lambda text: print("   " + text, flush=True)) \
        if desktop else None
    try:
        connect(j)
        j.page.close()
        j.page = None
        if desktop:
            step("Velmora is running for A's user; its window opens in your browser at this address:")
        else:
            step("Velmora is running for A's user. Open this address in a browser on this computer:")
        print("\n   %s\n" % j.app.url, flush=True)
        if desktop and not opener.open(j.app.url):
            print("   (%s could not be started: open the address yourself)" % ARGS.opener, flush=True)
        print("   (Ctrl-C ends the application, both daemons and the fake cloud)", flush=True)
        stop = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        while not stop.is_set() and j.app.proc.alive():
            stop.wait(1)
        if not stop.is_set():
            print("   Velmora ended", flush=True)
    finally:
        if opener:
            opener.close()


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
