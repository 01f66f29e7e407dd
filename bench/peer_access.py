"""Peer access against plain OpenSSH: `ssh b.vel true` through the generated ssh client configuration and
`vel proxy` (A's daemon, the private network, B's SSH service and the fake core on B) against `ssh` to sshd on
127.0.0.1, and scp of 256 MiB each way, with the same client and cipher. Medians of one run. Figures only.

Run: VEL_BUILD=build /usr/bin/python3 bench/peer_access.py [round trips] [scp runs]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchkit import RECORD, RULES

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests"))

from peerkit import PeerAccess  # noqa: E402

CIPHER = "aes256-gcm@openssh.com"
SIZE = 256 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sshd:
    """OpenSSH's sshd on 127.0.0.1 for the user running the benchmark, with a key of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vpab-", dir="/tmp")
        for name in ("id", "host"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, name)],
                           check=True)
        shutil.copy(os.path.join(self.dir, "id.pub"), os.path.join(self.dir, "authorized_keys"))
        self.port = free_port()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nPidFile %s/sshd.pid\n"
                    "AuthorizedKeysFile %s/authorized_keys\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                    % (self.port, self.dir, self.dir, self.dir))
        with open(os.path.join(self.dir, "host.pub")) as f:
            key = " ".join(f.read().split()[:2])
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, key))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    def options(self):
        return ["-F", "/dev/null", "-o", "UserKnownHostsFile=" + os.path.join(self.dir, "known_hosts"),
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-i", os.path.join(self.dir, "id"),
                "-c", CIPHER]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def timed(run):
    t0 = time.monotonic()
    r = run()
    took = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (r.args, r.stderr.decode("utf-8", "replace")))
    return took


def plain(argv):
    return subprocess.run(argv, capture_output=True, timeout=600, cwd="/tmp")


def main():
    trips = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    copies = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    peers = PeerAccess(rules=RULES, record=RECORD, aliases=(), odd_home=False, offline=False)
    sshd = Sshd()
    try:
        user = peers.a.home.user
        a_file = peers.a_path("bench.bin")
        b_file = peers.b_path("bench.bin")
        for path, owner in ((a_file, user), (b_file, peers.b.home.user)):
            with open(path, "wb") as f:
                f.write(os.urandom(SIZE))
            owner.chown(path)
        local = os.path.join(sshd.dir, "bench.bin")
        shutil.copy(a_file, local)

        ours_trip = [timed(lambda: peers.ssh("b.vel", "-c", CIPHER, "true")) for _ in range(trips)]
        theirs_trip = [timed(lambda: plain(["ssh"] + sshd.options() + ["-p", str(sshd.port), "127.0.0.1", "true"]))
                       for _ in range(trips)]

        def ours_scp(*args):
            return timed(lambda: peers.run(peers.ssh_argv("-c", CIPHER, *args, prog="scp")))

        def theirs_scp(*args):
            return timed(lambda: plain(["scp"] + sshd.options() + ["-P", str(sshd.port)] + list(args)))

        ours_up = [ours_scp("bench.bin", "b.vel:up.bin") for _ in range(copies)]
        ours_down = [ours_scp("b.vel:bench.bin", "down.bin") for _ in range(copies)]
        theirs_up = [theirs_scp(local, "127.0.0.1:%s/up.bin" % sshd.dir) for _ in range(copies)]
        theirs_down = [theirs_scp("127.0.0.1:" + local, os.path.join(sshd.dir, "down.bin")) for _ in range(copies)]
    finally:
        sshd.close()
        peers.close()

    def rate(times):
        return SIZE / statistics.median(times) / 1e6

    print("%-40s %14s %14s %8s %s" % ("", "ssh b.vel", "sshd", "ratio", "goal"))
    a, b = statistics.median(ours_trip) * 1000, statistics.median(theirs_trip) * 1000
    print("%-40s %11.1f ms %11.1f ms %8.2f %s" % ("ssh ... true, median of %d" % trips, a, b, a / b, "<= 1.20"))
    for what, ours, theirs in (("scp 256 MiB up", ours_up, theirs_up), ("scp 256 MiB down", ours_down, theirs_down)):
        a, b = rate(ours), rate(theirs)
        print("%-40s %9.0f MB/s %9.0f MB/s %8.2f %s" % ("%s, median of %d" % (what, copies), a, b, a / b, ">= 0.90"))


if __name__ == "__main__":
    main()
