"""The whole SSH path against sshd: stock ssh -> `vel proxy` (the ProxyCommand users run) -> A's daemon.sock
`dial` -> loopmesh -> B's SSH service -> the fake core -> bash, compared with the same ssh client and cipher
talking to Debian's sshd on 127.0.0.1. Figures: 1 GiB each way (`cat > /dev/null` up, `head -c` down) and
`ssh ... true` latency (the round trip), and the CPU time per GiB (min-median-max over both directions) of the
processes serving the runs (the daemons or sshd, the ssh client and `vel proxy`; not the fake cloud). B runs as users run it: rules switched on and the activity log recording. Goals: at least
1.0x sshd's download and 1.1x its upload, at most 0.8x its round trip. SSH_PATH_ROUNDS sets the rounds (5).

Both sides run their commands as an unprivileged account whose home is an empty temporary folder, so neither
runs shell start-up files the other does not (bash sources ~/.bashrc for a command that arrives over ssh): ours
as the test user, sshd's as a temporary system account made for the run when the benchmark runs as root (else
sshd's side is the current user, with that user's own start-up files, and the output says so). The two sides
alternate in every round; each figure is the median of its rounds, and each ratio is given as the min, median
and max of the rounds' ratios.

  /usr/bin/python3 bench/ssh_path.py BUILD_DIR
"""
import os
import statistics
import subprocess
import time

import benchkit
from benchkit import RECORD, RULES

benchkit.setup()

import velkit  # noqa: E402
import ssh_support  # noqa: E402
import sshkit  # noqa: E402

CIPHER = "aes256-gcm@openssh.com"
BYTES = 1 << 30
THROUGHPUT_RUNS = int(os.environ.get("SSH_PATH_ROUNDS", "5"))  # alternating rounds, each 1 GiB up and down
LATENCY_RUNS = 21


CPU = {"sshd": [], "vel": []}  # CPU seconds per GiB of the throughput runs, both directions


def cpu_now():
    """CPU seconds so far of the processes serving the runs: the daemons or sshd, and the finished ssh clients
    with their `vel proxy` (every process this benchmark started but the fakes)."""
    from gateway import serving_cpu  # noqa: E402
    t = os.times()
    return serving_cpu() + t.children_user + t.children_system


def timed(argv, env, user=None, cpu=None):
    c0 = cpu_now() if cpu else 0
    t0 = time.monotonic()
    r = velkit.run(argv, env=env, timeout=600, user=user, as_user=user is not None)
    took = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[-1], r.returncode, r.stderr.decode(errors="replace")))
    if cpu:
        CPU[cpu].append((cpu_now() - c0) / (BYTES / (1 << 30)))
    return took


class Account:
    """A temporary system account with an empty home for sshd's side (root only); `name` None otherwise."""

    def __init__(self, d):
        self.name = None
        if os.getuid() != 0:
            return
        name = "velbench%d" % os.getpid()
        home = d("home-" + name)
        os.mkdir(home, 0o755)
        # "*" (not "!"): sshd without PAM refuses an account whose password is locked.
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", home, "--shell", "/bin/bash",
                        "--password", "*", name], check=True)
        pw = __import__("pwd").getpwnam(name)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        self.name = name

    def remove(self):
        if self.name:
            subprocess.run(["userdel", self.name], check=False)


def spread(xs):
    s = sorted(xs)
    return "%.2f-%.2f-%.2f" % (s[0], statistics.median(s), s[-1])


def main():
    d = ssh_support.Dir()
    ident = ssh_support.keygen(d("id"))
    account = Account(d)
    sshd = ssh_support.Sshd(ident + ".pub")
    os.chmod(sshd.dir("authorized_keys"), 0o644)  # sshd reads it as the account that logs in
    peers = sshkit.Peers()
    try:
        peers.set_lease(rules=RULES, record=RECORD)
        with open(d("known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (sshd.port, " ".join(open(sshd.host_pub).read().split()[:2])))
        base = ["ssh", "-F", "/dev/null", "-c", CIPHER, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"]
        theirs = base + ["-p", str(sshd.port), "-i", ident, "-o", "UserKnownHostsFile=" + d("known_hosts")]
        theirs += (["-l", account.name] if account.name else []) + ["127.0.0.1"]
        # The ProxyCommand users run: `vel proxy` with A's state directory (the one holding daemon.sock).
        proxy = "%s proxy -state %s %%h" % (velkit.binary("vel"), os.path.dirname(peers.a.sock))
        ours = base + ["-o", "ProxyCommand=" + proxy,
                       "-o", "UserKnownHostsFile=" + peers.known_hosts, "-l", peers.user.name, sshkit.NAME]
        env_theirs = {"PATH": "/usr/bin:/bin", "HOME": d.path}
        env_ours = {"PATH": "/usr/bin:/bin", "HOME": peers.dir}

        def quoted(argv):
            return " ".join("'%s'" % a.replace("'", "'\\''") for a in argv)

        def pipe(argv):
            return ["/bin/sh", "-c", "head -c %d /dev/zero | %s 'cat > /dev/null'" % (BYTES, quoted(argv))]

        def pull(argv):
            return ["/bin/sh", "-c", "%s 'head -c %d /dev/zero' > /dev/null" % (quoted(argv), BYTES)]

        # warm up both paths once
        timed(theirs + ["true"], env_theirs)
        timed(ours + ["true"], env_ours, peers.user)
        # Runs alternate between the two paths, so that a change in the machine's load touches both alike.
        lat = {"sshd": [], "vel": []}
        for _ in range(LATENCY_RUNS):
            lat["sshd"].append(timed(theirs + ["true"], env_theirs))
            lat["vel"].append(timed(ours + ["true"], env_ours, peers.user))
        tput = {"sshd": [], "vel": []}
        down = {"sshd": [], "vel": []}
        for _ in range(THROUGHPUT_RUNS):
            tput["sshd"].append(BYTES / timed(pipe(theirs), env_theirs, cpu="sshd") / 1e6)
            tput["vel"].append(BYTES / timed(pipe(ours), env_ours, peers.user, cpu="vel") / 1e6)
            down["sshd"].append(BYTES / timed(pull(theirs), env_theirs, cpu="sshd") / 1e6)
            down["vel"].append(BYTES / timed(pull(ours), env_ours, peers.user, cpu="vel") / 1e6)
        med = {k: {"lat": statistics.median(lat[k]) * 1000, "tput": statistics.median(tput[k]),
                   "down": statistics.median(down[k])} for k in lat}
        print("cipher %s; 1 GiB `cat > /dev/null` (up) and `head -c 1G /dev/zero` (down) x%d, `ssh ... true` x%d; "
              "medians; machine load %.1f %.1f %.1f" % ((CIPHER, THROUGHPUT_RUNS, LATENCY_RUNS) + os.getloadavg()))
        if not account.name:
            print("  (not root: sshd's side runs as the current user, with that user's shell start-up files)")
        print("  %-40s %13s %13s %10s %16s" % ("", "up", "down", "latency", "CPU s/GiB"))
        for k, label in (("sshd", "sshd on 127.0.0.1"), ("vel", "ssh -> vel proxy -> loopmesh -> core")):
            print("  %-40s %8.1f MB/s %8.1f MB/s %7.1f ms %16s" % (label, med[k]["tput"], med[k]["down"],
                                                                 med[k]["lat"], spread(CPU[k])))
        tr = [v / s for v, s in zip(tput["vel"], tput["sshd"])]
        dr = [v / s for v, s in zip(down["vel"], down["sshd"])]
        lr = [v / s for v, s in zip(lat["vel"], lat["sshd"])]
        print("  throughput up   x sshd, min-median-max %s (goal >= 1.1x): %s"
              % (spread(tr), "met" if statistics.median(tr) >= 1.1 else "NOT met"))
        print("  throughput down x sshd, min-median-max %s (goal >= 1.0x): %s"
              % (spread(dr), "met" if statistics.median(dr) >= 1.0 else "NOT met"))
        print("  round trip      x sshd, min-median-max %s (goal <= 0.8x): %s"
              % (spread(lr), "met" if statistics.median(lr) <= 0.8 else "NOT met"))
    finally:
        peers.close()
        sshd.stop()
        account.remove()
        d.remove()


if __name__ == "__main__":
    main()
