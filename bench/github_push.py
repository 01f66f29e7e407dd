"""A team push of about 50 MB through the GitHub broker (which holds it whole on disk, then sends it) against
the same push straight to the fake cloud's git path (git sending the ticket itself), in one run. Figures only;
the goal is a broker throughput of at least 0.9 of the direct one.

Both pushes run as the test user over TLS to loopback: through the broker (git -> broker, held on disk ->
fake cloud -> git-http-backend) and directly (git -> fake cloud -> git-http-backend). Before each push the bare
repository's branch is set back to its first commit, so every push sends the whole pack again. Each is run
ROUNDS times, alternating, and the medians are compared.

Run: VEL_BUILD=build /usr/bin/python3 bench/github_push.py [MB] [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "tests", "broker"))

import test_github_broker as kit  # noqa: E402
from github_ticket import signed_ticket  # noqa: E402


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    world = kit.World()
    try:
        bare = world.make_repository("bench", "big")
        first = kit.sh("git", "--git-dir", bare, "rev-parse", "main").strip()
        world.cloud.call("/_test/github/repo", {"repository": "bench/big", "team": True})
        s = world.open("full_access")
        r, work = world.clone("https://github.com/bench/big", s, name="work")
        assert r.returncode == 0, r.stderr
        # The content to push: incompressible 1 MB files, one commit each.
        for i in range(megabytes):
            path = os.path.join(work, "file%d" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(1 << 20))
            world.user.chown(path)
        run = lambda *a, session=s: world._run_in(list(a), work, session, None, None, 600)  # noqa: E731
        assert run("git", "add", ".").returncode == 0
        assert run("git", "commit", "-q", "-m", "bulk").returncode == 0
        ticket = signed_ticket(world, "bench/big", ["read", "push"])
        direct_url = world.cloud.url + "/api/devices/%s/code/github/git/bench/big" % kit.DEVICE
        direct = ["git", "-c", "http.extraHeader=Authorization: Bearer " + ticket, "-c",
                  "http.sslCAInfo=" + world.cert, "-c", "http.proxy=", "-c", "http.postBuffer=104857600"]

        def timed(argv, session):
            kit.sh("git", "--git-dir", bare, "update-ref", "refs/heads/main", first)
            start = time.monotonic()
            r = run(*argv, session=session)
            took = time.monotonic() - start
            if r.returncode != 0:
                raise RuntimeError(r.stderr.decode())
            return took

        via_broker = ["git", "push", "-q", "--force", "origin", "HEAD:main"]
        straight = direct + ["push", "-q", "--force", direct_url, "HEAD:main"]
        timed(via_broker, s)  # warm both paths once
        timed(straight, None)
        broker, plain = [], []
        for _ in range(rounds):
            broker.append(timed(via_broker, s))
            plain.append(timed(straight, None))
        pushes = [p for p in world.git_requests("git-receive-pack") if p["method"] == "POST"]
        b, d = statistics.median(broker), statistics.median(plain)
        print("push: %d MB in %d files of 1 MB, held whole by the broker (team ticket)" % (megabytes, megabytes))
        print("push through the broker: median %.3f s (%s)" % (b, " ".join("%.3f" % x for x in broker)))
        print("push straight to the cloud: median %.3f s (%s)" % (d, " ".join("%.3f" % x for x in plain)))
        print("broker throughput / direct throughput: %.2f (goal >= 0.90)" % (d / b))
        print("receive-pack POSTs seen by the cloud: %d (expected %d)" % (len(pushes), 2 * (rounds + 1)))
    finally:
        world.close()


if __name__ == "__main__":
    main()
