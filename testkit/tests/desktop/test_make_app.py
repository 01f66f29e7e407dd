# ctest: HEAVY (the demo's application, headless Chromium and two daemons at once)
"""`make app` as a person uses it: the demo left running, signed in and connected, and the page opened at the
address it prints. The person has a desktop session: the address opens in their browser, and so do the files
and links the application opens, but the cloud's console addresses, which stay recorded (the person's opener
is a recording one here, as CI has no desktop). The person turns the switch off and on, signs out and back in
twice (the demo plays their browser for each sign-in the page starts), and Ctrl-C ends the application, both
daemons and the fake cloud."""

import json
import os
import queue
import re
import signal
import shutil
import subprocess
import tempfile
import threading

import velkit
from appkit import OPENER, Page
from sessionkit import console_origins, opens_for_person, origin, session
from signinkit import sign_out_settled

WAIT = 120


class Demo:
    """scripts/run.sh BUILD --app ARGS... in a session of its own with `env` added to this environment, its
    output read line by line."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([os.path.join(velkit.source_dir(), "scripts", "run.sh"), velkit.build_dir(),
                                      "--app", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True, env=dict(os.environ, **(env or {})))
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, pattern, timeout=WAIT):
        """The first match of `pattern` in a line of the output from here on."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("the demo never printed %r:\n%s" % (pattern, "\n".join(self.seen))) from None
            if line is None:
                raise AssertionError("the demo ended before %r:\n%s" % (pattern, "\n".join(self.seen)))
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def interrupt(self):
        """Ctrl-C at the terminal: SIGINT to the whole foreground process group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.wait(WAIT)

    def end(self):
        """After a failed step: the demo ends what it started on SIGINT (its machines' processes run as their
        users, out of its process group); SIGKILL only when it does not."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Home:
    """Just the path of A's home, as the demo prints it (for the application's records)."""

    def __init__(self, path):
        self.path = path


def left_running(home):
    """Processes whose command line names A's home (the application, its agent's daemon, their relays)."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if home.encode() in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


def recorded(path):
    """The targets a recording opener logged at `path`, one JSON array a line."""
    try:
        with open(path) as f:
            return [t for line in f if line.endswith("\n") for t in json.loads(line)]
    except FileNotFoundError:
        return []


def test_what_opens_in_the_persons_desktop():
    consoles = ["https://console.example", "https://console.staging.example"]
    cases = [
        ("/tmp/vh-x/Applications/Velmora.app/Contents/Resources/Acknowledgements.txt", True),
        ("/tmp/vh-x/.local/state/co.velmora.desktop.preview/logs", True),
        ("https://maker.example/privacy", True),
        ("http://127.0.0.1:4711/index.html#token=t", True),
        ("https://console.example/machines/dev_a", False),
        ("HTTPS://Console.Example/login?return_to=%2Fnative-login", False),
        ("https://console.staging.example/plugins/github", False),
        ("mailto:someone@example.com", False),
        ("relative/path", False),
    ]
    for target, opens in cases:
        assert opens_for_person(target, consoles) is opens, target
    assert [session(e) for e in ({}, {"DISPLAY": ":0"}, {"WAYLAND_DISPLAY": "wayland-0"}, {"DISPLAY": ""})] == [
        False, True, True, False]


def test_make_app_as_a_person_uses_it():
    person = tempfile.mkdtemp(prefix="vperson-")
    opener = os.path.join(person, "xdg-open")
    with open(opener, "w") as f:
        f.write(OPENER.replace("$HOME/opened.jsonl", os.path.join(person, "opened.jsonl")))
    os.chmod(opener, 0o755)
    persons = os.path.join(person, "opened.jsonl")
    demo = Demo("--opener=" + opener, env={"DISPLAY": ":97", "WAYLAND_DISPLAY": ""})
    page = None
    try:
        home = demo.wait_line(r"A: HOME=(\S+),").group(1)
        url = demo.wait_line(r"^\s+(http://127\.0\.0\.1:\d+/index\.html#\S+)$").group(1)
        # The window's address opens in the person's browser.
        assert velkit.poll(lambda: url in recorded(persons), WAIT), recorded(persons)
        page = Page(url)
        page.do("wait_face", faces=["app"], ms=WAIT * 1000)
        got = page.do("wait_header", texts=["Connected"], checked=True, ms=WAIT * 1000)
        assert got["enabled"] is True, got

        # Files and links open in the person's desktop; the console stays recorded in A's opener's log.
        page.do("click", role="button", name="Settings")
        page.do("choose", role="radio", name="About")
        # The demo's own signed feed offers the running release: About reads as for a person up to date.
        page.do("wait_text", text="Velmora is up to date.", ms=WAIT * 1000)
        page.do("wait_text", text="Checked just now", ms=WAIT * 1000)
        page.do("click", role="button", name="Acknowledgements")
        page.do("click", role="button", name="Privacy Policy")
        page.do("choose", role="radio", name="Account")
        page.do("click", role="button", name="Open Console")
        consoles = {origin(c) for c in console_origins()}
        a_log = os.path.join(home, "opened.jsonl")
        assert velkit.poll(lambda: any(origin(t) in consoles and "/machines" in t for t in recorded(a_log)), WAIT), \
            recorded(a_log)
        assert velkit.poll(lambda: len(recorded(persons)) >= 3, WAIT), recorded(persons)
        got = recorded(persons)
        assert len(got) == 3 and got[0] == url, got
        # The two open as their commands finish, in either order.
        files = [t for t in got[1:] if t.startswith("/")]
        links = [t for t in got[1:] if not t.startswith("/")]
        assert files == [os.path.join(home, "Applications", "Velmora.app", "Contents", "Resources",
                                      "Acknowledgements.txt")], got
        assert len(links) == 1 and links[0].endswith("/privacy") and origin(links[0]) not in consoles, got
        page.do("click", role="button", name="Machines")

        # The switch: off, then on again.
        page.do("toggle")
        page.do("wait_header", texts=["Disconnected"], checked=False, ms=WAIT * 1000)
        page.do("toggle")
        page.do("wait_header", texts=["Connected"], checked=True, ms=WAIT * 1000)

        # Sign Out and back, twice: each Sign in is approved by the person's browser the demo plays.
        for _ in range(2):
            page.do("click_selector", selector="header details summary")
            page.do("click", role="button", name="Sign out")
            page.do("wait_face", faces=["signed-out"], ms=WAIT * 1000)
            assert velkit.poll(lambda: sign_out_settled(Home(home)), WAIT, 0.1), \
                "the connector never finished the sign-out"
            page.do("click_selector", selector=".gate button")
            demo.wait_line(r"the person's browser approved the sign-in")
            page.do("wait_face", faces=["app"], ms=WAIT * 1000)
            got = page.do("wait_header", texts=["Connected"], checked=True, ms=WAIT * 1000)
            assert got["feedback"] == "", got
        page.close()
        page = None

        demo.interrupt()
        assert demo.proc.returncode == 0, "\n".join(demo.seen)
        demo.wait_line(r"^app: stopped$")
        assert velkit.poll(lambda: not left_running(home), 60), \
            "still running after Ctrl-C: %r" % left_running(home)
    finally:
        if page:
            page.close()
        demo.end()
        shutil.rmtree(person, ignore_errors=True)
