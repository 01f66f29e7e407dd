# ctest: HEAVY (the demo's application, headless Chromium and two daemons at once)
"""`make app` as a person uses it: the demo left running, signed in and connected, and the page opened at the
address it prints. The person turns the switch off and on, signs out and back in twice (the demo plays their
browser for each sign-in the page starts), and Ctrl-C ends the application, both daemons and the fake cloud."""

import os
import queue
import re
import signal
import subprocess
import threading

import velkit
from appkit import Page
from signinkit import sign_out_settled

WAIT = 120


class Demo:
    """scripts/run.sh BUILD --app in a session of its own, its output read line by line."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(velkit.source_dir(), "scripts", "run.sh"), velkit.build_dir(),
                                      "--app"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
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


def test_make_app_as_a_person_uses_it():
    demo = Demo()
    page = None
    try:
        home = demo.wait_line(r"A: HOME=(\S+),").group(1)
        url = demo.wait_line(r"^\s+(http://127\.0\.0\.1:\d+/index\.html#\S+)$").group(1)
        page = Page(url)
        page.do("wait_face", faces=["app"], ms=WAIT * 1000)
        got = page.do("wait_header", texts=["Connected"], checked=True, ms=WAIT * 1000)
        assert got["enabled"] is True, got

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
