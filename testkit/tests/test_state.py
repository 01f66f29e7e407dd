"""`vel daemon` and its state directory: the lock, the recovery-required idle and the daemon log."""

import os
import signal
import stat
import time

import pytest

import velkit

NOT_BUILT = r"native: start-up beyond the state directory is not built yet; holding .* until a signal"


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
        home.mkdir(velkit.proc.STATE_DIR, 0o750)
    elif kind == "symlink":
        real = home.mkdir("elsewhere", 0o700)
        home.mkdir(".local/state")
        os.symlink(real, state)
        os.lchown(state, home.user.uid, home.user.gid) if os.geteuid() == 0 else None
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to give the directory to another user")
        home.mkdir(velkit.proc.STATE_DIR, 0o700)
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
    home.mkdir(velkit.proc.STATE_DIR, 0o700)
    old = b"x" * 1023 + b"\n"
    previous = old * 1024  # exactly 1 MiB: the next line would pass the limit
    home.write(velkit.proc.STATE_DIR + "/daemon.log", previous)
    home.write(velkit.proc.STATE_DIR + "/daemon.log.1", b"the oldest generation\n")
    d = start_daemon(stderr="devnull")
    d.wait_locked()
    d.wait_for_log(NOT_BUILT)
    assert d.stop() == 0
    with open(os.path.join(home.state_dir, "daemon.log.1"), "rb") as f:
        assert f.read() == previous
    with open(os.path.join(home.state_dir, "daemon.log"), "rb") as f:
        fresh = f.read().decode()
    assert fresh.count("\n") == 1 and "not built yet" in fresh
