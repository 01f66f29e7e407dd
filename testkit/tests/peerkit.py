"""Peer access end to end: two real daemons on loopmesh with the fake cloud and core, where A's lease names B as a
host, so A's daemon writes the ssh client configuration and stock OpenSSH on A reaches B by name through
`vel proxy`. Also the ssh client configuration as the daemon's contract describes it, rendered here independently of the
daemon, B's activity-log records, and process chains that give `vel proxy` a known calling app."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile

import sys

import velkit
from daemonkit import Cloud, Machine, lease, read_records, wait_applied

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon"))
from test_actlog import signed_text  # noqa: E402

# One shell of the chain: it runs the next shell (or, at depth 0, the command) as a child and waits for it. The
# script passes itself on as $0.
_CHAIN = 'n=$1; shift; if [ "$n" -gt 0 ]; then /bin/sh -c "$0" "$0" $((n - 1)) "$@"; else "$@"; fi; exit $?'


def app_chain(argv, depth=9, top=None, scratch=None):
    """`argv` run under depth + 1 nested shells, each waiting for its child, so `vel proxy` (or ssh) sees known
    ancestors: its direct parent stands where the ssh client would, and the walk for the calling app looks at
    the 8 processes above that. With `top`, the outermost shell runs under that name (a link to /bin/sh made
    in `scratch`), as an app of that name would start the chain; without it, 9 shells fill the walk, which
    then finds no app and names "Terminal" whatever runs the tests."""
    shell = "/bin/sh"
    if top:
        shell = os.path.join(scratch, top)
        if not os.path.lexists(shell):
            os.symlink("/bin/sh", shell)
    return [shell, "-c", _CHAIN, _CHAIN, str(depth)] + list(argv)


# ---- the ssh client configuration, from its contract ----

HEADER = "# Velmora Code hosts, generated from Cloud; do not edit.\n"
FIXED = ["GlobalKnownHostsFile none", "StrictHostKeyChecking yes", "CheckHostIP no", "UpdateHostKeys no",
         "ForwardAgent no", "ForwardX11 no", "IdentityAgent none", "PubkeyAuthentication no",
         "PasswordAuthentication no", "KbdInteractiveAuthentication no", "GSSAPIAuthentication no",
         "HostbasedAuthentication no", "ControlMaster no", "ServerAliveInterval 15", "ServerAliveCountMax 3"]
LABEL = r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"


def proxy_quote(path):
    return ("'" + path.replace("'", "'\\''") + "'").replace("%", "%%")


def ed25519_line(key):
    """"ssh-ed25519 <base64>" when `key` is one ed25519 key line (comment allowed), else None."""
    lines = key.split("\n")
    if len(lines) == 2 and lines[1] == "":
        lines = lines[:1]
    if len(lines) != 1:
        return None
    words = lines[0].split()
    if len(words) < 2 or words[0] != "ssh-ed25519":
        return None
    try:
        blob = base64.b64decode(words[1], validate=True)
    except ValueError:
        return None
    if blob != b"\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20" + blob[19:] or len(blob) != 51:
        return None
    return "ssh-ed25519 " + words[1]


def expected_files(hosts, exe, state):
    """(known_hosts, ssh_config) for the lease's hosts."""
    usable = []
    for h in hosts:
        aliases = h.get("aliases") or []
        line = ed25519_line(h.get("key", ""))
        if aliases and re.fullmatch(LABEL, aliases[0]) and line and \
                re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,31}", h.get("user", "")):
            usable.append((h, line))
    usable.sort(key=lambda u: u[0]["device_id"].encode())
    known = "".join("%s.vel %s\n" % (h["aliases"][0], line) for h, line in usable)

    def block(patterns, arg, h=None):
        out = ["", "Match host " + patterns]
        if h:
            out += ["  User " + h["user"], "  HostKeyAlias %s.vel" % h["aliases"][0],
                    "  HostKeyAlgorithms ssh-ed25519"]
        out.append("  ProxyCommand %s proxy -state %s %s" % (proxy_quote(exe), proxy_quote(state), arg))
        out.append('  UserKnownHostsFile "%s"' % os.path.join(state, "known_hosts").replace("%", "%%"))
        out += ["  " + s for s in FIXED]
        return "\n".join(out) + "\n"

    config = HEADER
    for h, _ in usable:
        for a in h["aliases"]:
            if re.fullmatch(LABEL + r"(?:\." + LABEL + ")?", a):
                config += block("%s.vel,%s.vel." % (a, a), a + ".vel", h)
    config += block("*.vel,*.vel.", ".vel")
    return known, config


# ---- two machines ----

class OddHome(velkit.Home):
    """A home whose path holds a single quote, a blank and "%h", which the generated files must carry to
    OpenSSH and the shell unchanged."""

    def __init__(self):
        super().__init__()
        self.root = self.path
        self.path = os.path.join(self.root, "it's %h")
        os.mkdir(self.path, 0o700)
        self.user.chown(self.path)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def host_record(cloud, device_id, timeout=30):
    """The SSH host key line and account that `device_id`'s daemon registered with the cloud."""
    h = velkit.poll(lambda: cloud.call("/mesh/_test/bindings")["hosts"].get(device_id), timeout, 0.2)
    if not h:
        raise TimeoutError("%s never registered its SSH host" % device_id)
    return " ".join(h["host_key"].split()[:2]), h["os_user"]


def target_lease(source_id, source_key, rules=None, record=None, revision="b1"):
    target = {"grant_id": "g1", "grant_revision": 1, "policy": {"revision": 1, "mode": "full_access"},
              "rules": rules}
    if record is not None:
        target["record"] = record
    src = {"device_id": source_id, "node_key": source_key, "grant_revision": 1, "allow": [], "limit": "", "home": ""}
    out = lease(sources=[src])
    out.update({"revision": revision, "target": target})
    return out


class PeerAccess:
    """The cloud, Machine A and Machine B. B admits A under a full-access target with `rules` and `record`; A's
    lease names B as host "b" with the further `aliases`. For the tests A lives in an OddHome and its lease
    has one more host, "c", whose node is not on the network (`offline`). `a_env`: more environment for A's
    daemon; `a_view`: more members of A's lease (the account and machine list A's daemon shows)."""

    def __init__(self, rules=None, record=None, aliases=("studio",), odd_home=True, offline=True, a_env=None,
                 a_view=None):
        self.cloud = Cloud()
        self.a = Machine(self.cloud, "dev_a", home=OddHome() if odd_home else None)
        self.b = Machine(self.cloud, "dev_b")
        self.scratch = tempfile.mkdtemp(prefix="vpa-", dir="/tmp")
        os.chmod(self.scratch, 0o755)
        try:
            for m in (self.a, self.b):
                m.conn.set_intent(True)
                m.start(extra_env=a_env if m is self.a else None)
            for m in (self.a, self.b):
                m.wait_status(lambda s: s == {"connected": True, "in_use": False})
            self.ka = self.cloud.node_key(self.a.device_id)
            self.kb = self.cloud.node_key(self.b.device_id)
            self.host_key, self.b_user = host_record(self.cloud, self.b.device_id)
            self.cloud.control(self.b.device_id, lease=target_lease(self.a.device_id, self.ka, rules, record),
                               changed=True)
            wait_applied(self.cloud, self.b.device_id, "b1", self.b)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.scratch, "c_key")],
                           check=True)
            with open(os.path.join(self.scratch, "c_key.pub")) as f:
                c_key = f.read().strip()
            self.hosts = [
                {"device_id": "dev_c", "node_key": "nodekey:" + "c" * 64, "key": c_key, "user": "u",
                 "aliases": ["c"]},
                {"device_id": self.b.device_id, "node_key": self.kb, "key": self.host_key + " b@cloud\n",
                 "user": self.b_user, "aliases": ["b"] + list(aliases)},
            ][0 if offline else 1:]
            a_lease = lease(hosts=self.hosts)
            a_lease["revision"] = "a1"
            a_lease.update(a_view or {})
            self.cloud.control(self.a.device_id, lease=a_lease, changed=True)
            wait_applied(self.cloud, self.a.device_id, "a1", self.a)
            if not velkit.poll(lambda: os.path.exists(self.include_marker), 15, 0.1):
                raise TimeoutError("A never wrote its ssh client configuration:\n" + self.a.daemon.log_text())
        except BaseException:
            self.close()
            raise

    @property
    def include_marker(self):
        return os.path.join(self.a.home.state_dir, "ssh_include")

    @property
    def user_config(self):
        """The person's ~/.ssh/config on A, which the demo and tests name with -F (OpenSSH itself reads the
        account's passwd home, not $HOME)."""
        return os.path.join(self.a.home.path, ".ssh", "config")

    def env(self, extra=None):
        e = {"PATH": "/usr/bin:/bin", "HOME": self.a.home.path, "LANG": "C.UTF-8"}
        e.update(extra or {})
        return e

    def ssh_argv(self, *args, prog="ssh"):
        return [prog, "-F", self.user_config] + list(args)

    def run(self, argv, input=None, timeout=120, env=None, cwd=None):
        """Runs `argv` as A's user with A's HOME."""
        cmd = self.a.home.user.wrap(argv)
        return subprocess.run(cmd, input=input, capture_output=True, timeout=timeout, env=self.env(env),
                              cwd=cwd or self.a.home.path)

    def ssh(self, name, *command, **kw):
        return self.run(self.ssh_argv(name, *command), **kw)

    def a_path(self, *parts):
        return os.path.join(self.a.home.path, *parts)

    def b_path(self, *parts):
        return os.path.join(self.b.home.path, *parts)

    def mkdir_a(self, rel):
        return self.a.home.mkdir(rel, 0o700)

    def records(self):
        """B's activity-log records in order, each with its stored line as "_line"."""
        return read_records(self.b.device_dir)

    def wait_records(self, pred, timeout=20):
        found = velkit.poll(lambda: pred(self.records()), timeout, 0.1)
        if not found:
            raise TimeoutError("B's records never matched:\n" + "\n".join(
                json.dumps({k: v for k, v in r.items() if k != "_line"}) for r in self.records()))
        return self.records()

    def b_public_key_pem(self):
        """B's device public key as PEM, made with openssl from the raw key."""
        pem = os.path.join(self.scratch, "b-device.pem")
        if not os.path.exists(pem):
            der = os.path.join(self.scratch, "b-device.der")
            with open(der, "wb") as f:
                f.write(bytes.fromhex("302a300506032b6570032100") + self.b.conn.public_key)
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem], check=True,
                           capture_output=True)
        return pem

    def verify(self, rec, tag):
        """True when openssl verifies a stored record's signature with B's device key."""
        text = os.path.join(self.scratch, "signed-%s" % tag)
        sig = os.path.join(self.scratch, "sig-%s" % tag)
        with open(text, "wb") as f:
            f.write(signed_text(json.loads(rec["_line"])))
        with open(sig, "wb") as f:
            f.write(base64.urlsafe_b64decode(rec["sig"] + "=="))
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", self.b_public_key_pem(), "-rawin",
                            "-in", text, "-sigfile", sig], capture_output=True)
        return r.returncode == 0 and b"Signature Verified Successfully" in r.stdout

    def close(self):
        for m in (self.a, self.b):
            m.close()
        self.cloud.close()
        shutil.rmtree(self.scratch, ignore_errors=True)
