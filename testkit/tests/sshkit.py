"""Two real daemons on loopmesh for the SSH service's end-to-end tests: Machine A reaches Machine B as
mac-b.vel through A's daemon.sock (`dial`), and B admits A's node key under a lease the test chooses. Stock
OpenSSH ssh/sftp go through a ProxyCommand that speaks `dial` (dialproxy.py); asyncssh and paramiko go through
the same script run as a loopback relay. B's records and the fake core's launch log are read back."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import velkit
from daemonkit import Cloud, Machine, host_entry, lease, read_records, wait_applied

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "dialproxy.py")
ALIAS = "mac-b"
NAME = ALIAS + ".vel"
MODELS = "models@velmora.app"


def target_lease(ka, *, mode="full_access", folders=None, allow=("models",), limit="", home="", rules=None,
                 record=None, grant_revision=1, policy_revision=1, revision="r"):
    """B's lease: A's node key as the one source, this device as the target with the given policy, rules and
    activity-log record ({"notice": ...}, or None for none)."""
    policy = {"revision": policy_revision, "mode": mode}
    if folders:
        policy["folders"] = list(folders)
    target = {"grant_id": "g1", "grant_revision": grant_revision, "policy": policy, "rules": rules}
    if record is not None:
        target["record"] = record
    src = {"device_id": "dev_a", "node_key": ka, "grant_revision": 1, "allow": list(allow), "limit": limit,
           "home": home}
    return {"epoch": 1, "revision": revision, "target": target, "sources": [src], "hosts": [],
            "account": {"provider": "github", "login": "person"}, "devices": [], "approval": None}


class Peers:
    """Cloud, Machine A and Machine B with their daemons; B may be a test program with scaled SSH times."""

    def __init__(self, b_program=None, b_extra=(), a_env=None, cloud_extra=(), b_core=None):
        self.cloud = Cloud(extra=cloud_extra)
        self.a = Machine(self.cloud, "dev_a")
        self.b = Machine(self.cloud, "dev_b")
        self.dir = tempfile.mkdtemp(prefix="vsk-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.core_log = os.path.join(self.b.core_dir, "launches.jsonl")
        self.b.set_core(dict(b_core or {}, log=self.core_log))
        self._rev = 0
        try:
            for m in (self.a, self.b):
                m.conn.set_intent(True)
            self.a.start(extra_env=a_env)
            self.b.start(program=b_program, extra=b_extra)
            for m in (self.a, self.b):
                m.wait_status(lambda s: s == {"connected": True, "in_use": False})
            self.ka = self.cloud.node_key(self.a.device_id)
            self.kb = self.cloud.node_key(self.b.device_id)
            self.host_key = self._host_key()
            self.known_hosts = self.write("known_hosts", "%s %s\n" % (NAME, self.host_key))
            self.cloud.control(self.a.device_id, lease=lease(hosts=[host_entry(self.b.device_id, self.kb, [ALIAS])]),
                               changed=True)
            self.set_lease()
        except BaseException:
            self.close()
            raise

    @property
    def user(self):
        return self.b.home.user

    def _host_key(self):
        def got():
            return self.cloud.call("/mesh/_test/bindings")["hosts"].get(self.b.device_id)
        h = velkit.poll(got, 30, 0.2)
        if not h:
            raise TimeoutError("B never registered its SSH host key")
        return " ".join(h["host_key"].split()[:2])

    def write(self, name, data, mode=0o644):
        p = os.path.join(self.dir, name)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        return p

    def set_lease(self, **kw):
        """Gives B a new lease (see target_lease) and waits until B has applied it."""
        self._rev += 1
        rev = "t%d" % self._rev
        self.cloud.control(self.b.device_id, lease=target_lease(self.ka, revision=rev, **kw), changed=True)
        wait_applied(self.cloud, self.b.device_id, rev, self.b)

    # ---- OpenSSH ----

    def ssh_argv(self, *args, user=None, app="", prog="ssh", options=()):
        proxy = "/usr/bin/python3 %s %s %%h %s" % (PROXY, self.a.sock, app)
        argv = [prog, "-F", "/dev/null", "-o", "ProxyCommand=" + proxy.strip(),
                "-o", "UserKnownHostsFile=" + self.known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", *options]
        if prog == "ssh":
            argv += ["-l", user or self.user.name]
        return argv + list(args)

    def ssh(self, *args, input=None, timeout=60, env=None, **kw):
        """Runs stock ssh to B as the test user; returns the CompletedProcess."""
        e = {"PATH": "/usr/bin:/bin", "HOME": self.dir}
        e.update(env or {})
        return velkit.run(self.ssh_argv(NAME, *args, **kw), env=e, input=input, timeout=timeout, user=self.user)

    # ---- asyncssh / paramiko ----

    def relay(self, app=""):
        """Starts dialproxy.py as a loopback relay run by the test user; returns (process, port)."""
        argv = self.user.wrap(["/usr/bin/python3", PROXY, "--listen", self.a.sock, NAME] + ([app] if app else []))
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
        port = int(p.stdout.readline())
        return p, port

    # ---- B's records ----

    def records(self):
        """B's activity-log records in order, each with its stored line as "_line"."""
        return read_records(self.b.device_dir)

    def wait_records(self, pred, timeout=15):
        """Waits until pred(records) is true; returns the records."""
        last = []

        def ok():
            nonlocal last
            last = self.records()
            return pred(last)
        if velkit.poll(ok, timeout, 0.1):
            return last
        raise TimeoutError("records never matched:\n%s" % "\n".join(json.dumps(strip(r)) for r in last))

    def launches(self):
        """The fake core's launch log on B: one request object per session launch."""
        return [r["request"] for r in velkit.log_records(self.core_log) if "request" in r]

    def public_key_pem(self):
        p = os.path.join(self.dir, "b-device.pem")
        if not os.path.exists(p):
            der = bytes.fromhex("302a300506032b6570032100") + self.b.conn.public_key
            self.write("b-device.der", der)
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", os.path.join(self.dir, "b-device.der"),
                            "-out", p], check=True)
        return p

    def close(self):
        for m in (self.a, self.b):
            m.close()
        self.cloud.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def strip(rec):
    return {k: v for k, v in rec.items() if k != "_line"}


# ---- protocol-level clients ----

def paramiko_transport(peers, port, user=None):
    """A paramiko transport to B through a relay port, host key checked, authenticated with "none"."""
    import socket
    import paramiko
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    t = paramiko.Transport(sock)
    t.start_client(timeout=30)
    key = paramiko.Ed25519Key(data=base64.b64decode(peers.host_key.split()[1]))
    assert t.get_remote_server_key().asbytes() == key.asbytes()
    t.auth_none(user or peers.user.name)
    return t


def asyncssh_connect(peers, port, **kw):
    """An asyncssh connection to B through a relay port (an awaitable)."""
    import asyncssh
    key = asyncssh.import_public_key(peers.host_key)
    return asyncssh.connect("127.0.0.1", port, username=kw.pop("username", peers.user.name),
                            known_hosts=([key], [], []), client_keys=None, agent_path=None, password=None,
                            preferred_auth=kw.pop("preferred_auth", "none"), **kw)


class Collect:
    """An asyncssh client session that keeps what arrives."""

    def __init__(self):
        self.out = b""
        self.err = b""

    def connection_made(self, chan):
        self.chan = chan

    def data_received(self, data, datatype):
        if datatype:
            self.err += data
        else:
            self.out += data

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        pass

    def session_started(self):
        pass

    def pause_writing(self):
        pass

    def resume_writing(self):
        pass


async def raw_session(conn):
    """An open session channel on which the test sends each request itself (asyncssh's own requests are
    sent without asking for a reply). Returns (channel, Collect)."""
    from asyncssh.channel import SSHClientChannel
    chan = SSHClientChannel(conn, conn._loop, None, "strict", 2 * 1024 * 1024, 32768)
    packet = await chan._open(b"session")
    packet.check_end()
    s = Collect()
    chan._session = s
    s.connection_made(chan)
    conn.create_task(chan._start_reading(), chan.logger)
    return chan, s


async def raw_open(conn, kind, extra=b""):
    """Opens a channel of any type; the asyncssh.ChannelOpenError of a refusal carries its code and message."""
    from asyncssh.channel import SSHClientChannel
    chan = SSHClientChannel(conn, conn._loop, None, "strict", 2 * 1024 * 1024, 32768)
    await chan._open(kind.encode(), extra)
    return chan


async def request(chan, name, *fields):
    """Sends a channel request with want-reply; True when the server accepted it. Fields: str/bytes become
    SSH strings, int a uint32."""
    from asyncssh.packet import String, UInt32
    enc = [UInt32(f) if isinstance(f, int) else String(f) for f in fields]
    return bool(await chan._make_request(name.encode(), *enc))
