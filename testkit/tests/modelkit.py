"""Fake model servers (testkit/fakes/models.py) as discovery sees real ones: each runs as the home's user from
a copy of Debian's python3 inside the home, named as the program discovery should see (`ollama` for the
Ollama path), because discovery skips programs under /usr/ and sees only its own user's processes.

    srv = modelkit.ModelServer(home, "ollama", "--mode", "ollama", "--models", path)
    srv.port, srv.pid, srv.url, srv.requests()
    srv.close()
"""

import json
import os
import random
import socket
import shutil
import sys

import velkit

PYTHON = os.path.realpath("/usr/bin/python3")


def free_port():
    """A port below the ephemeral range that nothing listens on now (the server may still lose a race for
    it; ModelServer then tries another)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first = int(f.read().split()[0])
    for _ in range(100):
        port = random.randrange(20000, min(first, 32768))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def interpreter(home, name):
    """A copy of Debian's python3 at <home>/bin/<name> (made once per name), owned by the home's user."""
    d = home.mkdir("bin", 0o755)
    path = os.path.join(d, name)
    if not os.path.exists(path):
        shutil.copy(PYTHON, path)
        os.chmod(path, 0o755)
        home.user.chown(path)
    script = os.path.join(d, "models.py")
    if not os.path.exists(script):
        shutil.copy(os.path.join(velkit.fake.FAKES, "models.py"), script)
        os.chmod(script, 0o644)
        home.user.chown(script)
    return path, script


class ModelServer:
    """One fake model server, run as `home`'s user by a python3 copy named `name`. `args` are models.py's
    flags; the server logs its requests to a file of its own (see `requests`)."""

    def __init__(self, home, name, *args, timeout=20):
        self.home = home
        self.name = name
        exe, script = interpreter(home, name)
        self.exe = exe
        self.log = os.path.join(home.mkdir("modellogs", 0o755), "%s-%d.jsonl" % (name, id(self)))
        with open(self.log, "w"):
            pass
        os.chmod(self.log, 0o666)
        home.user.chown(self.log)
        # Discovery skips ports of the ephemeral range, where a port the system picks would lie: unless the
        # flags name one, the server gets a free port below that range.
        fixed = "--port" in args
        for attempt in range(30):
            port_args = [] if fixed else ["--port", str(free_port())]
            argv = [exe, "-I", "-B", script, "--log", self.log, *port_args, *args]
            self.proc = velkit.Process(argv, velkit.base_env(home), user=home.user)
            try:
                m = self.proc.wait_for(r"^(http://\S+)$", timeout=timeout, stream="stdout")
                break
            except TimeoutError:
                self.proc.kill()
                if fixed or attempt == 29:
                    raise
        self.url = m.group(1)
        self.port = int(self.url.rsplit(":", 1)[1])
        self.pid = self.proc.pid

    def requests(self, path=None):
        """The requests logged so far (dicts), only those for `path` when given."""
        with open(self.log) as f:
            out = [json.loads(line) for line in f if line.strip()]
        return [r for r in out if path is None or r["path"] == path]

    def close(self):
        self.proc.kill()


if __name__ == "__main__":
    print(__doc__, file=sys.stderr)
