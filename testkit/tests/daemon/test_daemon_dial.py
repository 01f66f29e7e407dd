"""Two `vel daemon`s on the loopmesh network: `dial` from A reaches B's SSH service on port 22; the
remote-access intent switched off on A cuts the open stream."""

import pytest

from daemonkit import dial_until_ok, reaching_pair


@pytest.fixture
def pair():
    with reaching_pair("mac-b") as (cloud, a, b, _, _):
        yield cloud, a, b


def test_dial_reaches_the_peers_port_22_and_names_are_checked(pair):
    cloud, a, b = pair
    s, line = dial_until_ok(a, "Mac-B.VEL")
    try:
        assert line == b"ok\n", line
        assert a.status()["in_use"] is True
        s.send(b"SSH-2.0-probe\r\n")
        # B's SSH service answers once the client has spoken.
        assert s.readline() == b"SSH-2.0-Velmora\r\n"
    finally:
        s.close()
    assert a.request(b"dial other.vel\n") == b"error other.vel is not a machine this computer can use\n"
    assert a.request(b"dial mac-b\n") == b"error mac-b is not a Velmora host\n"


def test_the_intent_switched_off_cuts_an_open_stream(pair):
    cloud, a, b = pair
    s, line = dial_until_ok(a, "mac-b.vel")
    try:
        assert line == b"ok\n", line
        a.conn.set_intent(False)
        took = s.wait_closed(5)
        assert took is not None and took < 2.5, took
        assert a.wait_status(lambda st: st.get("reason") == "offline", timeout=5)["in_use"] is False
        assert a.request(b"dial mac-b.vel\n") == b"error this computer is disconnected from Velmora\n"
    finally:
        s.close()
