"""Binaries, the unprivileged user, temporary homes and processes with captured output."""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# The date and time the daemon log puts in front of every line ("2006/01/02 15:04:05 ").
LOG_STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

USAGE = (
    b"usage: vel daemon -core-python PATH [-core-state DIR] [-core-config FILE]\n"
    b"       vel proxy [-state DIR] HOST\n"
    b"       vel git-credential get|store|erase\n"
    b"       vel github pr create|view|list ... | ci [REF]\n"
)

STATE_DIR = ".local/state/velmora-vel"


def build_dir():
    d = os.environ.get("VEL_BUILD")
    if not d:
        raise RuntimeError("VEL_BUILD is not set: run the tests through ctest, or set it to the build directory")
    return os.path.abspath(d)


def source_dir():
    d = os.environ.get("VEL_SOURCE")
    if d:
        return os.path.abspath(d)
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


_binaries = {}


def binary(name):
    """The path of the built program `name` (vel, a test tool ...) under $VEL_BUILD."""
    if name in _binaries:
        return _binaries[name]
    root = build_dir()
    for rel in ("cmd/vel", "daemon/tools", "daemon", "connector", "desktop", "platform/mesh", "lib/ssh", "bench", "."):
        p = os.path.join(root, rel, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            _binaries[name] = p
            return p
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != "CMakeFiles" and not d.startswith(".")]
        if name in filenames:
            p = os.path.join(dirpath, name)
            if os.access(p, os.X_OK):
                _binaries[name] = p
                return p
    raise FileNotFoundError(f"{name} is not built under {root}")


class User:
    """The user processes run as. As root, commands are wrapped in setpriv to drop to uid/gid."""

    def __init__(self, uid, gid, name):
        self.uid, self.gid, self.name = uid, gid, name

    @classmethod
    def me(cls):
        """The user running the tests (no switching): for fakes and tools that need no drop."""
        import pwd

        return cls(os.getuid(), os.getgid(), pwd.getpwuid(os.getuid()).pw_name)

    def wrap(self, argv):
        if os.geteuid() == 0 and self.uid != 0:
            return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"] + list(argv)
        return list(argv)

    def chown(self, path):
        if os.geteuid() == 0:
            os.lchown(path, self.uid, self.gid)

    @contextlib.contextmanager
    def sockets(self):
        """Within it, the sockets this thread creates belong to the user, as if the user's own program had made
        them: the kernel gives a new socket the creating thread's file-system uid as its owner (which
        sock_diag and /proc/net/tcp report). As root only; otherwise sockets stay the runner's own."""
        if os.geteuid() != 0 or self.uid == 0:
            yield
            return
        libc = ctypes.CDLL(None, use_errno=True)
        old = libc.setfsuid(self.uid)  # this thread only
        try:
            yield
        finally:
            libc.setfsuid(old)

    def connect(self, address, timeout=30):
        """A TCP connection to `address` (host, port) whose socket belongs to the user."""
        host, port = address
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with self.sockets():
            s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.connect((host, port))
        except BaseException:
            s.close()
            raise
        return s


def test_user():
    """`nobody` when running as root, otherwise the current user."""
    if os.geteuid() == 0:
        return User(65534, 65534, "nobody")
    return User.me()


class Home:
    """A short temporary home directory under /tmp owned by the test user (mode 0700)."""

    def __init__(self, user=None):
        self.user = user or test_user()
        self.path = tempfile.mkdtemp(prefix="vh-", dir="/tmp")
        os.chmod(self.path, 0o700)
        self.user.chown(self.path)

    @property
    def state_dir(self):
        return os.path.join(self.path, STATE_DIR)

    def mkdir(self, rel, mode=0o700):
        """Makes `rel` (and missing parents, 0700) inside the home, owned by the user, with `mode`."""
        p = self.path
        parts = rel.strip("/").split("/")
        for i, part in enumerate(parts):
            p = os.path.join(p, part)
            if not os.path.lexists(p):
                os.mkdir(p)
                os.chmod(p, mode if i == len(parts) - 1 else 0o700)
                self.user.chown(p)
        os.chmod(p, mode)
        return p

    def place_binary(self, name):
        """This build's executable `name` placed at `bin-<name>/<name>` in the home (a hard link, or a copy
        where the build lies on another file system), for a check that wants a program no other account can
        rewrite, wherever the build folder is."""
        folder = self.mkdir("bin-" + name, 0o755)
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            try:
                os.link(binary(name), path)
            except OSError:
                shutil.copy2(binary(name), path)
                self.user.chown(path)
        return path

    def write(self, rel, data, mode=0o600):
        """Writes a file inside the home, owned by the user, with `mode`."""
        p = os.path.join(self.path, rel)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        self.user.chown(p)
        return p

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def base_env(home=None, extra=None, unset=()):
    """A small, predictable environment: PATH, LANG=C.UTF-8, HOME (when given) and `extra`."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if home is not None:
        env["HOME"] = home.path if isinstance(home, Home) else home
    if extra:
        env.update(extra)
    for k in unset:
        env.pop(k, None)
    return env


def poll(fn, timeout, every=0.1):
    """Calls `fn` every `every` seconds until it returns a true value or `timeout` seconds have passed; returns
    its last value (None when it was never called)."""
    end = time.monotonic() + timeout
    value = None
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(every)
    return value


def run(argv, home=None, env=None, input=None, timeout=60, user=None, as_user=True):
    """Runs a command to its end as the test user; returns subprocess.CompletedProcess with bytes output."""
    user = user or (home.user if isinstance(home, Home) else test_user())
    cmd = user.wrap(argv) if as_user else list(argv)
    return subprocess.run(
        cmd,
        input=input,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env if env is not None else base_env(home),
        timeout=timeout,
        cwd="/",
    )


class Process:
    """A running program whose standard output and error are collected by background threads."""

    def __init__(self, argv, env, user=None, stdin=subprocess.DEVNULL, stderr="pipe", stdout="pipe"):
        self.user = user or test_user()
        self._cv = threading.Condition()
        self._out = {"stdout": b"", "stderr": b""}
        self._closed = {"stdout": stdout != "pipe", "stderr": stderr != "pipe"}
        self.stderr_piped = stderr == "pipe"
        self.started = time.monotonic()
        self.popen = subprocess.Popen(
            self.user.wrap(argv),
            stdin=stdin,
            stdout=subprocess.PIPE if stdout == "pipe" else subprocess.DEVNULL,
            stderr=subprocess.PIPE if stderr == "pipe" else subprocess.DEVNULL,
            env=env,
            cwd="/",
            start_new_session=True,
        )
        self.pid = self.popen.pid
        self._threads = []
        for name in ("stdout", "stderr"):
            stream = getattr(self.popen, name)
            if stream is not None:
                t = threading.Thread(target=self._pump, args=(name, stream), daemon=True)
                t.start()
                self._threads.append(t)

    def _pump(self, name, stream):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not chunk:
                break
            with self._cv:
                self._out[name] += chunk
                self._cv.notify_all()
        with self._cv:
            self._closed[name] = True
            self._cv.notify_all()

    def stderr(self):
        with self._cv:
            return self._out["stderr"].decode("utf-8", "replace")

    def stdout(self):
        with self._cv:
            return self._out["stdout"].decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=20, stream="stderr"):
        """Waits until `pattern` (a regular expression) matches the collected output; returns the match."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                m = rx.search(self._out[stream].decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self._closed[stream] and self.popen.poll() is not None):
                    text = self._out[stream].decode("utf-8", "replace")
                    raise TimeoutError(f"no match for {pattern!r} in {stream} of pid {self.pid}:\n{text}")
                self._cv.wait(min(left, 0.2))

    def alive(self):
        return self.popen.poll() is None

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self, timeout=20):
        """Waits for the exit; returns the status (negative for a signal). Output is then complete."""
        rc = self.popen.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=timeout)
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends `sig` and waits for the exit status."""
        self.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.alive():
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


class Daemon(Process):
    """`vel daemon` for a Home, run as the home's user."""

    @classmethod
    def start(cls, home, core_python="/usr/bin/python3", args=(), env=None, stderr="pipe", extra_env=None,
              program=None):
        """Starts `vel daemon`, or the test program `program` that takes the same flags."""
        head = [binary("vel"), "daemon"] if program is None else [binary(program)]
        argv = head + ["-core-python", core_python] + list(args)
        d = cls(argv, env if env is not None else base_env(home, extra_env), user=home.user, stderr=stderr)
        d.home = home
        return d

    @property
    def state_dir(self):
        return self.home.state_dir

    def log_text(self):
        """The daemon's log: its standard error, or daemon.log (and daemon.log.1) when stderr was discarded."""
        if self.stderr_piped:
            return self.stderr()
        parts = []
        for name in ("daemon.log.1", "daemon.log"):
            try:
                with open(os.path.join(self.state_dir, name), "rb") as f:
                    parts.append(f.read().decode("utf-8", "replace"))
            except OSError:
                pass
        return "".join(parts)

    def wait_for_log(self, pattern, timeout=20):
        """Waits for a log line whose message (after the date and time) matches `pattern`; returns the match."""
        full = r"^" + LOG_STAMP + r"(?:" + pattern + r")$"
        if self.stderr_piped:
            return self.wait_for(full, timeout)
        rx = re.compile(full, re.M)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.log_text())
            if m:
                return m
            if time.monotonic() > deadline or not self.alive():
                raise TimeoutError(f"no log line {pattern!r}:\n{self.log_text()}")
            time.sleep(0.05)

    def wait_locked(self, timeout=20):
        """Waits until the daemon holds its state directory: daemon.lock holds its process id."""
        path = os.path.join(self.state_dir, "daemon.lock")
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(path) as f:
                    if f.read() == str(self.pid):
                        return
            except OSError:
                pass
            if not self.alive():
                raise RuntimeError(f"daemon {self.pid} exited ({self.popen.returncode}):\n{self.log_text()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"daemon {self.pid} did not take its lock:\n{self.log_text()}")
            time.sleep(0.02)
