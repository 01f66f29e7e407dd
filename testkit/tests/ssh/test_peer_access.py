# ctest: HEAVY (two daemons and OpenSSH at once)
"""Peer access end to end: daemons A and B on loopmesh with the fake cloud and core. A's daemon writes the ssh
client configuration for the lease's hosts and includes it in A's ~/.ssh/config; as A's user, unmodified ssh,
scp, sftp, rsync and git reach B by name through `vel proxy` and A's daemon.sock. A's HOME holds a single
quote, a blank and "%h" throughout."""

import hashlib
import os
import stat

import pytest

import velkit
from peerkit import PeerAccess, app_chain, expected_files

RULES = {
    "head": "vel",
    "foot": "Ask the person who owns this machine.",
    "commands": [{"title": "Deleting files is not allowed here", "note": "Move them to ~/trash instead.",
                  "match": [{"w": [["rm"]]}], "paths": []}],
}
REFUSAL = (b"vel: Deleting files is not allowed here.\r\nMove them to ~/trash instead.\r\n"
           b"Ask the person who owns this machine.\r\n")
MIB = 1 << 20


@pytest.fixture(scope="module")
def peers():
    p = PeerAccess(rules=RULES, record={})
    yield p
    p.close()


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def random_file(path, size, user):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
    user.chown(path)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_the_files_are_written_as_described_and_included_once(peers):
    a = peers.a
    state = a.home.state_dir
    exe = os.path.realpath(velkit.binary("vel"))
    known, config = expected_files(peers.hosts, exe, state)
    with open(os.path.join(state, "known_hosts")) as f:
        assert f.read() == known
    with open(os.path.join(state, "ssh_config")) as f:
        assert f.read() == config
    # B's two names share its one key line, under its main name; the comment of the lease's key is gone.
    assert [line.split()[0] for line in known.splitlines()] == ["b.vel", "c.vel"]
    assert "b@cloud" not in known
    with open(peers.user_config) as f:
        assert f.read() == 'Include "%s/ssh_config"\n' % state
    with open(peers.include_marker, "rb") as f:
        assert f.read() == b""
    for p in ("known_hosts", "ssh_config", "ssh_include"):
        assert mode(os.path.join(state, p)) == 0o600, p
    assert mode(os.path.dirname(peers.user_config)) == 0o700
    assert mode(peers.user_config) == 0o600


@pytest.mark.parametrize("name", ["b.vel", "B.VEL", "b.vel.", "studio.vel", "Studio.Vel."])
def test_ssh_runs_a_command_on_b_by_each_of_its_names(peers, name):
    r = peers.ssh(name, "pwd; echo to-stderr >&2; exit 3")
    assert (r.returncode, r.stdout, r.stderr) == (3, (peers.b.home.path + "\n").encode(), b"to-stderr\n")


def test_a_refused_line_gets_the_rules_text_and_126(peers):
    r = peers.ssh("b.vel", "rm -rf ~/anything")
    assert (r.returncode, r.stdout, r.stderr) == (126, b"", REFUSAL)


@pytest.mark.parametrize("flags", [[], ["-O"]], ids=["sftp-mode", "scp-mode"])
def test_scp_carries_64_mib_each_way(peers, flags):
    tag = "o" if flags else "s"
    up = peers.a_path("up-%s.bin" % tag)
    random_file(up, 64 * MIB, peers.a.home.user)
    r = peers.run(peers.ssh_argv(*flags, up, "b.vel:up-%s.bin" % tag, prog="scp"))
    assert r.returncode == 0, r.stderr
    assert sha256(peers.b_path("up-%s.bin" % tag)) == sha256(up)

    down = peers.b_path("down-%s.bin" % tag)
    random_file(down, 64 * MIB, peers.b.home.user)
    r = peers.run(peers.ssh_argv(*flags, "b.vel:down-%s.bin" % tag, peers.a_path("down-%s.bin" % tag), prog="scp"))
    assert r.returncode == 0, r.stderr
    assert sha256(peers.a_path("down-%s.bin" % tag)) == sha256(down)


def test_sftp_puts_lists_and_gets_in_batch(peers):
    local = peers.a.home.write("note.txt", "from A\n" * 1000)
    batch = peers.a.home.write("batch", "mkdir box\nput note.txt box/note.txt\nls -1 box\nget box/note.txt back.txt\n")
    r = peers.run(peers.ssh_argv("-b", batch, "b.vel", prog="sftp"))
    assert r.returncode == 0, r.stderr
    assert "box/note.txt" in r.stdout.decode()
    with open(peers.b_path("box", "note.txt"), "rb") as f, open(local, "rb") as g:
        assert f.read() == g.read()
    with open(peers.a_path("back.txt"), "rb") as f, open(local, "rb") as g:
        assert f.read() == g.read()


def tree_of(root):
    """Every entry under root: relative path -> (kind, mode, content or link target)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", 0, os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return out


def test_rsync_carries_a_tree_there_and_back(peers):
    home = peers.a.home
    home.mkdir("tree/sub dir/deeper")
    home.write("tree/top.txt", "top\n")
    home.write("tree/run.sh", "#!/bin/sh\necho hi\n", 0o755)
    home.write("tree/sub dir/empty", b"")
    home.write("tree/sub dir/deeper/blob.bin", os.urandom(300000), 0o640)
    os.symlink("../top.txt", peers.a_path("tree", "sub dir", "link"))
    home.user.chown(peers.a_path("tree", "sub dir", "link"))
    rsh = 'ssh -F "%s"' % peers.user_config  # rsync splits this itself: double quotes, no backslashes
    r = peers.run(["rsync", "-a", "-e", rsh, "tree/", "b.vel:tree/"])
    assert r.returncode == 0, r.stderr
    r = peers.run(["rsync", "-a", "-e", rsh, "b.vel:tree/", "back/"])
    assert r.returncode == 0, r.stderr
    want = tree_of(peers.a_path("tree"))
    assert len(want) == 7
    assert tree_of(peers.b_path("tree")) == want
    assert tree_of(peers.a_path("back")) == want


def test_git_clones_pushes_and_clones_a_bare_repository_on_b(peers):
    r = peers.ssh("b.vel", "git init -q --bare -b main repo.git")
    assert r.returncode == 0, r.stderr
    env = {"GIT_SSH_COMMAND": "ssh -F '%s'" % peers.user_config.replace("'", "'\\''"),
           "GIT_AUTHOR_NAME": "A", "GIT_AUTHOR_EMAIL": "a@example.invalid",
           "GIT_COMMITTER_NAME": "A", "GIT_COMMITTER_EMAIL": "a@example.invalid"}

    def git(*args, cwd=None):
        r = peers.run(["git"] + list(args), env=env, cwd=cwd)
        assert r.returncode == 0, (args, r.stderr)
        return r.stdout.decode().strip()

    git("clone", "-q", "b.vel:repo.git", "first")
    first = peers.a_path("first")
    git("symbolic-ref", "HEAD", "refs/heads/main", cwd=first)
    peers.a.home.write("first/readme", "hello from A\n")
    git("add", "readme", cwd=first)
    git("commit", "-q", "-m", "first", cwd=first)
    git("push", "-q", "origin", "main", cwd=first)
    git("clone", "-q", "b.vel:repo.git", "second")
    head = git("rev-parse", "HEAD", cwd=first)
    assert git("rev-parse", "HEAD", cwd=peers.a_path("second")) == head
    with open(peers.a_path("second", "readme")) as f:
        assert f.read() == "hello from A\n"


def test_an_ssh_started_by_codex_is_recorded_as_codex(peers):
    # codex -> sh -> ssh -> vel proxy: the walk starts at the ssh client's parent.
    argv = app_chain(peers.ssh_argv("b.vel", "true"), depth=1, top="codex", scratch=peers.a.home.path)
    r = peers.run(argv)
    assert r.returncode == 0, r.stderr
    recs = peers.wait_records(lambda rs: any(x.get("type") == "connect" and x.get("app") == "Codex" for x in rs))
    connect = [x for x in recs if x.get("type") == "connect" and x.get("app") == "Codex"]
    assert len(connect) == 1
    assert connect[0]["source"] == peers.a.device_id
    assert connect[0]["access"] == "full_access"


@pytest.mark.parametrize("name,text", [
    ("x.vel", b"vel: that .vel name is not a machine this computer can use\n"),
    ("nothing.here.vel", b"vel: that .vel name is not a machine this computer can use\n"),
    ("c.vel", b"vel: c.vel is offline or unreachable\n"),
])
def test_names_that_do_not_reach_a_machine_say_why(peers, name, text):
    r = peers.ssh(name, "true")
    assert r.returncode == 255
    assert r.stderr.startswith(text), r.stderr


def test_without_the_daemon_the_service_is_not_running(peers):
    """Last in this module: it stops A's daemon."""
    assert peers.a.daemon.stop() == 0
    r = peers.ssh("b.vel", "true")
    assert r.returncode == 255
    assert r.stderr.startswith(b"vel: the Velmora Code service is not running on this computer\n"), r.stderr
