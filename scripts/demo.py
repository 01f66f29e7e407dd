"""The demo behind `make run`: the fake cloud with its mesh coordinator, two `vel daemon`s as two machines A and
B (each for an unprivileged user with its own short HOME, a signed-in device and a stand-in core), leases that let
A reach B, A's control socket dialling B's SSH service over the private network, and stock ssh running commands
on B through that dial.

Run with Debian's python3 and the build directory as the only argument; the fakes and harness come from testkit/.
"""

import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("VEL_BUILD", os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build"))
os.environ.setdefault("VEL_SOURCE", os.path.dirname(here))
sys.path.insert(0, os.path.join(here, "..", "testkit"))
sys.path.insert(0, os.path.join(here, "..", "testkit", "tests"))

import velkit  # noqa: E402
from daemonkit import Cloud, Machine, dial_until_ok, let_reach  # noqa: E402


def step(text):
    print("\n== " + text, flush=True)


def show_log(machine, lines=12):
    for line in machine.daemon.log_text().splitlines()[-lines:]:
        print("   " + line)


def main():
    step("starting the fake cloud (device API, control channel, mesh coordinator)")
    cloud = Cloud()
    print("   " + cloud.origin)
    machines = []
    try:
        a = Machine(cloud, "dev_a")
        b = Machine(cloud, "dev_b")
        machines = [a, b]
        a.conn.set_intent(True)
        b.conn.set_intent(True)
        for name, m in (("A", a), ("B", b)):
            step(f"machine {name}: vel daemon for uid {m.home.user.uid} with HOME={m.home.path}")
            m.start()
        for name, m in (("A", a), ("B", b)):
            st = m.wait_status(lambda s: s.get("connected") is True)
            print(f"   {name} daemon.sock status: {json.dumps(st)}")

        step("a second daemon for A's HOME is refused while the first runs on")
        second = velkit.run([velkit.binary("vel"), "daemon", "-core-python", a.core], home=a.home, timeout=20)
        print("   exit status %d: %s" % (second.returncode, second.stderr.decode().strip().splitlines()[-1]))

        step("the cloud sends leases: A may reach B (alias mac-b), B admits A's node key")
        ka, kb = let_reach(cloud, a, b, "mac-b")
        print(f"   A's node key {ka}\n   B's node key {kb}")

        step("on A: `dial mac-b.vel` on daemon.sock, as `vel proxy` will do for ssh")
        s, line = dial_until_ok(a, "mac-b.vel")
        print(f"   A answered {line!r}")
        if line != b"ok\n":
            raise SystemExit("demo: the dial was not accepted")
        print(f"   A's status while the stream is open: {json.dumps(a.status())}")
        s.send(b"SSH-2.0-demo\r\n")
        print(f"   B's SSH service greets: {s.readline()!r}")
        s.close()

        step("on A: stock ssh to mac-b.vel, with a ProxyCommand that speaks `dial` (as `vel proxy` will)")
        host_key = velkit.poll(lambda: cloud.call("/mesh/_test/bindings")["hosts"].get(b.device_id), 30, 0.2)
        known = a.home.write("known_hosts", "mac-b.vel %s\n" % " ".join(host_key["host_key"].split()[:2]), 0o644)
        proxy = "/usr/bin/python3 %s %s %%h Terminal" % (os.path.join(here, "..", "testkit", "tests", "dialproxy.py"),
                                                           a.sock)
        argv = ["ssh", "-F", "/dev/null", "-o", "ProxyCommand=" + proxy, "-o", "UserKnownHostsFile=" + known,
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-l", b.home.user.name, "mac-b.vel",
                "echo \"on B: user $USER, home $HOME, cwd $(pwd)\"; exit 3"]
        r = velkit.run(argv, env={"PATH": "/usr/bin:/bin", "HOME": a.home.path}, user=a.home.user, timeout=60)
        for line in (r.stdout + r.stderr).decode().splitlines():
            print("   " + line)
        print(f"   ssh exit status {r.returncode} (the command's)")

        step("names that are not this machine's peers are refused")
        for req in (b"dial other.vel\n", b"dial mac-b\n"):
            print(f"   {req.decode().strip()!r:18} -> {a.request(req).decode().strip()!r}")

        step("A's log")
        show_log(a)

        step("stopping both daemons with SIGTERM")
        for name, m in (("A", a), ("B", b)):
            code = m.daemon.stop()
            sock_left = os.path.exists(m.sock)
            print(f"   {name}: exit status {code}; daemon.sock removed: {not sock_left}")
        print("\n`vel proxy`, the GitHub broker and the local gateway are not built yet (README).")
    finally:
        for m in machines:
            m.close()
        cloud.close()


if __name__ == "__main__":
    main()
