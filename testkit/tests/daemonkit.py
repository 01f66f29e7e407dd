"""Helpers for the end-to-end daemon tests: the fake cloud (with the mesh coordinator) in a subprocess, a
signed-in device for a home, the fake core, and requests on daemon.sock."""

import contextlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

import velkit

sys.path.insert(0, velkit.fake.FAKES)
import connector  # noqa: E402


class Cloud(velkit.Fake):
    """testkit/fakes/cloud.py in its own process, over http, or over https with a certificate of its own
    (`cert`) that its calls trust."""

    def __init__(self, tls=False, stderr=subprocess.DEVNULL, extra=()):
        self.dir = tempfile.mkdtemp(prefix="velcloud-") if tls else None
        super().__init__("cloud.py", "--exit-with-stdin", *(["--tls", self.dir] if tls else []), *extra,
                         stderr=stderr)
        self.origin = self.url
        self.cert = os.path.join(self.dir, "cloud.pem") if tls else None
        self.context = ssl.create_default_context(cafile=self.cert) if tls else None

    def device(self, conn):
        self.call("/_test/device", {"device_id": conn.device_id, "public_key": conn.public_key.hex()})

    def control(self, device_id, reconnect=False, changed=False, **kw):
        """Sets the device's controls (the lease it is answered with, ...); with `reconnect` its control
        connection is closed in the same step, and the daemon dials again (after its 5 s pause) and gets the new
        lease; with `changed` the connection is told so, and the daemon renews on it and gets the new lease."""
        query = "?reconnect=1" if reconnect else "?changed=1" if changed else ""
        self.call("/_test/control/" + device_id + query, kw)

    def node_key(self, device_id, timeout=30):
        v = velkit.poll(lambda: self.call("/mesh/_test/bindings")["bindings"].get(device_id), timeout, 0.2)
        if not v:
            raise TimeoutError("device %s never bound a node" % device_id)
        return v if isinstance(v, str) else v.get("node_key")

    def close(self):
        super().close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def lease(sources=(), hosts=(), policy_revision=1, grant_revision=1):
    return {
        "epoch": 1, "revision": "r%d-%d" % (policy_revision, len(hosts) + len(sources)),
        "target": {"grant_id": "g1", "grant_revision": grant_revision,
                   "policy": {"revision": policy_revision, "mode": "full_access"}, "rules": None},
        "sources": list(sources), "hosts": list(hosts),
        "account": {"provider": "github", "login": "person"}, "devices": [], "approval": None,
    }


def host_entry(device_id, node_key, aliases):
    """A lease's host: a machine this one may reach, by its node key and names."""
    return {"device_id": device_id, "node_key": node_key, "key": "ssh-ed25519 AAAA", "user": "u",
            "aliases": list(aliases)}


def source_entry(device_id, node_key, grant_revision=1):
    """A lease's source: a machine admitted to this one, by its node key."""
    return {"device_id": device_id, "node_key": node_key, "grant_revision": grant_revision, "allow": [],
            "limit": "", "home": ""}


def wait_applied(cloud, device_id, revision, machine, timeout=30):
    """Waits until the device has acknowledged the lease `revision` ("applied"); a timeout reports the cloud's
    view of the device's connections and frames, and its daemon's log."""
    def applied():
        return any(f.get("type") == "applied" and f.get("revision") == revision
                   for f in cloud.call("/_test/frames/" + device_id))
    if not velkit.poll(applied, timeout, 0.1):
        conns = cloud.call("/_test/connections/" + device_id)
        frames = [(f.get("_conn"), f.get("type"), f.get("seq"), f.get("revision"))
                  for f in cloud.call("/_test/frames/" + device_id)]
        raise TimeoutError("%s did not apply %s\nconnections: %s\nframes: %s\nlog:\n%s" %
                           (device_id, revision, conns, frames, machine.daemon.log_text()))


def let_reach(cloud, a, b, alias):
    """Leases that let Machine `a` reach Machine `b` by `alias` and `b` admit `a`'s node; both daemons are told the
    leases changed and renew to get them. Returns the two node keys."""
    ka, kb = cloud.node_key(a.device_id), cloud.node_key(b.device_id)
    cloud.control(a.device_id, lease=lease(hosts=[host_entry(b.device_id, kb, [alias])]), changed=True)
    cloud.control(b.device_id, lease=lease(sources=[source_entry(a.device_id, ka)]), changed=True)
    return ka, kb


class Machine:
    """A home with a signed-in device and a fake core, and the daemon running for it."""

    def __init__(self, cloud, device_id, home=None, core=None, register=True):
        self.home = home or velkit.Home()
        self.cloud = cloud
        u = self.home.user
        self.conn = connector.Connector(self.home.path, cloud.origin, device_id, uid=u.uid, gid=u.gid).write()
        if register:
            cloud.device(self.conn)
        self.core_dir = self.home.mkdir("core", 0o700)
        self.core = os.path.join(self.core_dir, "core.py")
        shutil.copy(os.path.join(velkit.fake.FAKES, "core.py"), self.core)
        os.chmod(self.core, 0o755)
        self.home.user.chown(self.core)
        self.core_config = os.path.join(self.core_dir, "config.json")
        self.set_core(core or {})
        self.daemon = None

    @property
    def device_id(self):
        return self.conn.device_id

    @property
    def device_dir(self):
        return os.path.join(self.home.state_dir, "devices", self.device_id)

    def set_core(self, config):
        with open(self.core_config, "w") as f:
            json.dump(config, f)
        self.home.user.chown(self.core_config)

    def start(self, program=None, extra=(), extra_env=None):
        args = ["-core-config", self.core_config, "-core-state", self.core_dir] + list(extra)
        self.daemon = velkit.Daemon.start(self.home, core_python=self.core, args=args, program=program,
                                          extra_env=extra_env)
        return self.daemon

    @property
    def sock(self):
        return os.path.join(self.home.state_dir, "daemon.sock")

    def request(self, data, timeout=10, as_root=False):
        """Sends `data` on daemon.sock as the test user (from a child process) and returns all it answers."""
        return request(self.sock, data, self.home.user, timeout, as_root)

    def status(self):
        out = self.request(b"status\n")
        return json.loads(out) if out else None

    def wait_status(self, pred, timeout=40):
        last = None

        def matched():
            nonlocal last
            try:
                last = self.status()
            except (OSError, ValueError):
                last = None
            return last is not None and pred(last)

        if velkit.poll(matched, timeout):
            return last
        raise TimeoutError("status never matched; last %r\n%s" % (last, self.daemon.log_text()))

    def close(self):
        if self.daemon:
            self.daemon.kill()
        self.home.cleanup()


CLIENT = r"""
import socket, sys, os
s = socket.socket(socket.AF_UNIX)
s.settimeout(float(sys.argv[2]))
s.connect(sys.argv[1])
data = sys.stdin.buffer.read()
if data:
    s.sendall(data)
s.shutdown(socket.SHUT_WR) if os.environ.get("HALF") else None
out = b""
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
except socket.timeout:
    pass
sys.stdout.buffer.write(out)
"""


@contextlib.contextmanager
def reaching_pair(alias="mac-b"):
    """Two daemons on the fake cloud, both connected, A with the remote-access intent on and leases that let A
    reach B by `alias` (see `let_reach`). Yields (cloud, a, b, A's node key, B's node key); stops both daemons
    and the cloud after."""
    cloud = Cloud()
    a = Machine(cloud, "dev_a")
    b = Machine(cloud, "dev_b")
    try:
        a.conn.set_intent(True)
        a.start()
        b.start()
        for m in (a, b):
            m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        ka, kb = let_reach(cloud, a, b, alias)
        wait_mesh_reach(a, alias + ".vel")
        yield cloud, a, b, ka, kb
    finally:
        for m in (a, b):
            m.close()
        cloud.close()


def request(path, data, user, timeout=10, as_root=False):
    """One request on the socket from a process of `user` (or of this test's own user)."""
    argv = ["/usr/bin/python3", "-c", CLIENT, path, str(timeout)]
    r = velkit.run(argv, env={"PATH": "/usr/bin:/bin", "HALF": "1" if data.startswith(b"folders") else ""},
                   input=data, timeout=timeout + 10, user=user, as_user=not as_root)
    return r.stdout


class Stream:
    """A long-lived connection on daemon.sock run by a helper process of the user: sends the first line, then
    relays its stdin and stdout."""

    def __init__(self, path, user, first):
        code = r"""
import socket, sys, os, threading
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
def up():
    while True:
        b = os.read(0, 65536)
        if not b:
            s.shutdown(socket.SHUT_WR)
            return
        s.sendall(b)
threading.Thread(target=up, daemon=True).start()
while True:
    b = s.recv(65536)
    if not b:
        break
    os.write(1, b)
"""
        self.proc = subprocess.Popen(user.wrap(["/usr/bin/python3", "-c", code, path, first]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})

    def readline(self, timeout=20):
        import select
        line = b""
        end = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError("no line; got %r" % line)
            b = os.read(self.proc.stdout.fileno(), 1)
            if not b:
                break
            line += b
        return line

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_closed(self, timeout):
        """Seconds until the daemon's side ended (stdout reached its end), or None."""
        import select
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if select.select([self.proc.stdout], [], [], 0.05)[0]:
                if not os.read(self.proc.stdout.fileno(), 65536):
                    return time.monotonic() - start
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Crowd:
    """Many long-lived connections on daemon.sock, all held by one helper process of the user (one process per
    connection would cost more than the daemon's side being tested)."""

    CODE = r"""
import json, socket, struct, sys, time
conns = []
for cmd in sys.stdin:
    if cmd.startswith("open "):
        # open N WITHIN REQUEST: N connections that each send REQUEST (with its newline); the first line of
        # each (or what came before its end), all within WITHIN seconds.
        _, n, within, request = cmd.split(" ", 3)
        n, end = int(n), time.monotonic() + float(within)
        fresh = []
        for _ in range(n):
            s = socket.socket(socket.AF_UNIX)
            try:
                # Blocking, so that a connect waits while the listen backlog is full, up to the send timeout.
                left = max(end - time.monotonic(), 0.001)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                             struct.pack("ll", int(left), int(left % 1 * 1e6)))
                s.connect(sys.argv[1])
                s.sendall(request.encode())
            except OSError:
                pass
            fresh.append(s)
        lines = []
        for s in fresh:
            line = b""
            try:
                while not line.endswith(b"\n"):
                    s.settimeout(max(end - time.monotonic(), 0.001))
                    b = s.recv(1)
                    if not b:
                        break
                    line += b
            except OSError:
                pass
            lines.append(line.decode("latin-1"))
        conns.extend(fresh)
        print(json.dumps(lines), flush=True)
    elif cmd.startswith("send "):
        # send N WITHIN DATA: DATA (with its newline) on each of the N connections opened last, then what each
        # reads until the far side ends its output, all within WITHIN seconds.
        _, n, within, data = cmd.split(" ", 3)
        n, end = int(n), time.monotonic() + float(within)
        outs = []
        for s in conns[len(conns) - n:]:
            out = b""
            try:
                s.settimeout(max(end - time.monotonic(), 0.001))
                s.sendall(data.encode())
                while True:
                    s.settimeout(max(end - time.monotonic(), 0.001))
                    b = s.recv(65536)
                    if not b:
                        break
                    out += b
            except OSError as e:
                out += b"<%s>" % type(e).__name__.encode()
            outs.append(out.decode("latin-1"))
        print(json.dumps(outs), flush=True)
    elif cmd.startswith("close "):
        for _ in range(int(cmd.split()[1])):
            conns.pop().close()
        print("[]", flush=True)
"""

    def __init__(self, path, user):
        self.proc = subprocess.Popen(user.wrap(["/usr/bin/python3", "-c", self.CODE, path]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})

    def _say(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return [s.encode("latin-1") for s in json.loads(self.proc.stdout.readline())]

    def open(self, n, request, within=30):
        """Opens n connections that each send `request` (a line); returns the first line each got, b"" for none
        within `within` seconds. The connections stay open."""
        return self._say("open %d %s %s" % (n, within, request))

    def send_to_last(self, n, data, within=30):
        """Sends `data` (a line) on each of the n connections opened last and returns what each then read until
        its far side ended its output ("<timeout>" appended for one that did not within `within` seconds)."""
        return self._say("send %d %s %s" % (n, within, data))

    def close_last(self, n=1):
        """Closes the n connections opened last."""
        self._say("close %d" % n)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def wait_mesh_reach(machine, name, timeout=60):
    """Waits until a `dial NAME` from the machine reaches the SSH service's version line. A dial answers "ok"
    once the private-network connection is up, but the far node drops it if its own network map does not list
    the dialler yet (new leases reach the two daemons one after the other)."""
    end = time.monotonic() + timeout
    while True:
        s = Stream(machine.sock, machine.home.user, "dial " + name)
        try:
            if s.readline() == b"ok\n":
                s.send(b"SSH-2.0-probe\r\n")
                if s.readline(timeout=5).startswith(b"SSH-2.0-"):
                    return
        except TimeoutError:
            pass
        finally:
            s.close()
        assert time.monotonic() < end, "the far node never took a dialled connection"
        time.sleep(0.3)


def dial_until_ok(machine, name, timeout=30):
    """Sends `dial NAME` on the machine's daemon.sock until it answers "ok" (the lease may still be on its way)
    or `timeout` passes; returns the open Stream and the last answer line."""
    end = time.monotonic() + timeout
    while True:
        s = Stream(machine.sock, machine.home.user, "dial " + name)
        line = s.readline()
        if line == b"ok\n" or time.monotonic() > end:
            return s, line
        s.close()
        time.sleep(0.3)


def read_records(device_dir):
    """A device's activity-log records in order, each with its stored line as "_line"."""
    d = os.path.join(device_dir, "log")
    out = []
    if not os.path.isdir(d):
        return out
    for n in sorted(int(x) for x in os.listdir(d) if x.isdigit()):
        with open(os.path.join(d, str(n)), "rb") as f:
            for line in f.read().splitlines():
                if line:
                    rec = json.loads(line)
                    rec["_line"] = line
                    out.append(rec)
    return out
