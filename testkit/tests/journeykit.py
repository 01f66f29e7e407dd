"""The person's journey through Velmora on two machines, as `make run` shows it and test_journey.py checks it.

The fake cloud (over https, with a GitHub repository o/r behind it, reporting the devices' presence as it sees
them) and two machines, each a home for an unprivileged user with a signed-in device:

- B runs `vel daemon` itself, with the remote-access intent on.
- A is where the person works: the signed bundle placed in A's ~/Applications (as the Move to Applications step
  leaves it), carrying the fake core and the in-app connector whose payload holds this build's `vel`. A's
  `vel daemon` is the application's code agent: the app writes agent.json and starts the unit through the
  user service manager, here the project's stand-in (testkit/fakes/systemctl.py first on A's PATH as
  `systemctl`); the daemon reads the remote-access intent file the app writes (A's connector configuration
  names it). The app runs on the loopback backend; its pages are opened in headless Chromium
  (page_driver.mjs).

The steps are methods of `Journey`; each raises `Stop` with what went wrong and returns what it saw. Every wait
is on a condition, never on time.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import velkit
from appkit import (SESSION, Page, PageError, Velmora, browser_completes_sign_in, connector_pending, device_entry,
                    login_waits_for_browser, profile)
from daemonkit import Cloud, Machine, Stream, wait_applied
from peerkit import host_record
from personkit import opened_logins
from runtimekit import (FAKES, bundle_exe, chown_tree, companion, connection_log, make_connector_app, make_payload,
                        write_fake)
from signinkit import record, sign_out_settled
from updatekit import Feed
from broker.test_github_broker import World

# Long enough for a busy machine; every wait ends as soon as its condition holds.
WAIT = 120
SECOND_SESSION = "t" * 43  # the session of the sign-in after the sign-out
# The version this build's bundle carries.
APP_VERSION = "0.3.2"
# What `ssh a.vel` from B reads first while A's remote access is off: A's refusal.
REFUSAL = "vel: the target is disconnected from Velmora"


class Stop(Exception):
    """A step did not hold; the text says what was seen."""


def check(ok, what):
    if not ok:
        raise Stop(what)


# ---- A's application as installed ----

def placed_bundle(home, where="Applications", feed=None):
    """This build's Velmora, signed, at ~/Applications/Velmora.app of `home` (or in another folder `where`):
    the fake core payload and the in-app connector, whose payload carries this build's `vel` (the daemon the
    code agent runs). With `feed` (updatekit.Feed) it is built for that update feed."""
    staging = os.path.join(home.path, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    make_payload(staging)
    runtime = os.path.join(staging, "runtime")
    with open(velkit.binary("vel"), "rb") as f:
        vel = f.read()
    app, _ = make_connector_app(runtime, extra={"vel": vel})
    os.chmod(os.path.join(app, "Contents", "Resources", "bundle", "vel"), 0o755)
    parent = home.mkdir(where, 0o755)
    bundle = os.path.join(parent, "Velmora.app")
    r = subprocess.run([velkit.binary("velmora-bundle"), "--out=" + bundle, "--resources=" + staging,
                        *(feed.bundle_options() if feed else [])], capture_output=True)
    check(r.returncode == 0, "velmora-bundle: %s" % r.stderr.decode(errors="replace"))
    shutil.rmtree(staging)
    chown_tree(home.user, home.path)
    return bundle


def service_manager(home):
    """The stand-in user service manager as `systemctl` in the home's bin folder (first on the app's PATH)."""
    bindir = home.mkdir("bin", 0o755)
    path = os.path.join(bindir, "systemctl")
    shutil.copy(os.path.join(FAKES, "systemctl.py"), path)
    os.chmod(path, 0o755)
    home.user.chown(path)
    return path


def make_repository(root, owner, name):
    bare = os.path.join(root, owner, name + ".git")
    os.makedirs(os.path.dirname(bare), exist_ok=True)
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", bare], check=True)
    work = tempfile.mkdtemp(prefix="velseed-")
    subprocess.run(["git", "init", "-q", "-b", "main", work], check=True)
    with open(os.path.join(work, "README"), "w") as f:
        f.write("%s/%s\n" % (owner, name))
    subprocess.run(["git", "-C", work, "add", "README"], check=True)
    subprocess.run(["git", "-C", work, "-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit", "-q",
                    "-m", "first"], check=True)
    subprocess.run(["git", "-C", work, "push", "-q", bare, "main"], check=True, capture_output=True)
    shutil.rmtree(work)
    return bare


class Broker(World):
    """B's GitHub broker as the broker tests run it (the broker-session tool), in B's device identity and B's
    home, on the journey's cloud."""

    def __init__(self, cloud, machine, cert, root):
        self.user = machine.home.user
        self.home = machine.home
        self.cloud = cloud
        self.root = root
        self.tls = None
        self.cert = cert
        self.device, self.seed = machine.device_id, machine.conn.seed
        self.home.write(".gitconfig", "[user]\n\tname = B\n\temail = b@example.com\n[init]\n\tdefaultBranch = main\n"
                        "[advice]\n\tdetachedHead = false\n", 0o644)
        self.state = self.home.mkdir("broker")
        self.proc = None
        self.start()

    def start(self):
        argv = [velkit.binary("broker-session"), "--origin", self.cloud.url, "--device", self.device, "--seed",
                self.seed.hex(), "--state", self.state, "--client", velkit.binary("vel")]
        self.proc = subprocess.Popen(self.user.wrap(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, cwd="/",
                                     env={"PATH": "/usr/bin:/bin", "HOME": self.home.path, "SSL_CERT_FILE": self.cert})
        words = self.readline().split()
        check(words and words[0] == "broker", "broker-session did not start: %r" % words)
        self.url, self.pin = words[1], words[2]
        self.port = int(self.url.rsplit(":", 1)[1])

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Browser:
    """The person's browser, as the demo plays it, for every sign-in the page starts: the first one's device
    setup is approved at once; from each Sign Out on (once the connector has taken it up) the connector's next
    login waits for the browser under a new session, and the login page the application opens for it is
    approved, as the cloud's login page is after the person confirms it. Runs until `close`."""

    SESSIONS = (SESSION, SECOND_SESSION)

    def __init__(self, home, device_id, name, say=lambda text: None):
        self.home, self.device_id, self.name, self.say = home, device_id, name, say
        self.calls = velkit.LogTail(os.path.join(home.path, "fake", "connector-calls.jsonl"))
        self.approved = 0
        self.waiting = None  # the session of the login that waits for the browser
        # What was asked before the person was there is not theirs to approve.
        self._new_calls()
        self.sign_outs = self._sign_outs()
        self.opened = len(opened_logins(home))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _new_calls(self):
        """The connector calls logged since the last look (whole lines only)."""
        return [json.loads(line)["argv"][:2] for line in self.calls.new_lines()]

    def _sign_outs(self):
        """The sign-outs the fake connector has taken up (it writes its state whole)."""
        try:
            with open(os.path.join(self.home.path, "fake", "connector-state.json")) as f:
                return set(json.load(f).get("sign_outs", {}))
        except FileNotFoundError:
            return set()

    def _next_session(self):
        n = self.approved
        return self.SESSIONS[n] if n < len(self.SESSIONS) else ("s%02d" % n) * 14 + "s"

    def _approve(self, session):
        browser_completes_sign_in(self.home, self.device_id, self.name, session=session)
        self.approved += 1
        self.say("the person's browser approved the sign-in")

    def _run(self):
        while not self.stop.wait(0.1):
            if any(argv == ["setup", "start"] for argv in self._new_calls()):
                self._approve(self._next_session())
            sign_outs = self._sign_outs()
            if sign_outs - self.sign_outs:
                # The session ends: the next login waits for the browser under a new one.
                self.waiting = self._next_session()
                login_waits_for_browser(self.home, self.device_id, self.name, self.waiting)
            self.sign_outs = sign_outs
            logins = opened_logins(self.home)
            for url in logins[self.opened:]:
                if self.waiting and url.endswith("%3Fid%3D" + self.waiting):
                    self._approve(self.waiting)
                    self.waiting = None
            self.opened = len(logins)

    def close(self):
        self.stop.set()
        self.thread.join()


class Journey:
    """The cloud, B (its own daemon) and A (the placed application, its code agent's daemon, a page in
    Chromium). `say` prints a line of what a step saw (the demo shows them; the test keeps them quiet). With
    `update_feed` A's bundle is built for a signed update feed of the journey's own, which offers the running
    release: About reads as it would for a person whose copy is up to date."""

    def __init__(self, say=lambda text: None, a_env=None, b_rules=None, b_record=None, where="Applications",
                 update_feed=False):
        self.say = say
        self.feed = None
        self.b_rules, self.b_record = b_rules, b_record
        self.app = self.page = self.approval_page = self.broker = self.browser = None
        self.scratch = tempfile.mkdtemp(prefix="vjn-", dir="/tmp")
        os.chmod(self.scratch, 0o755)
        self.git_root = os.path.join(self.scratch, "git")
        make_repository(self.git_root, "o", "r")
        self.cloud = Cloud(tls=True, extra=("--git-root", self.git_root))
        self.a = self.b = None
        try:
            self.cloud.call("/_test/presence", {"follow": True})
            self.a = Machine(self.cloud, "dev_a")
            self.b = Machine(self.cloud, "dev_b")
            self.certs = {}
            for m in (self.a, self.b):
                with open(self.cloud.cert, "rb") as f:
                    self.certs[m.device_id] = m.home.write("cloud.pem", f.read(), 0o644)
            self.b.conn.set_intent(True)
            self.b.start(extra_env={"SSL_CERT_FILE": self.certs["dev_b"]})

            # A: its connector's configuration names the intent file the application writes.
            self.a.conn.name_intent(companion(self.a.home, "remote-access.json"))
            if update_feed:
                self.feed = Feed(self.scratch)
                # A trusts the feed's CA beside the cloud's.
                with open(self.feed.ca.ca_file, "rb") as f, open(self.certs["dev_a"], "ab") as out:
                    out.write(f.read())
            self.bundle = placed_bundle(self.a.home, where, self.feed)
            if self.feed:
                self.feed.publish(self.bundle, APP_VERSION)
            service_manager(self.a.home)
            write_fake(self.a.home, "core.json", {"installed": True})
            connector_pending(self.a.home, select_payload=False)
            self.browser = Browser(self.a.home, self.a.device_id, "Machine A", say)
            env = {"SSL_CERT_FILE": self.certs["dev_a"]}
            env.update(a_env or {})
            self.app = Velmora(self.a.home, exe=bundle_exe(self.bundle), env=env)
            self.b.wait_status(lambda s: s == {"connected": True, "in_use": False}, WAIT)
        except BaseException:
            self.close()
            raise

    # ---- what a person and the machines see ----

    def devices(self, a_state="online", b_state="online"):
        return [device_entry("dev_a", "Machine A", state=a_state, alias="a"),
                device_entry("dev_b", "Machine B", state=b_state, alias="b")]

    def a_daemon(self):
        """A's daemon as its code agent started it: the process holding A's state directory."""
        try:
            with open(os.path.join(self.a.home.state_dir, "daemon.lock")) as f:
                pid = int(f.read())
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return pid, f.read().split(b"\0")[:-1]
        except (OSError, ValueError):
            return None

    def a_log(self):
        """A's daemon log and the unit's output, for a step that failed."""
        out = []
        for name in ("daemon.log.1", "daemon.log"):
            try:
                with open(os.path.join(self.a.home.state_dir, name), errors="replace") as f:
                    out.append(f.read())
            except OSError:
                pass
        try:
            with open(os.path.join(self.a.home.path, ".fake-systemctl", "unit.log"), errors="replace") as f:
                out.append(f.read())
        except OSError:
            pass
        return "".join(out)[-4000:]

    def view(self, machine, pred, timeout=WAIT):
        """The first view line of `machine`'s daemon.sock watch for which pred holds."""
        stream = Stream(machine.sock, machine.home.user, "watch")
        last = None
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                try:
                    line = stream.readline(timeout=max(1, deadline - time.monotonic()))
                except TimeoutError:
                    break
                if not line:
                    break
                last = json.loads(line)
                if pred(last):
                    return last
        finally:
            stream.close()
        raise Stop("%s's daemon view never matched; last %s" % (machine.device_id, json.dumps(last)))

    @staticmethod
    def device_state(view, device_id):
        for d in (view or {}).get("devices") or []:
            if d.get("device_id") == device_id:
                return d.get("state")
        return None

    def ssh_from_b(self, command):
        """`ssh a.vel COMMAND` as B's user with B's ~/.ssh/config (which B's daemon includes its hosts in)."""
        argv = self.b.home.user.wrap(["ssh", "-F", os.path.join(self.b.home.path, ".ssh", "config"), "-o",
                                      "BatchMode=yes", "a.vel", command])
        return subprocess.run(argv, capture_output=True, timeout=WAIT, cwd=self.b.home.path,
                              env={"PATH": "/usr/bin:/bin", "HOME": self.b.home.path, "LANG": "C.UTF-8"})

    def header(self):
        return self.page.do("header")

    def wait_header(self, texts, checked=None, ms=WAIT * 1000):
        try:
            return self.page.do("wait_header", texts=texts, checked=checked, ms=ms)
        except PageError as e:
            raise Stop("the header never read %s: %s (now %s)" % (" or ".join(texts), e, self.header())) from None

    def shot(self, directory, name):
        if not directory:
            return None
        os.makedirs(directory, exist_ok=True)
        return self.page.do("screenshot", path=os.path.join(directory, name))

    # ---- the steps ----

    def sign_in(self, shots=None):
        """The page's sign-in gate, then the person's browser approves the login: the application view."""
        self.page = Page(self.app.url)
        face = self.page.do("wait_face", faces=["prompt", "waiting"], ms=WAIT * 1000)
        self.say("the page shows the sign-in gate: %s, %s" % (face.get("face"), json.dumps(face.get("text", ""))))
        self.shot(shots, "gate.png")
        if face.get("face") == "prompt":
            # The person presses Sign in; the login waits in the browser, which approves it.
            self.page.do("click_selector", selector=".gate button")
            face = self.page.do("wait_face", faces=["waiting", "app"], ms=WAIT * 1000)
            self.say("Sign in pressed: %s" % json.dumps(face.get("text", "")))
        self.page.do("wait_face", faces=["app"], ms=WAIT * 1000)
        face = self.page.do("face")
        self.say("the page shows the application view: %s" % face.get("title"))
        check(face == {"face": "app", "title": "Machines"}, "the application view after sign-in: %s" % face)
        return face

    def code_agent(self):
        """A's daemon runs as the application's code agent: the stand-in manager started the unit's
        `Velmora vel`, which runs the `vel` of the selected connector payload."""
        got = velkit.poll(self.a_daemon, WAIT)
        check(got is not None, "A's daemon never started:\n" + self.a_log())
        pid, argv = got
        with open("/proc/%d/status" % pid) as f:
            ppid = int([x for x in f if x.startswith("PPid:")][0].split()[1])
        with open("/proc/%d/cmdline" % ppid, "rb") as f:
            parent = f.read().split(b"\0")[:-1]
        self.say("A's daemon: pid %d, %s" % (pid, b" ".join(argv[:2]).decode()))
        self.say("its parent: %s" % b" ".join(parent).decode())
        check(parent == [bundle_exe(self.bundle).encode(), b"vel"], "A's daemon's parent: %r" % parent)
        check(argv[1:2] == [b"daemon"] and argv[0].endswith(b"/vel"), "A's daemon: %r" % argv)
        return pid, argv, parent

    def switch_on(self, shots=None, name="machines-connected.png"):
        """The header switch turns remote access on: connecting texts, then "Connected"; A's daemon goes
        online and A's row on the Machines page reads online."""
        before = self.header()
        check(before["checked"] is False, "the switch is already on: %s" % before)
        self.page.do("toggle")
        got = self.wait_header(["Connected"], checked=True)
        self.say("the header went through %s" % " → ".join(json.dumps(t) for t in got["seen"]))
        check(not any(t.startswith("Disconnecting") for t in got["seen"]),
              "the header read Disconnecting while turning on: %s" % got["seen"])
        check(got["feedback"] == "", "the feedback line reads %r" % got["feedback"])
        st = velkit.poll(lambda: (lambda s: s if s and s.get("connected") else None)(self._a_status()), WAIT)
        check(st is not None, "A's daemon never connected:\n" + self.a_log())
        self.say("A's daemon.sock status: %s" % json.dumps(st))
        return got

    def connected_after_sign_in(self):
        """Completing sign-in turns remote access on: the header reads "Connected" with the switch on, and A's
        daemon is connected."""
        got = self.wait_header(["Connected"], checked=True)
        self.say("the header reads %s, the switch is on" % json.dumps(got["status"]))
        st = velkit.poll(lambda: (lambda s: s if s and s.get("connected") else None)(self._a_status()), WAIT)
        check(st is not None, "A's daemon never connected:\n" + self.a_log())
        self.say("A's daemon.sock status: %s" % json.dumps(st))
        return got

    def _a_status(self):
        try:
            return self.a.status()
        except (OSError, ValueError):
            return None

    def leases(self):
        """The cloud's leases once A is on the network: A reaches B as "b" and admits B; B reaches A as "a" and
        admits A under its rules; both list the person's two machines."""
        ka, kb = self.cloud.node_key("dev_a", WAIT), self.cloud.node_key("dev_b", WAIT)
        a_key, a_user = host_record(self.cloud, "dev_a", WAIT)
        b_key, b_user = host_record(self.cloud, "dev_b", WAIT)
        target = {"grant_id": "g1", "grant_revision": 1,
                  "policy": {"revision": 1, "mode": "full_access", "folders": []}, "rules": None}

        def src(device_id, key):
            return {"device_id": device_id, "node_key": key, "grant_revision": 1, "allow": [], "limit": "",
                    "home": ""}

        def host(device_id, key, host_key, user, alias):
            return {"device_id": device_id, "node_key": key, "key": host_key + " %s@cloud\n" % alias, "user": user,
                    "aliases": [alias]}

        b_target = dict(target, rules=self.b_rules)
        if self.b_record is not None:
            b_target["record"] = self.b_record
        common = {"epoch": 1, "account": profile(), "devices": self.devices(), "approval": None}
        a_lease = dict(common, revision="a1", target=target, sources=[src("dev_b", kb)],
                       hosts=[host("dev_b", kb, b_key, b_user, "b")])
        b_lease = dict(common, revision="b1", target=b_target, sources=[src("dev_a", ka)],
                       hosts=[host("dev_a", ka, a_key, a_user, "a")])
        self.cloud.control("dev_a", lease=a_lease, changed=True)
        self.cloud.control("dev_b", lease=b_lease, changed=True)
        wait_applied(self.cloud, "dev_b", "b1", self.b, WAIT)
        applied = velkit.poll(lambda: any(f.get("type") == "applied" and f.get("revision") == "a1"
                                          for f in self.cloud.call("/_test/frames/dev_a")), WAIT)
        check(applied, "A never applied its lease:\n" + self.a_log())
        self.host_keys = {"a": a_key, "b": b_key}
        self.b_user = b_user
        return a_lease, b_lease

    def machines(self, this_online):
        """A's Machines page: A's row (this computer) and B's, with the states they show."""
        want = "Online" if this_online else "Offline"
        self.page.do("click", role="button", name="Machines")
        try:
            self.page.do("wait_text", text="Machine B", ms=WAIT * 1000)
        except PageError as e:
            raise Stop("the Machines page: %s" % e) from None
        rows = {}

        def shown():
            rows.clear()
            for g in self.page.do("machines"):
                for r in g["rows"]:
                    rows[r["name"]] = r
            return rows.get("Machine A", {}).get("status") == want

        check(velkit.poll(shown, WAIT, 0.2), "A's row never read %s: %s" % (want, rows))
        for r in rows.values():
            self.say("%-12s %-22s %s" % (r["name"], r["state"], " · ".join(r["badges"] + r["actions"])))
        return rows

    def a_in_b_view(self, state):
        v = self.view(self.b, lambda v: self.device_state(v, "dev_a") == state)
        self.say("B's daemon view: Machine A is %s" % self.device_state(v, "dev_a"))
        return v

    def b_reaches_a(self):
        r = self.ssh_from_b("echo hello from $(pwd)")
        self.say("ssh a.vel from B: exit %d, %r" % (r.returncode, r.stdout.decode(errors="replace")))
        check(r.returncode == 0 and r.stdout.decode() == "hello from %s\n" % self.a.home.path,
              "ssh a.vel from B: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        return r

    def b_refused(self):
        r = self.ssh_from_b("echo hello from $(pwd)")
        text = r.stderr.decode(errors="replace").strip()
        self.say("ssh a.vel from B: exit %d, standard error %r" % (r.returncode, text))
        # The reason once, and nothing after it but OpenSSH's note that the connection closed.
        check(r.returncode == 255 and r.stdout == b"" and text.startswith(REFUSAL) and text.count(REFUSAL) == 1
              and all(line.startswith("Connection closed by ") for line in text.splitlines()[1:] if line.strip()),
              "ssh a.vel from B after off: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        return r

    def switch_off(self):
        self.page.do("toggle")
        got = self.wait_header(["Disconnected"], checked=False)
        self.say("the header went through %s" % " → ".join(json.dumps(t) for t in got["seen"]))
        return got

    def approve_push(self, shots=None, number="P3"):
        """A held `git push` on B through B's broker asks the person: the approval window opens in A's app,
        and choosing the number the cloud expects lets the push through."""
        self.broker = Broker(self.cloud, self.b, self.certs["dev_b"], self.git_root)
        session = self.broker.open("full_access", source="dev_a")
        rid = self.cloud.call("/_test/github/approval", {"repository": "o/r", "on": "push", "number": number,
                                                         "expires_in": 300, "machine": "Machine B",
                                                         "branch": "main",
                                                         "message": "Approve %s in Desktop to go on." % number})
        rid = rid["request"]
        r, work = self.broker.clone("https://github.com/o/r", session)
        check(r.returncode == 0, "clone on B: %r" % r.stderr)
        path = os.path.join(work, "from-b")
        with open(path, "w") as f:
            f.write("pushed from B\n")
        self.b.home.user.chown(path)
        for argv in (["git", "add", "from-b"], ["git", "commit", "-q", "-m", "from B"]):
            r = self.broker._run_in(argv, work, session, None, None, WAIT)
            check(r.returncode == 0, "%s: %r" % (argv, r.stderr))
        mine = self.broker._run_in(["git", "rev-parse", "HEAD"], work, session, None, None, WAIT).stdout.decode()
        out = {}

        def push():
            env = self.broker.env(session)
            cmd = "git push origin main"
            out["r"] = subprocess.run(self.b.home.user.wrap(["script", "-qefc", cmd, "/dev/null"]), cwd=work,
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT * 3)
        t = threading.Thread(target=push)
        t.start()
        try:
            m = self.app.proc.wait_for(r"^window github-approval (\S+)$", WAIT, "stdout")
        except TimeoutError:
            t.join(WAIT * 3)
            raise Stop("no approval window opened in A's app") from None
        self.approval_page = Page(m.group(1))
        title = "Let Machine B push to main?"
        try:
            self.approval_page.do("wait_text", text=title, ms=WAIT * 1000)
        except PageError as e:
            raise Stop("the approval window: %s" % e) from None
        self.say("the approval window: %s" % title)
        if shots:
            os.makedirs(shots, exist_ok=True)
            self.approval_page.do("screenshot", path=os.path.join(shots, "approval.png"))
        # The helper on B waits on the cloud before the choice matters.
        velkit.poll(lambda: [x for x in self.cloud.call("/_test/requests")
                             if x["path"].endswith("/code/github/wait") and rid in x["body"]], WAIT)
        self.approval_page.do("click", role="button", name=number)
        t.join(WAIT * 3)
        r = out.get("r")
        check(r is not None and r.returncode == 0, "the held push: %r" % (r and r.stdout))
        head = subprocess.run(["git", "--git-dir", os.path.join(self.git_root, "o", "r.git"), "rev-parse", "main"],
                              capture_output=True).stdout.decode()
        self.say("the push from B landed: o/r main is %s" % head.strip()[:12])
        check(head.strip() == mine.strip(), "o/r main is %s, not B's %s" % (head, mine))
        self.approval_page.close()
        self.approval_page = None
        return rid

    def pages(self, shots):
        """Permissions and each Settings section, as the person opens them."""
        out = []
        self.page.do("click", role="button", name="Permissions")
        self.page.do("wait_text", text="Full Access", ms=WAIT * 1000)
        out.append(self.shot(shots, "permissions.png"))
        self.page.do("click", role="button", name="Settings")
        about = "Velmora is up to date." if self.feed else "Updates"
        for section, heading in (("Account", "Account"), ("General", "Appearance"), ("About", about)):
            self.page.do("choose", role="radio", name=section)
            self.page.do("wait_text", text=heading, ms=WAIT * 1000)
            out.append(self.shot(shots, "settings-%s.png" % section.lower()))
        self.page.do("click", role="button", name="Machines")
        return [p for p in out if p]

    def sign_out_and_in(self):
        """Sign Out from the profile menu, then Sign in through the login step the person's browser plays;
        remote access comes back."""
        self.page.do("click_selector", selector="header details summary")
        self.page.do("click", role="button", name="Sign out")
        face = self.page.do("wait_face", faces=["signed-out", "prompt"], ms=WAIT * 1000)
        self.say("after Sign Out the page shows: %s, %s" % (face.get("face"), json.dumps(face.get("text", ""))))
        # The connector finishes the sign-out by itself within seconds (until then "Sign in" says so).
        check(velkit.poll(lambda: sign_out_settled(self.a.home), WAIT, 0.1),
              "the connector never finished the sign-out: %r" % record(self.a.home).get("sign_out"))
        self.page.do("click_selector", selector=".gate button")
        face = self.page.do("wait_face", faces=["waiting", "app"], ms=WAIT * 1000)
        self.say("Sign in pressed: %s" % json.dumps(face.get("text", "")))
        self.page.do("wait_face", faces=["app"], ms=WAIT * 1000)
        self.say("signed in again: the application view")
        return face

    def opened(self):
        try:
            with open(os.path.join(self.a.home.path, "opened.jsonl")) as f:
                return [json.loads(x) for x in f if x.endswith("\n")]
        except OSError:
            return []

    def connection_log(self):
        return connection_log(self.a.home)

    def close(self):
        for p in (self.approval_page, self.page):
            if p:
                p.close()
        if self.broker:
            self.broker.close()
        if self.browser:
            self.browser.close()
        if self.app:
            self.app.close()
        # The unit the stand-in manager started (the agent and its daemon share its session).
        try:
            with open(os.path.join(self.a.home.path, ".fake-systemctl", "state.json")) as f:
                pid = json.load(f).get("pid")
            if pid:
                os.killpg(pid, 9)
        except (OSError, ValueError, AttributeError):
            pass
        for m in (self.a, self.b):
            if m:
                m.close()
        self.cloud.close()
        if self.feed:
            self.feed.close()
        shutil.rmtree(self.scratch, ignore_errors=True)
