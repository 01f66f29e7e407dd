"""Shared set-up for the lib/ssh interoperability tests: keys, the example server and client, OpenSSH's sshd
on a loopback port with its own configuration, and a fast deterministic byte source for big transfers."""

import hashlib
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading

import pytest

import velkit

BUILD = os.environ.get("VEL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
EXAMPLES = os.path.join(BUILD, "lib", "ssh", "examples")
SERVER = os.path.join(EXAMPLES, "ssh-example-server")
CLIENT = os.path.join(EXAMPLES, "ssh-example-client")
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
CIPHERS = ["aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"]
WAIT = 30  # seconds any single step may take before the test fails


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None):
    def listening():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before listening: %s" % proc.args)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    if not velkit.poll(listening, WAIT, every=0.05):
        raise RuntimeError("nothing listens on port %d" % port)


def serve_one(handle):
    """A loopback TCP listener whose thread hands the first connection to handle(conn), then closes; returns
    the listening port."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)

    def run():
        with ls:
            c, _ = ls.accept()
            with c:
                handle(c)

    threading.Thread(target=run, daemon=True).start()
    return ls.getsockname()[1]


def run(argv, **kw):
    """Runs a program to its end with its output captured, within WAIT seconds unless told otherwise."""
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", WAIT)
    return subprocess.run(argv, **kw)


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path], check=True)
    return path


def pattern_command(nbytes):
    """A shell pipeline writing nbytes of a fixed pseudo-random stream (AES-CTR of zeros) at several GB/s."""
    return ("openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f "
            "-iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null | head -c %d" % nbytes)


def pattern_sha256(nbytes):
    out = subprocess.run(["sh", "-c", pattern_command(nbytes) + " | sha256sum"], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[0]


def me():
    return pwd.getpwuid(os.getuid()).pw_name


class Dir:
    def __init__(self):
        # Short path: sockets and sshd's paths stay small.
        self.path = tempfile.mkdtemp(prefix="vssh", dir="/tmp")
        os.chmod(self.path, 0o755)

    def __call__(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class ExampleServer:
    """ssh-example-server on a free loopback port with a fresh host key."""

    def __init__(self, d, sftp=True):
        self.dir = d
        self.host_key = keygen(d("server_host_key"))
        self.port = free_port()
        argv = [SERVER, "--listen", "127.0.0.1:%d" % self.port, "--host-key", self.host_key]
        if sftp:
            argv += ["--sftp-server", SFTP_SERVER]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=open(d("server.log"), "wb"))
        line = self.proc.stdout.readline()
        assert line == b"listening\n", line
        self.known_hosts = d("known_hosts")
        self.host_pub = self.host_key + ".pub"
        with open(self.host_pub) as f:
            alg, self.host_pub_blob = f.read().split()[:2]  # the key's base64 text
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, alg, self.host_pub_blob))

    def ssh_argv(self, identity, *extra):
        return ["ssh", "-p", str(self.port), "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                "-F", "/dev/null", "-i", identity, *extra]

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Sshd:
    """Debian's sshd as the current user on a loopback port, with its own host key and authorized keys."""

    def __init__(self, client_pub, extra=()):
        self.dir = d = Dir()
        self.host_key = keygen(d("sshd_host_key"))
        self.port = free_port()
        shutil.copy(client_pub, d("authorized_keys"))
        os.chmod(d("authorized_keys"), 0o600)
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        lines = [
            "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey " + self.host_key,
            "PidFile " + d("sshd.pid"), "AuthorizedKeysFile " + d("authorized_keys"), "UsePAM no",
            "StrictModes no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes", "PermitRootLogin prohibit-password", "LogLevel DEBUG1",
            "Subsystem sftp " + SFTP_SERVER, "AcceptEnv *",
        ] + list(extra)
        with open(d("sshd_config"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = d("sshd.log")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", d("sshd_config")],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "wb"))
        wait_port(self.port, self.proc)
        self.host_pub = self.host_key + ".pub"

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.dir.remove()


def client_argv(port, known_pub, identity=None, user=None):
    argv = [CLIENT, "--connect", "127.0.0.1:%d" % port, "--known-host-key", known_pub]
    if identity:
        argv += ["--identity", identity]
    if user:
        argv += ["--user", user]
    return argv


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# Module-scoped fixtures shared by the interoperability suites: a scratch directory, a client identity and our
# example server. Test modules import them by name.
@pytest.fixture(scope="module")
def d():
    d = Dir()
    yield d
    d.remove()


@pytest.fixture(scope="module")
def identity(d):
    return keygen(d("id_ed25519"))


@pytest.fixture(scope="module")
def server(d):
    s = ExampleServer(d)
    yield s
    s.stop()
