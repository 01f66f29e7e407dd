# ctest: HEAVY (two daemons and a broker at once)
"""git through the GitHub broker inside real SSH sessions: Machine A runs stock ssh to Machine B, whose core
includes GitHub; B's sessions get the broker's environment, and git there clones and pushes through B's broker to
the fake cloud's git-http-backend. A lease that takes "github" from A's source removes a running session's
route file."""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

import velkit
from sshkit import NAME, Peers

CAPS = {"protocol": 4, "github": "include", "github_client": "", "version": "fake-1",
        "policies": {"read_only": "ready", "workspace": "ready", "full_access": "ready"}}


def sh(*argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    assert r.returncode == 0, (argv, r.stderr)
    return r.stdout


def bare_repository(root):
    bare = os.path.join(root, "o", "r.git")
    os.makedirs(os.path.dirname(bare))
    sh("git", "init", "-q", "--bare", "-b", "main", bare)
    work = tempfile.mkdtemp(prefix="velseed-")
    sh("git", "init", "-q", "-b", "main", work)
    sh("git", "-C", work, "-c", "user.name=S", "-c", "user.email=s@example.com", "commit", "-q", "--allow-empty",
       "-m", "first")
    sh("git", "-C", work, "push", "-q", bare, "main")
    shutil.rmtree(work)
    return bare


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def peers():
    root = tempfile.mkdtemp(prefix="velgit-")
    bare = bare_repository(root)
    p = Peers(cloud_extra=["--git-root", root], b_core={"capabilities": CAPS})
    p.bare = bare
    # B's user: a global git configuration that sends anything unrouted to a dead proxy.
    p.b.home.write(".gitconfig", "[user]\n\tname = B\n\temail = b@example.com\n[http]\n\tproxy = "
                   "http://127.0.0.1:%d\n" % dead_port(), 0o644)
    p.work = tempfile.mkdtemp(prefix="vgw-", dir="/tmp")
    os.chmod(p.work, 0o777)
    try:
        p.set_lease(allow=("models", "github"))
        yield p
    finally:
        p.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(p.work, ignore_errors=True)


def test_a_clone_and_a_push_inside_an_ssh_session(peers):
    clone = os.path.join(peers.work, "c")
    script = ("set -e; git clone -q https://github.com/o/r %s; cd %s; echo hello > f; git add f; "
              "git commit -qm second; git push -q origin main; git rev-parse HEAD" % (clone, clone))
    r = peers.ssh(script, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr, peers.b.daemon.log_text())
    head = r.stdout.decode().strip()
    assert sh("git", "--git-dir", peers.bare, "rev-parse", "main").strip() == head
    sh("git", "--git-dir", peers.bare, "fsck", "--strict")
    # The launch handed the core the broker's environment and the daemon's own executable as the client.
    launch = [x for x in peers.launches() if x.get("kind") == "exec"][-1]
    env = launch["github"]["environment"]
    assert sorted(env) == ["GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "VEL_BROKER",
                           "VEL_BROKER_CAPABILITY"]
    assert os.path.realpath(launch["github"]["client"]) == os.path.realpath(velkit.binary("vel"))
    # The session's routing ended with it.
    assert not os.path.exists(env["GIT_CONFIG_VALUE_0"])


def test_a_lease_without_github_removes_a_running_sessions_route(peers):
    go = os.path.join(peers.work, "go")
    script = ("git ls-remote https://github.com/o/r >/dev/null && echo routed; "
              "while [ ! -e %s ]; do sleep 0.1; done; "
              "test -e \"$GIT_CONFIG_VALUE_0\" && echo still || echo gone; "
              "git ls-remote https://github.com/o/r >/dev/null 2>&1 && echo reached || echo unreached" % go)
    e = {"PATH": "/usr/bin:/bin", "HOME": peers.dir}
    p = subprocess.Popen(peers.user.wrap(peers.ssh_argv(NAME, script)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=e)
    try:
        ready = select.select([p.stdout], [], [], 60)[0]
        assert ready
        assert p.stdout.readline() == b"routed\n", p.stderr.read1(65536) if hasattr(p.stderr, "read1") else ""
        peers.set_lease(allow=("models",))
        with open(go, "w") as f:
            f.write("go")
        out, _ = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert out == b"gone\nunreached\n"
