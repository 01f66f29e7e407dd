"""Private network: nodes join through the coordinator fake, dial and accept over mutual TLS, and the peer
filter closes what it no longer allows."""

import datetime
import os
import socket
import ssl
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID

import velkit
from meshkit import Coordinator, Flood, MeshNode

PORT_OFFSET = 40000


@pytest.fixture
def coord():
    c = Coordinator(hold=2.0)
    yield c
    c.close()


@pytest.fixture
def nodes(coord, tmp_path):
    started = []

    def make(name, authkey=None, **kw):
        n = MeshNode(str(tmp_path / name), coord.url, coord.authkey() if authkey is None else authkey, **kw)
        started.append(n)
        return n

    yield make
    for n in started:
        n.close()


def is_closed(node, conn_id):
    return lambda e: e["event"] == "closed" and e["id"] == conn_id


def accepted_from(peer):
    return lambda e: e["event"] == "accepted" and e["peer"]["node_key"] == peer.key


def echo(node, conn_id, text):
    assert node.cmd(f"send {conn_id} {text}")["ok"]
    node.wait_event(lambda e: e["event"] == "data" and e["id"] == conn_id and e["line"] == "echo:" + text)


def connect_both(a, b):
    """A dials B:22 and both sides see the connection."""
    r = a.cmd(f"dial {b.addr}:22")
    assert r["ok"], r
    assert r["peer"]["node_key"] == b.key
    ev = b.wait_event(accepted_from(a))
    echo(a, r["id"], "ping")
    return r["id"], ev["id"]


def test_two_nodes_join_and_connect_when_allowed(nodes):
    b = nodes("b")
    a = nodes("a")
    assert a.addr.startswith("127.100.") and b.addr.startswith("127.100.")
    assert a.addr != b.addr
    b.cmd(f"allow {a.key}")
    assert b.cmd("listen 22")["addr"] == f"{b.addr}:22"
    a_id, b_id = connect_both(a, b)
    ev = b.wait_event(accepted_from(a))
    # The accepted connection names the dialler by its authenticated key and comes from its address.
    assert ev["peer"]["id"] == a.self["id"]
    assert ev["remote"].startswith(a.addr + ":")
    # WhoIs of the accepted connection's endpoint names the authenticated peer.
    who = b.cmd(f"whois {ev['remote']}")
    assert who["ok"] and who["peer"]["node_key"] == a.key
    st = a.cmd("status")
    assert st["state"] == "Running"
    assert st["self"]["node_key"] == a.key
    (peer,) = [p for p in st["peers"] if p["peer"]["node_key"] == b.key]
    assert peer["online"] is True
    assert peer["direct"] == f"{b.addr}:{22 + PORT_OFFSET}"
    # The names the network computes keep duplicates apart.
    assert {a.self["name"], b.self["name"]} == {"vel", "vel-1"}


def test_peer_not_allowed_is_closed_by_accept_and_later_allowed_one_gets_through(nodes):
    b = nodes("b")
    a = nodes("a")
    c = nodes("c")
    b.cmd(f"allow {c.key}")
    b.cmd("listen 22")
    r = a.cmd(f"dial {b.addr}:22")
    assert r["ok"], r  # A allows everyone; the refusal is B's
    a.wait_event(is_closed(a, r["id"]))
    # Accept returned only the next allowed connection.
    rc = c.cmd(f"dial {b.addr}:22")
    assert rc["ok"]
    b.wait_event(accepted_from(c))
    echo(c, rc["id"], "from-c")
    assert not b.has_event(accepted_from(a))


def test_dial_errors_name_the_address(nodes, coord):
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22")
    prefix = a.addr.rsplit(".", 1)[0]
    r = a.cmd(f"dial {prefix}.250:22")
    assert not r["ok"]
    assert r["error"].startswith(f"connector: {prefix}.250:22 is not a current peer: ")
    r = a.cmd("dial 127.0.0.1:22")
    assert r["error"].startswith("connector: 127.0.0.1:22 is not a current peer: ")
    a.cmd("allow none")
    r = a.cmd(f"dial {b.addr}:22")
    assert r == {"ok": False, "error": f"connector: {b.addr}:22 is not allowed"}
    assert not b.has_event(lambda e: e["event"] == "accepted")
    a.cmd("allow all")
    # The network itself refuses what is not on it, and ports outside the private range.
    for addr in ("127.0.0.1:22", f"{prefix}.250:22", "10.0.0.1:22"):
        assert a.cmd(f"rawdial {addr}") == {"ok": False,
                                            "error": "tailnet: refusing a connection outside the private network"}
    assert not a.cmd(f"rawdial {b.addr}:30000")["ok"]
    assert a.cmd(f"rawdial {b.addr}:22")["ok"]
    # An IPv4-mapped IPv6 address reaches the IPv4 peer.
    r = a.cmd(f"dial [::ffff:{b.addr}]:22")
    assert r["ok"] and r["peer"]["node_key"] == b.key and r["remote"] == f"{b.addr}:22"


def test_revalidate_closes_connections_the_new_allowed_set_drops(nodes):
    b = nodes("b")
    a = nodes("a")
    c = nodes("c")
    b.cmd(f"allow {a.key},{c.key}")
    b.cmd("listen 22")
    a_id, _ = connect_both(a, b)
    c_id, _ = connect_both(c, b)
    b.cmd(f"allow {c.key}")
    assert b.cmd("revalidate")["ok"]
    a.wait_event(is_closed(a, a_id))
    echo(c, c_id, "still-here")
    assert not c.has_event(is_closed(c, c_id))


def test_removal_from_the_map_closes_the_connection(nodes, coord):
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22")
    a_id, b_id = connect_both(a, b)
    assert coord.call("drop", {"node_key": a.key})["ok"]
    # B's watch reports the removal and revalidation closes the connection; nobody called revalidate.
    b.wait_event(is_closed(b, b_id))
    a.wait_event(is_closed(a, a_id))
    who = b.cmd(f"whois {a.addr}")
    assert not who["ok"]


def test_broken_stream_logs_once_closes_and_refuses(nodes, coord):
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22")
    a.cmd("listen 22")
    a_id, b_id = connect_both(a, b)
    coord.call("break", {"node_key": b.key})
    line = b.wait_event(lambda e: e["event"] == "log" and "refusing connections" in e["line"])["line"]
    assert line.startswith("connector: tailnet: network map watch ended")
    assert line.endswith("; refusing connections")
    b.wait_event(is_closed(b, b_id))
    a.wait_event(is_closed(a, a_id))
    # New connections are closed at once; B's own dials fail.
    r = a.cmd(f"dial {b.addr}:22")
    if r["ok"]:
        a.wait_event(is_closed(a, r["id"]))
    assert b.cmd(f"dial {a.addr}:22") == {"ok": False, "error": "connector: node is closed"}
    time.sleep(1)
    assert sum("refusing connections" in l for l in b.logs()) == 1


def test_half_close_carries_both_ways(nodes):
    """An end of input on one side reaches the other and the reverse direction keeps flowing."""
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22")
    a_id, b_id = connect_both(a, b)
    for i in range(20):
        echo(a, a_id, f"line-{i}-" + "x" * 3000)


@pytest.mark.parametrize("dialler,listener", [("direct", "direct"), ("direct", "socket"), ("socket", "direct")])
def test_direct_use_carries_lines_and_the_end_like_the_socket(nodes, dialler, listener):
    """A connection used through Read and Write talks to either kind of far end; its fd() is then -1, and a
    connection used through its socket refuses the direct calls."""
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22" + (" direct" if listener == "direct" else ""))
    r = a.cmd(f"dial {b.addr}:22" + (" direct" if dialler == "direct" else ""))
    assert r["ok"], r
    ev = b.wait_event(accepted_from(a))
    for i in range(20):
        echo(a, r["id"], f"line-{i}-" + "y" * (i * 997))
    for node, conn_id, how in ((a, r["id"], dialler), (b, ev["id"], listener)):
        got = node.cmd(f"fd {conn_id}")
        if how == "direct":
            assert (got["fd"], got["direct_refused"]) == (-1, "")
        else:
            assert got["fd"] >= 0
            assert got["direct_refused"] == "loopmesh: the connection is in use through its socket"
    assert a.cmd(f"close {r['id']}")["ok"]
    b.wait_event(is_closed(b, ev["id"]))
    a.wait_event(is_closed(a, r["id"]))


def test_status_reports_a_silent_peer_offline(tmp_path):
    coord = Coordinator(hold=0.5, online=1.0)
    try:
        a = MeshNode(str(tmp_path / "a"), coord.url, coord.authkey())
        c = MeshNode(str(tmp_path / "c"), coord.url, coord.authkey())
        def online():
            # C may not be in A's map yet right after it joined.
            return any(p["online"] for p in a.cmd("status")["peers"] if p["peer"]["node_key"] == c.key)

        def wait_online(want):
            velkit.poll(lambda: online() == want, 15, 0.2)
            return online()

        assert wait_online(True) is True  # once C polls the map
        c.close()
        assert wait_online(False) is False
        a.close()
    finally:
        coord.close()


# ---- identities that are not what they claim ----


def make_cert(tmp_path, name, key=None):
    key = key or Ed25519PrivateKey.generate()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, None))
    cp, kp = tmp_path / f"{name}.crt", tmp_path / f"{name}.key"
    cp.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    kp.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()))
    return str(cp), str(kp), key


def node_key_of(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return "nodekey:" + raw.hex()


def register_key(coord, key, authkey):
    stamp = str(int(time.time()))
    nk = node_key_of(key)
    sig = key.sign(f"loopmesh-register\n{nk}\n{stamp}".encode()).hex()
    status, reply = coord.post("/register", {"node_key": nk, "hostname": "intruder", "auth_key": authkey,
                                             "time": stamp, "sig": sig})
    assert status == 200, reply
    return reply


def client_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    return ctx


def spoofed_socket(src_ip, dst_ip, dst_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((src_ip, 0))
    s.connect((dst_ip, dst_port))
    return s


def refused(s):
    """True when the far side ends the connection without sending application data."""
    try:
        s.sendall(b"ping\n")
        data = s.recv(100)
        return data == b""
    except (ssl.SSLError, ConnectionError, OSError):
        return True


@pytest.mark.parametrize("how", ["plain-tcp", "unknown-key", "registered-key-wrong-address", "no-client-cert"])
def test_a_process_posing_as_a_node_is_refused(nodes, coord, tmp_path, how):
    b = nodes("b")
    a = nodes("a")
    b.cmd("listen 22")
    cert, keyfile, key = make_cert(tmp_path, "intruder")
    if how == "registered-key-wrong-address":
        # A key the map does list, but at another address than the one the connection comes from.
        register_key(coord, key, coord.authkey())
    s = spoofed_socket(a.addr, b.addr, 22 + PORT_OFFSET)  # poses as A by its address
    endpoint = "%s:%d" % s.getsockname()
    if how == "plain-tcp":
        assert refused(s)
    else:
        if how == "no-client-cert":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        else:
            ctx = client_context(cert, keyfile)
        try:
            t = ctx.wrap_socket(s)
            assert refused(t)
        except (ssl.SSLError, ConnectionError, OSError):
            pass
    b.wait_event(lambda e: e["event"] == "log" and e["line"].startswith(f"loopmesh: refused a connection from {endpoint}"))
    # WhoIs never names a peer for an endpoint it has not authenticated, even one at A's address.
    who = b.cmd(f"whois {endpoint}")
    assert not who["ok"], who
    assert not b.has_event(lambda e: e["event"] == "accepted")
    s.close()
    # The real A still gets through.
    connect_both(a, b)


def test_dial_refuses_a_listener_without_the_maps_key(nodes, tmp_path):
    a = nodes("a")
    c = nodes("c")
    c_addr = c.addr
    c.close()  # C stays in the map, but nothing of C listens any more
    cert, keyfile, _ = make_cert(tmp_path, "impostor")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, keyfile)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((c_addr, 22 + PORT_OFFSET))
    srv.listen(4)
    got = []

    def serve():
        try:
            conn, _ = srv.accept()
            with ctx.wrap_socket(conn, server_side=True) as t:
                t.sendall(b"hello from the impostor\n")
                got.append(t.recv(100))
        except (ssl.SSLError, OSError):
            pass

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    r = a.cmd(f"dial {c_addr}:22")
    assert not r["ok"]
    assert "not the network map's key" in r["error"], r
    th.join(10)
    srv.close()
    assert not any(got)


# ---- a local flood of idle connections ----


@pytest.mark.parametrize("sources", ["kernel-chosen", "many-unlisted", "a-listed-node"])
def test_dials_get_through_a_local_flood_of_idle_connections(nodes, sources):
    """A local process keeps 200 connections to B's private port open without sending a byte and reopens each
    one B closes; A's dials to B keep succeeding meanwhile. The flood comes from the kernel's source address,
    from 200 addresses the map does not list, or from C's address (a node the map lists, not A)."""
    b = nodes("b")
    a = nodes("a")
    c = nodes("c")
    b.cmd("listen 22")
    bind = {"kernel-chosen": [],
            "many-unlisted": [f"127.77.{i // 200}.{i % 200 + 1}" for i in range(200)],
            "a-listed-node": [c.addr]}[sources]
    flood = Flood(b.addr, 22 + PORT_OFFSET, count=200, sources=bind)
    try:
        dials = []
        end = time.monotonic() + 5  # past the deadline for an idle connection's first bytes
        while time.monotonic() < end or len(dials) < 8:
            r = a.cmd(f"dial {b.addr}:22")
            assert r["ok"], (len(dials), r)
            echo(a, r["id"], f"through-{len(dials)}")
            dials.append(r["id"])
            assert a.cmd(f"close {r['id']}")["ok"]
            time.sleep(0.3)
    finally:
        totals = flood.stop()
    # The flood pressed on B: B closed connections it kept opening.
    assert totals["opened"] >= 200 and totals["closed"] > 0, totals
    assert len(dials) >= 8


def test_a_silent_connection_is_closed_at_the_first_bytes_deadline(nodes):
    """A connection that sends nothing gives its place back after 2 s, long before the 10 s a handshake may take."""
    b = nodes("b")
    b.cmd("listen 22")
    s = socket.create_connection((b.addr, 22 + PORT_OFFSET), timeout=15)
    endpoint = "%s:%d" % s.getsockname()
    start = time.monotonic()
    assert s.recv(1) == b""
    took = time.monotonic() - start
    s.close()
    assert 1.5 <= took < 8, took
    b.wait_event(lambda e: e["event"] == "log" and e["line"] == f"loopmesh: refused a connection from {endpoint}: "
                 "loopmesh: TLS handshake: no bytes from the peer within 2s")


# ---- joining ----


def test_refused_key_logs_the_control_error_and_start_fails(coord, tmp_path):
    k = coord.authkey()
    coord.call("refuse", {"auth_key": k})
    n = MeshNode(str(tmp_path / "n"), coord.url, k, timeout=3, wait=False)
    ev = n.wait_event(lambda e: e["event"] == "start_failed", 15)
    assert "did not reach the network" in ev["error"]
    assert "Received error: this node or auth key is refused" in n.logs()
    n.close()


def test_single_use_key_then_restart_without_key_keeps_the_identity(coord, tmp_path):
    k = coord.authkey()
    state = str(tmp_path / "n")
    n = MeshNode(state, coord.url, k)
    first = n.self
    n.close()
    assert oct(os.stat(state).st_mode & 0o777) == "0o700"
    assert oct(os.stat(os.path.join(state, "node.json")).st_mode & 0o777) == "0o600"
    # Restart: no key needed, same node.
    n = MeshNode(state, coord.url, "")
    assert n.self == first
    n.close()
    # A fresh node cannot reuse the single-use key, nor join without one.
    m = MeshNode(str(tmp_path / "m"), coord.url, k, timeout=2, wait=False)
    m.wait_event(lambda e: e["event"] == "start_failed", 10)
    assert "Received error: invalid auth key" in m.logs()
    m.close()
    m = MeshNode(str(tmp_path / "m2"), coord.url, "", timeout=2, wait=False)
    m.wait_event(lambda e: e["event"] == "start_failed", 10)
    assert any(l.startswith("Received error: node not registered") for l in m.logs())
    m.close()


@pytest.mark.parametrize("content", [b"", b"{not json", b'{"format":1,"private_key":"privkey:zz"}',
                                     b'{"format":2,"private_key":"privkey:' + b"00" * 32 + b'"}'])
def test_corrupt_identity_is_reported_and_kept(coord, tmp_path, content):
    state = tmp_path / "n"
    state.mkdir(mode=0o700)
    f = state / "node.json"
    f.write_bytes(content)
    f.chmod(0o600)
    n = MeshNode(str(state), coord.url, coord.authkey(), timeout=3, wait=False)
    ev = n.wait_event(lambda e: e["event"] == "start_failed", 10)
    assert ev["identity_unreadable"] is True, ev
    assert f.read_bytes() == content
    n.close()


def test_state_directory_checks(coord, tmp_path):
    loose = tmp_path / "loose"
    loose.mkdir(mode=0o755)
    loose.chmod(0o755)
    n = MeshNode(str(loose), coord.url, coord.authkey(), timeout=3, wait=False)
    ev = n.wait_event(lambda e: e["event"] == "start_failed", 10)
    assert ev["error"] == f"connector: state directory {loose} must be an owner-only directory"
    n.close()
    target = tmp_path / "target"
    target.mkdir(mode=0o700)
    link = tmp_path / "link"
    link.symlink_to(target)
    n = MeshNode(str(link), coord.url, coord.authkey(), timeout=3, wait=False)
    ev = n.wait_event(lambda e: e["event"] == "start_failed", 10)
    assert ev["error"] == f"connector: state directory {link} must be an owner-only directory"
    n.close()
