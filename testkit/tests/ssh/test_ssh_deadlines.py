# ctest: HEAVY (two daemons at once)
"""B's SSH service at its deadlines and limits, with B's periods scaled down (the scaleddaemon test program):
set-up within 2 s instead of 20 s, a keep-alive every 1 s instead of 15 s answered within 2 s instead of 45 s.
A client that says nothing is cut at the deadline; a client that stops answering keep-alives is cut; a client
that answers them is not; a 17th connection from one node key is closed at once."""

import asyncio
import signal
import socket
import time

import pytest

import velkit
import sshkit
from sshkit import Peers

HANDSHAKE = 2.0
KEEPALIVE = 1.0
KEEPALIVE_WAIT = 2.0


@pytest.fixture(scope="module")
def peers():
    p = Peers(b_program="scaleddaemon", b_extra=["-ssh-handshake-ms", "2000", "-ssh-keepalive-ms", "1000",
                                                  "-ssh-keepalive-wait-ms", "2000"])
    yield p
    p.close()


@pytest.fixture
def relay(peers):
    p, port = peers.relay()
    yield port
    p.kill()
    p.wait()


def closed_after(sock, limit):
    """Seconds until the peer closed `sock` (reading nothing before), or None within `limit`."""
    start = time.monotonic()
    sock.settimeout(limit)
    try:
        data = sock.recv(4096)
    except socket.timeout:
        return None, b""
    return time.monotonic() - start, data


def test_a_silent_client_is_cut_at_the_deadline(peers, relay):
    s = socket.create_connection(("127.0.0.1", relay))
    try:
        took, data = closed_after(s, 20)
    finally:
        s.close()
    # The server speaks only after the client's first bytes: nothing arrives before the cut.
    assert data == b""
    assert took is not None and HANDSHAKE - 0.5 <= took < HANDSHAKE + 8, took


def test_a_client_that_stops_answering_keepalives_is_cut(peers):
    argv = peers.ssh_argv(sshkit.NAME, "echo running; sleep 60")
    p = velkit.Process(argv, env={"PATH": "/usr/bin:/bin", "HOME": peers.dir}, user=peers.user)
    try:
        p.wait_for("running", stream="stdout", timeout=30)
        assert peers.b.status()["in_use"] is True
        p.send_signal(signal.SIGSTOP)
        cut = velkit.poll(lambda: peers.b.status()["in_use"] is False, KEEPALIVE + KEEPALIVE_WAIT + 15, 0.2)
        assert cut
    finally:
        p.send_signal(signal.SIGCONT)
        p.kill()


def test_a_client_that_answers_keepalives_stays(peers):
    r = peers.ssh("sleep %d; echo alive" % int(KEEPALIVE + KEEPALIVE_WAIT + 3))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"alive\n"


def test_the_17th_connection_of_one_node_key_is_closed_at_once(peers, relay):
    async def go():
        conns = [await sshkit.asyncssh_connect(peers, relay) for _ in range(16)]
        try:
            s = socket.create_connection(("127.0.0.1", relay))
            s.sendall(b"SSH-2.0-probe\r\n")
            took, data = closed_after(s, 10)
            s.close()
            conns.pop().close()
            await asyncio.sleep(0.5)
            again = None
            for _ in range(20):
                try:
                    c = await sshkit.asyncssh_connect(peers, relay)
                    again = (await c.run("echo again")).stdout
                    c.close()
                    break
                except (OSError, Exception):  # the slot may still be held for a moment
                    await asyncio.sleep(0.2)
            return took, data, again
        finally:
            for c in conns:
                c.close()
    took, data, again = asyncio.run(go())
    assert data == b"" and took is not None and took < HANDSHAKE, took
    assert again == "again\n"


def test_the_daemon_stops_promptly_with_sessions_running():
    """SIGTERM ends B's daemon with exit status 0 while a session's command runs on; the service's tasks end
    with the daemon and do not wait for the command."""
    p = Peers()
    try:
        argv = p.ssh_argv(sshkit.NAME, "echo running; exec sleep 60")
        client = velkit.Process(argv, env={"PATH": "/usr/bin:/bin", "HOME": p.dir}, user=p.user)
        try:
            client.wait_for("running", stream="stdout", timeout=30)
            start = time.monotonic()
            assert p.b.daemon.stop(timeout=30) == 0
            assert time.monotonic() - start < 20
            assert client.wait(timeout=30) == 255
        finally:
            client.kill()
    finally:
        p.close()
