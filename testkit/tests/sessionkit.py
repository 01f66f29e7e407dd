"""The person's desktop session, for the demo left running for them (`make app`).

Machine A's application runs as A's user with the recording opener first on its PATH (appkit.OPENER): every
address and file it opens is written to A's opened.jsonl, where the demo reads the sign-in pages it plays the
browser for. Where the person has a desktop session (DISPLAY or WAYLAND_DISPLAY set), `PersonsOpener` hands
what the application opens on to the person's own opener, run as the person: local files and folders, and
links, but the cloud's console addresses (the console sign-in pages among them), for which there is no
console here. `app_env` gives A's application what it needs to reach the session's clipboard."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import urllib.parse

import velkit

SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY")


def session(env=None):
    """Whether `env` (this process's environment by default) names a desktop session."""
    env = os.environ if env is None else env
    return any(env.get(v) for v in SESSION_VARIABLES)


def console_origins(build=None):
    """The console origins the build was made with (its CMake settings)."""
    out = []
    try:
        with open(os.path.join(build or velkit.build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                for key in ("VELMORA_PRODUCTION_CONSOLE", "VELMORA_STAGING_CONSOLE"):
                    if line.startswith(key + ":"):
                        out.append(line.split("=", 1)[1].strip().rstrip("/"))
    except OSError:
        pass
    return out


def origin(address):
    u = urllib.parse.urlsplit(address)
    return "%s://%s" % (u.scheme.lower(), u.netloc.lower())


def opens_for_person(target, consoles):
    """Whether the person's opener opens `target`: a local file or folder (an absolute path), or a web
    address on another origin than the consoles'. Anything else stays recorded only."""
    if target.startswith("/"):
        return True
    u = urllib.parse.urlsplit(target)
    if u.scheme.lower() not in ("http", "https") or not u.netloc:
        return False
    return origin(target) not in {origin(c) for c in consoles}


class PersonsOpener:
    """Follows A's recording opener's log and opens, as the person, what `opens_for_person` admits, with
    `opener` (a program taking one target). `say` prints a line for each target: opened or recorded."""

    def __init__(self, home, opener="xdg-open", consoles=None, say=lambda text: None):
        self.log = velkit.LogTail(os.path.join(home.path, "opened.jsonl"))
        self.opener = opener
        self.consoles = console_origins() if consoles is None else consoles
        self.say = say
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def open(self, target):
        """Opens `target` in the person's desktop; False when the opener could not be started."""
        try:
            subprocess.Popen([self.opener, target], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError:
            return False
        return True

    def _new_targets(self):
        return [t for line in self.log.new_lines() if line.strip() for t in json.loads(line)]

    def _run(self):
        while not self.stop.wait(0.2):
            for target in self._new_targets():
                if opens_for_person(target, self.consoles):
                    opened = self.open(target)
                    self.say("opened in your desktop: %s" % target if opened else "could not open: %s" % target)
                else:
                    self.say("recorded, not opened (the cloud's console is not here): %s" % target)

    def close(self):
        self.stop.set()
        self.thread.join()


class SessionAccess:
    """What A's application, run as `user`, needs to reach the person's desktop session: the session's
    variables, and on X a copy of the display's access cookie that `user` may read (`env`). `close` removes
    the copy."""

    def __init__(self, user, env=None):
        env = dict(os.environ if env is None else env)
        self.folder = None
        self.env = {}
        if not session(env):
            return
        same = user.uid == os.getuid()
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            if env.get(k) and (same or k == "DISPLAY"):
                self.env[k] = env[k]
        if same or not env.get("DISPLAY") or not shutil.which("xauth"):
            return
        # Another account: X's cookie for this display, in a file of that account's own.
        self.folder = tempfile.mkdtemp(prefix="vxauth-")
        os.chmod(self.folder, 0o700)
        user.chown(self.folder)
        cookie = os.path.join(self.folder, "Xauthority")
        extract = subprocess.run(["xauth", "extract", "-", env["DISPLAY"]], capture_output=True, env=env)
        if extract.returncode == 0 and extract.stdout:
            subprocess.run(["xauth", "-f", cookie, "merge", "-"], input=extract.stdout, capture_output=True)
        if os.path.exists(cookie):
            os.chmod(cookie, 0o600)
            user.chown(cookie)
            self.env["XAUTHORITY"] = cookie

    def close(self):
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
