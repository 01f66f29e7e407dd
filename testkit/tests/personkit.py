"""What the person does across machines: git on Machine B asks, through B's GitHub broker, for their approval of a
push, which Machine A's application shows in its approval window and the person answers there; and signing the
application out and back in through the login step, the person's browser played here.

B's broker is the broker-session tool under B's device identity, on the same fake cloud as both daemons; the
cloud serves a bare repository o/r through git-http-backend, and git runs as B's user with the broker's session
variables and a terminal (script), so a held push waits for the person as it does in an SSH session."""

import json
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import tempfile

import velkit
from appkit import browser_completes_sign_in, login_waits_for_browser
from signinkit import NEW_SESSION, record, sign_out_settled

REPOSITORY = "o/r"
WINDOW = r"^window github-approval (\S+)$"
ANSWERS = ("Push approved", "Request denied", "Request expired", "That\u2019s not the number",
           "Team machines can\u2019t use your GitHub")


def sh(*argv, cwd=None):
    r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr))
    return r.stdout


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class HeldPush:
    """One `git push origin main` on B, waiting in its terminal for the person's approval of request `id`.
    `number` is what the terminal shows, `choices` the three the person is offered."""

    def __init__(self, github, rid, number, choices, work, proc):
        self.github = github
        self.id = rid
        self.number = number
        self.choices = choices
        self.work = work
        self.proc = proc
        self.output = None

    def wrong(self):
        """A choice that is not the number."""
        return next(c for c in self.choices if c != self.number)

    def finish(self, timeout=120):
        """Waits for the push to end; returns (exit status, everything its terminal showed)."""
        if self.output is None:
            try:
                out, _ = self.proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                out, _ = self.proc.communicate()
                raise
            self.output = out.decode("utf-8", "replace").replace("\r\n", "\n")
        return self.proc.returncode, self.output

    def landed(self):
        """Whether the cloud's repository now holds the pushed commit."""
        mine = self.github.git(["rev-parse", "HEAD"], self.work).stdout.decode().strip()
        return self.github.head() == mine

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class GitHubOnB:
    """B's GitHub: a bare repository o/r that `cloud` (a daemonkit.Cloud) serves, B's GitHub broker run as B's
    user under the device identity of `b` (a daemonkit.Machine), and a session of that broker for git there."""

    def __init__(self, cloud, b, source="dev_a"):
        self.cloud = cloud
        self.b = b
        self.user = b.home.user
        self.root = tempfile.mkdtemp(prefix="velgit-")
        self.proc = None
        self.pushes = []
        self.count = 0
        try:
            self._repository()
            cloud.call("/_test/github/root", {"root": self.root})
            # Anything git on B does not send through the broker goes to a dead proxy.
            b.home.write(".gitconfig", "[user]\n\tname = B\n\temail = b@example.com\n[http]\n\tproxy = "
                         "http://127.0.0.1:%d\n[init]\n\tdefaultBranch = main\n" % dead_port(), 0o644)
            self.state = b.home.mkdir("github-broker")
            argv = [velkit.binary("broker-session"), "--origin", cloud.url, "--device", b.device_id, "--seed",
                    b.conn.seed.hex(), "--state", self.state, "--client", velkit.binary("vel")]
            env = {"PATH": "/usr/bin:/bin", "HOME": b.home.path}
            if getattr(cloud, "cert", None):
                env["SSL_CERT_FILE"] = cloud.cert
            self.proc = subprocess.Popen(self.user.wrap(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, cwd="/", env=env)
            words = self._readline().split()
            if not words or words[0] != "broker":
                raise RuntimeError("broker-session: %r" % words)
            words = self._cmd("open full_access %s vis_%s" % (source, "0" * 32)).split(" ", 2)
            if words[0] != "session":
                raise RuntimeError("broker-session: %r" % words)
            self.session = json.loads(words[2])
        except BaseException:
            self.close()
            raise

    def _repository(self):
        bare = os.path.join(self.root, "o", "r.git")
        os.makedirs(os.path.dirname(bare))
        sh("git", "init", "-q", "--bare", "-b", "main", bare)
        seed = tempfile.mkdtemp(prefix="velseed-")
        sh("git", "init", "-q", "-b", "main", seed)
        with open(os.path.join(seed, "README"), "w") as f:
            f.write("o/r\n")
        sh("git", "-C", seed, "add", "README")
        sh("git", "-C", seed, "-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit", "-q", "-m",
           "first")
        sh("git", "-C", seed, "push", "-q", bare, "main")
        shutil.rmtree(seed)
        self.bare = bare

    def _readline(self, timeout=60):
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            raise TimeoutError("broker-session gave no answer")
        return self.proc.stdout.readline().rstrip("\n")

    def _cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._readline()

    def env(self):
        e = velkit.base_env(self.b.home, {"GIT_TERMINAL_PROMPT": "0"})
        e.update(self.session)
        return e

    def git(self, args, cwd, timeout=120):
        return subprocess.run(self.user.wrap(["git"] + list(args)), cwd=cwd, env=self.env(), capture_output=True,
                              timeout=timeout)

    def head(self):
        return sh("git", "--git-dir", self.bare, "rev-parse", "main").strip()

    def waits(self, rid):
        """The broker's waits for request `rid` that reached the cloud."""
        return [x for x in self.cloud.call("/_test/requests")
                if x["path"].endswith("/code/github/wait") and json.loads(x["body"] or "{}").get("request") == rid]

    def held_push(self, machine="Machine B", number=None, expires_in=300, timeout=120):
        """A push from B that the cloud holds for the person: a fresh clone on B, one commit, and `git push` in
        a terminal, which B's broker holds until the person answers. Returns once the broker waits on the
        cloud for the answer (the HeldPush)."""
        self.count += 1
        number = number or "P%d" % (self.count % 10)
        made = self.cloud.call("/_test/github/approval", {
            "repository": REPOSITORY, "on": "push", "number": number, "expires_in": expires_in,
            "machine": machine, "branch": "main", "message": "Approve %s in Velmora to go on." % number})
        work = os.path.join(self.b.home.path, "work%d" % self.count)
        r = self.git(["clone", "-q", "https://github.com/" + REPOSITORY, work], self.b.home.path)
        if r.returncode != 0:
            raise RuntimeError("clone on B: %s" % r.stderr.decode())
        name = "change%d" % self.count
        with open(os.path.join(work, name), "w") as f:
            f.write(name + "\n")
        self.user.chown(os.path.join(work, name))
        for args in (["add", name], ["commit", "-q", "-m", name]):
            r = self.git(args, work)
            if r.returncode != 0:
                raise RuntimeError("git %s on B: %s" % (args[0], r.stderr.decode()))
        cmd = " ".join(shlex.quote(a) for a in ["git", "push", "origin", "main"])
        proc = subprocess.Popen(self.user.wrap(["script", "-qefc", cmd, "/dev/null"]), cwd=work, env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        push = HeldPush(self, made["request"], number, made["choices"], work, proc)
        self.pushes.append(push)
        if not velkit.poll(lambda: self.waits(push.id) or proc.poll() is not None, timeout, 0.2) or \
                proc.poll() is not None:
            code, out = push.finish(30)
            raise RuntimeError("the push on B was not held (exit %s):\n%s" % (code, out))
        return push

    def close(self):
        for p in self.pushes:
            p.close()
        if self.proc:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


# ---- A's application: the approval window ----

def approval_windows(app):
    """The addresses of the approval windows the application has opened so far, oldest first (`app`: an
    appkit.Velmora or any object with the application's velkit.Process as `proc`)."""
    return re.findall(WINDOW, app.proc.stdout(), re.M)


def wait_approval_window(app, seen=0, timeout=120):
    """Waits until the application opens an approval window after the `seen` first ones; returns its address."""
    if not velkit.poll(lambda: len(approval_windows(app)) > seen or not app.proc.alive(), timeout, 0.1) or \
            len(approval_windows(app)) <= seen:
        raise TimeoutError("no approval window opened; the application's standard error:\n" + app.proc.stderr())
    return approval_windows(app)[-1]


def approval_window_open(app):
    """Whether the application has an approval window now (`app`: an appkit.Velmora)."""
    return any(w.get("label") == "github-approval" for w in app.ctl(op="windows"))


def wait_approval_window_closed(app, timeout=60):
    """Waits until the approval window has closed (after an answer it closes itself within seconds)."""
    if not velkit.poll(lambda: not approval_window_open(app), timeout, 0.2):
        raise TimeoutError("the approval window stays open")


def approval_request(page, timeout_ms=60000):
    """The request the approval window's page shows: its title, its facts and its three choices."""
    page.do("wait_text", text="Choose the number your terminal or AI shows", ms=timeout_ms)
    facts = page.do("text", selector="main.request dl.facts")
    return {"title": page.do("text", selector="main.request h1"),
            "facts": [x for x in facts.split("\n") if x.strip()],
            "choices": [page.do("text", selector="main.request .choices button:nth-child(%d)" % (i + 1))
                        for i in range(page.do("count", selector="main.request .choices button"))]}


def answer_approval(page, choice, timeout=60):
    """Presses `choice` in the approval window's page; returns the answer it shows: {"title", "line"}."""
    page.do("click", role="button", name=choice)
    return shown_answer(page, timeout)


def shown_answer(page, timeout=60):
    """Waits until the approval window's page shows an answer; returns {"title", "line"}."""
    if not velkit.poll(lambda: page.do("count", selector="main.answer h1") > 0, timeout, 0.1):
        raise TimeoutError("the approval window shows no answer")
    return {"title": page.do("text", selector="main.answer h1"),
            "line": page.do("text", selector="main.answer > p:first-of-type")}


# ---- signing out and back in ----

def sign_out(page, timeout_ms=60000):
    """Settings › Account › Sign Out, as the person does it; returns the gate's face once it shows the signed-out
    card (its button reads "Sign in" once the connector's sign-out has gone out)."""
    page.do("click", role="button", name="Settings")
    page.do("choose", role="radio", name="Account")
    page.do("click", role="button", name="Sign Out")
    return page.do("wait_face", faces=["signed-out"], ms=timeout_ms)


def opened_logins(home):
    """The login addresses the application opened in the person's browser (the recording opener's log)."""
    path = os.path.join(home.path, "opened.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [a for line in f if line.strip() for a in json.loads(line) if "/login?" in a]


def sign_in_again(page, home, device_id, name="This machine", session=NEW_SESSION, timeout=120):
    """After a sign-out: the person presses "Sign in"; the connector starts a login whose session waits for the
    browser, the application opens its page in the browser, and the person's browser completes it (played here:
    the account is active under the new session and this device verified). Returns the gate's face once the
    application view is back. `home`: A's home, whose connector is the fake's."""
    opened = len(opened_logins(home))
    # The connector finishes the sign-out by itself within seconds (until then "Sign in" says so).
    if not velkit.poll(lambda: sign_out_settled(home), timeout, 0.1):
        raise TimeoutError("the connector never finished the sign-out: %r" % record(home).get("sign_out"))
    login_waits_for_browser(home, device_id, name, session)
    page.do("wait_face", faces=["signed-out"], ms=timeout * 1000)
    page.do("click", role="button", name="Sign in")
    if not velkit.poll(lambda: len(opened_logins(home)) > opened, timeout, 0.1):
        raise TimeoutError("the application opened no login page; the page reads: %r" % page.do("face"))
    url = opened_logins(home)[-1]
    if not url.endswith("%3Fid%3D" + session):
        raise RuntimeError("the login page is not the new session's: " + url)
    # The person's browser: the login is approved, the account active under the new session.
    browser_completes_sign_in(home, device_id, name, session=session)
    return page.do("wait_face", faces=["app"], ms=timeout * 1000)
