"""`vel daemon` and its state directory: the lock, the recovery-required idle and the daemon log."""

import os
import signal
import stat
import time

import pytest

import velkit

# Without a signed-in device the daemon holds its state directory and waits for the identity.
NOT_BUILT = r"native: the Connector configuration cannot be read safely: .*; waiting"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_daemon_takes_its_state_directory_and_exits_0_on_a_signal(home, start_daemon, sig):
    d = start_daemon()
    d.wait_locked()
    d.wait_for_log(NOT_BUILT)
    assert mode(home.state_dir) == 0o700
    assert os.stat(home.state_dir).st_uid == home.user.uid
    lock = os.path.join(home.state_dir, "daemon.lock")
    assert mode(lock) == 0o600
    with open(lock) as f:
        assert f.read() == str(d.pid)  # decimal, no newline
    assert d.stop(sig) == 0


def test_a_second_daemon_is_refused_while_the_first_runs_on(home, start_daemon):
    first = start_daemon()
    first.wait_locked()
    began = time.monotonic()
    second = start_daemon()
    assert second.wait() == 1
    elapsed = time.monotonic() - began
    assert elapsed >= 0.4, "the lock is tried for about half a second"
    second.wait_for_log("native: another vel daemon owns " + home.state_dir)
    assert first.alive()
    with open(os.path.join(home.state_dir, "daemon.lock")) as f:
        assert f.read() == str(first.pid)
    assert first.stop() == 0

    third = start_daemon()
    third.wait_locked()  # the lock went with the first process; the file now holds the new id
    assert third.stop() == 0


@pytest.mark.parametrize("kind", ["group-readable", "symlink", "other-owner"])
def test_a_state_directory_that_is_not_owner_only_leaves_an_idle_daemon(home, start_daemon, kind):
    state = home.state_dir
    if kind == "group-readable":
        home.mkdir(velkit.STATE_DIR, 0o750)
    elif kind == "symlink":
        real = home.mkdir("elsewhere", 0o700)
        home.mkdir(".local/state")
        os.symlink(real, state)
        home.user.chown(state)
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to give the directory to another user")
        home.mkdir(velkit.STATE_DIR, 0o700)
        os.chown(state, 0, 0)
    d = start_daemon()
    d.wait_for_log(
        "native: recovery is required: Code state "
        + state
        + " must be an owner-only directory of this user"
    )
    time.sleep(0.2)
    assert d.alive()
    assert not os.path.exists(os.path.join(state, "daemon.lock"))
    assert d.stop() == 0


def test_the_log_goes_to_daemon_log_only_when_stderr_is_discarded(home, start_daemon):
    d = start_daemon(stderr="devnull")
    d.wait_locked()
    d.wait_for_log(NOT_BUILT)
    path = os.path.join(home.state_dir, "daemon.log")
    assert mode(path) == 0o600
    assert d.stop() == 0

    with velkit.Home() as other:
        e = start_daemon(other)
        e.wait_locked()
        e.wait_for_log(NOT_BUILT)
        assert e.stop() == 0
        assert not os.path.exists(os.path.join(other.state_dir, "daemon.log"))


def test_the_daemon_log_rotates_at_one_mebibyte(home, start_daemon):
    home.mkdir(velkit.STATE_DIR, 0o700)
    old = b"x" * 1023 + b"\n"
    previous = old * 1024  # exactly 1 MiB: the next line would pass the limit
    home.write(velkit.STATE_DIR + "/daemon.log", previous)
    home.write(velkit.STATE_DIR + "/daemon.log.1", b"the oldest generation\n")
    d = start_daemon(stderr="devnull")
    d.wait_locked()
    d.wait_for_log(NOT_BUILT)
    assert d.stop() == 0
    with open(os.path.join(home.state_dir, "daemon.log.1"), "rb") as f:
        assert f.read() == previous
    with open(os.path.join(home.state_dir, "daemon.log"), "rb") as f:
        fresh = f.read().decode()
    assert fresh.count("\n") == 1 and "; waiting" in fresh


def statecheck(home, *args, input=b""):
    return velkit.run([velkit.binary("statecheck")] + list(args), home=home, input=input)


def test_private_reads_refuse_links_other_owners_open_modes_and_oversize(home):
    d = home.mkdir("s", 0o700)
    home.write("s/ok", b"12345")
    home.write("s/group", b"x", 0o640)
    home.write("s/other", b"x", 0o606)
    home.write("s/big", b"123456")
    os.symlink(os.path.join(d, "ok"), os.path.join(d, "link"))
    os.mkfifo(os.path.join(d, "fifo"), 0o600)
    home.user.chown(os.path.join(d, "fifo"))
    theirs = home.write("s/theirs", b"x")
    if os.geteuid() == 0:
        os.chown(theirs, 0, 0)  # another user's file inside the user's own directory

    r = statecheck(home, "read", d, "ok", "5")
    assert (r.returncode, r.stdout) == (0, b"12345")
    cases = {
        "group": b"error: not a bounded private file\n",
        "other": b"error: not a bounded private file\n",
        "big": b"error: not a bounded private file\n",
        "fifo": b"error: not a bounded private file\n",
        "link": b"error: open link: Too many levels of symbolic links\n",
    }
    if os.geteuid() == 0:
        # Root's owner-only file: the kernel already refuses the open (the owner check itself is unit-tested).
        cases["theirs"] = b"error: open theirs: Permission denied\n"
    for name, want in cases.items():
        r = statecheck(home, "read", d, name, "5")
        assert (r.returncode, r.stdout) == (1, want), name

    os.chmod(d, 0o750)
    r = statecheck(home, "read", d, "ok", "5")
    assert (r.returncode, r.stdout) == (1, b"error: not an owner-only directory\n")


def test_replace_never_leaves_a_partial_file(home):
    d = home.mkdir("s", 0o700)
    r = statecheck(home, "replace", d, "f", "600", input=b"old")
    assert r.returncode == 0, r.stdout
    new = b"n" * (1 << 20)
    r = statecheck(home, "replace-killed", d, "f", "600", input=new)
    assert r.returncode == -signal.SIGKILL
    with open(os.path.join(d, "f"), "rb") as f:
        assert f.read() == b"old"
    pending = [n for n in os.listdir(d) if n.startswith(".pending-")]
    assert len(pending) == 1  # the killed writer's temporary file, whole but never renamed
    with open(os.path.join(d, pending[0]), "rb") as f:
        assert f.read() == new
    r = statecheck(home, "read", d, "f", "10")
    assert r.stdout == b"old"
    r = statecheck(home, "replace", d, "f", "640", input=b"next")
    assert r.returncode == 0
    assert mode(os.path.join(d, "f")) == 0o640
    with open(os.path.join(d, "f"), "rb") as f:
        assert f.read() == b"next"
    assert os.stat(os.path.join(d, "f")).st_uid == home.user.uid
