# ctest: HEAVY (two daemons at once)
"""daemon.sock's places with real daemons A and B: `watch` and `dial` connections, which last as long as their
clients, leave room for short requests and for further dials (a new `ssh b.vel` through `vel proxy`); watches
beyond their own limit are refused with a line."""

import json

import pytest

import velkit

from daemonkit import Crowd
from peerkit import PeerAccess

WATCH_LIMIT = 1024
TOO_MANY_WATCHES = (b'{"error":{"code":"too_many_watches","message":"this computer already has 1024 open watches; '
                    b'close one and try again"}}\n')


@pytest.fixture(scope="module")
def peers():
    p = PeerAccess(odd_home=False, offline=False)
    yield p
    p.close()


def is_view(line):
    try:
        v = json.loads(line)
    except ValueError:
        return False
    return isinstance(v, dict) and "live" in v and "error" not in v


def test_long_lived_connections_leave_room_and_watches_beyond_the_limit_are_refused(peers):
    a = peers.a
    crowd = Crowd(a.sock, a.home.user)
    try:
        watches = crowd.open(100, "watch")
        assert all(is_view(line) for line in watches), watches[-1]
        # B's SSH service takes at most 16 connections at once from one machine, so each dial leaves B at once
        # (B refuses its SSH version) while A keeps it: the client has not ended its side. Ten at a time: the
        # mesh takes at most 16 handshakes at once from one node.
        dials, ended = [], []
        for _ in range(7):
            dials += crowd.open(10, "dial b.vel")
            # B refuses each at once on an idle machine; the bound only guards against a hang.
            ended += crowd.send_to_last(10, "SSH-1.0-probe\r", within=180)
        assert dials == [b"ok\n"] * 70, [line for line in dials if line != b"ok\n"][:1]
        # B ends each: with its version line, or at once without a word while the connections of the batch
        # before still count against its 16 (B counts one off after closing it). None is left hanging.
        assert all(out == b"" or out.startswith(b"SSH-2.0-Velmora\r\n") for out in ended), ended
        assert not any(out.endswith(b"<timeout>") for out in ended), ended

        # Short requests and new dials are served beside them.
        assert json.loads(a.request(b"status\n", timeout=10)) == {"connected": True, "in_use": True}
        r = peers.ssh("b.vel", "true", timeout=60)
        assert r.returncode == 0, r.stderr

        more = crowd.open(WATCH_LIMIT - 100, "watch")
        assert all(is_view(line) for line in more), [line for line in more if not is_view(line)][:1]
        assert crowd.open(1, "watch") == [TOO_MANY_WATCHES]
        assert a.request(b"status\n", timeout=10).startswith(b'{"connected":true')

        # A watch that ends gives its place back (the daemon hears of the end on its own time).
        crowd.close_last(2)  # the refused one and one watcher
        def watch_again():
            got = crowd.open(1, "watch")[0]
            if got == TOO_MANY_WATCHES:
                crowd.close_last(1)
                return None
            return got

        got = velkit.poll(watch_again, 20)
        assert got and is_view(got), got
    finally:
        crowd.close()
