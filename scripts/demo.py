"""The demo behind `make run`: the fake cloud with its mesh coordinator, two `vel daemon`s as two machines A and
B (each for an unprivileged user with its own short HOME, a signed-in device and a stand-in core), leases that let
A reach B, and A's control socket dialling B over the private network.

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
        b.daemon.wait_for_log(r"native: the SSH service is not part of this build; closed a connection from "
                              r"\S+ after 14 bytes")
        s.close()
        step("B's log: the bytes crossed the private network to B's port 22")
        show_log(b, 6)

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
        print("\nThe SSH service, `vel proxy`, the GitHub broker and the local gateway are not built yet (README).")
    finally:
        for m in machines:
            m.close()
        cloud.close()


if __name__ == "__main__":
    main()
