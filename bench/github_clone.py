"""git clone of a repository with about 50 MB of history through the GitHub broker, against the same clone
straight from the fake cloud's git path (git sending the ticket itself), in one run. Figures only; the goal is a
broker throughput of at least 0.9 of the direct one.

Both clones run as the test user over TLS to loopback: through the broker (git -> broker -> fake cloud ->
git-http-backend) and directly (git -> fake cloud -> git-http-backend). Each is run ROUNDS times, alternating,
and the medians are compared; each round's ratio gives the min, median and max.

Run: VEL_BUILD=build /usr/bin/python3 bench/github_clone.py [MB] [ROUNDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests", "broker"))

import test_github_broker as kit  # noqa: E402
from github_ticket import signed_ticket  # noqa: E402


def fill(bare, megabytes):
    """`megabytes` commits of one incompressible 1 MB file each, written with git fast-import."""
    stream = bytearray()
    for i in range(megabytes):
        blob = os.urandom(1 << 20)
        stream += b"blob\nmark :%d\ndata %d\n" % (2 * i + 1, len(blob)) + blob + b"\n"
        stream += (b"commit refs/heads/main\nmark :%d\ncommitter B <b@example.com> %d +0000\ndata 4\nbulk\n"
                   % (2 * i + 2, 1700000000 + i))
        if i > 0:
            stream += b"from :%d\n" % (2 * i)
        stream += b"M 100644 :%d file%d\n\n" % (2 * i + 1, i)
    subprocess.run(["git", "--git-dir", bare, "fast-import", "--quiet", "--force"], input=bytes(stream),
                   check=True)
    subprocess.run(["git", "--git-dir", bare, "gc", "--quiet"], check=True)


def timed_clone(world, url, session, extra_args):
    dest = os.path.join(world.home.path, "bench-clone")
    shutil.rmtree(dest, ignore_errors=True)
    start = time.monotonic()
    r = world.git(*extra_args, "clone", "-q", "--no-checkout", url, dest, session=session, timeout=600)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    shutil.rmtree(dest, ignore_errors=True)
    return took


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    world = kit.World()
    try:
        bare = world.make_repository("bench", "big")
        fill(bare, megabytes)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(bare) for f in fs)
        s = world.open("full_access")
        ticket = signed_ticket(world, "bench/big", ["read"])
        direct_url = world.cloud.url + "/api/devices/%s/code/github/git/bench/big" % kit.DEVICE
        direct_args = ["-c", "http.extraHeader=Authorization: Bearer " + ticket,
                       "-c", "http.sslCAInfo=" + world.cert, "-c", "http.proxy="]
        broker, direct = [], []
        timed_clone(world, "https://github.com/bench/big", s, [])  # warm both caches once
        timed_clone(world, direct_url, None, direct_args)
        for _ in range(rounds):
            broker.append(timed_clone(world, "https://github.com/bench/big", s, []))
            direct.append(timed_clone(world, direct_url, None, direct_args))
        b, d = statistics.median(broker), statistics.median(direct)
        ratios = sorted(y / x for x, y in zip(broker, direct))
        print("repository: %.1f MB on disk, %d commits of 1 MB; machine load %.1f %.1f %.1f"
              % ((size / 1e6, megabytes) + os.getloadavg()))
        print("clone through the broker: median %.3f s (%s)" % (b, " ".join("%.3f" % x for x in broker)))
        print("clone straight from the cloud: median %.3f s (%s)" % (d, " ".join("%.3f" % x for x in direct)))
        print("broker throughput / direct throughput, per round: min %.2f, median %.2f, max %.2f (goal >= 0.90)"
              % (ratios[0], statistics.median(ratios), ratios[-1]))
    finally:
        world.close()


if __name__ == "__main__":
    main()
