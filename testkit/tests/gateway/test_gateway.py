# ctest: HEAVY (two daemons, a gateway and headless Chromium at once)
"""A's local web gateway opens pages that programs serve on B, through B's real SSH service: two real daemons on
loopmesh and the fake cloud. The pages' program is an aiohttp application on B's loopback (which is this
machine's), recording what reaches it; beside it a plain TCP service. Chromium (Debian's, driven by
playwright-core) opens a page as a person would, and a page of another origin tries to get in.

Every client of the gateway here runs as A's daemon's own user (the gateway serves no other account): its
sockets are made as that user, and Chromium and node run as that user.

The browser test comes first so that its page is the first of A's table (page port E+1); the offline test comes
last because it stops B."""

import asyncio
import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

import velkit
from velkit import free_entry, free_port
from daemonkit import Cloud, Machine, lease, wait_applied
from pageapp import PageApp, PlainTCP
from sshkit import ALIAS, Peers

HERE = os.path.dirname(os.path.abspath(__file__))
B_NAME = "Studio's Mac"
B_HTML = "Studio&#39;s Mac"  # the name as the message pages write it
TEAM = {"slug": "acme", "name": "Acme & Co"}


ENTRY = free_entry(12)
OWN = velkit.test_user()  # the user the daemons run as


def other_key():
    """An ed25519 public key line that is not B's host key."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    pub = Ed25519PrivateKey.generate().public_key()
    return pub.public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH).decode()


class Gateway:
    """The two machines, with A's lease written by the test: B as host ALIAS, B's entry in A's device list,
    and the team approval of A."""

    def __init__(self):
        self.peers = Peers(a_env={"VEL_LOCAL_PORT": str(ENTRY)})
        self.rev = 0
        try:
            self.set_a()
        except BaseException:
            self.peers.close()
            raise

    def set_a(self, key=None, mode="full_access", team=None, approval=None):
        """Gives A a lease naming B with `key` (B's real host key when None) and lists B with `mode` and
        `team`; waits until A has applied it."""
        p = self.peers
        self.rev += 1
        host = {"device_id": p.b.device_id, "node_key": p.kb, "key": key or p.host_key, "user": p.user.name,
                "aliases": [ALIAS]}
        device = {"device_id": p.b.device_id, "name": B_NAME, "mode": mode, "alias": ALIAS, "state": "online"}
        if team:
            device["team"] = team
        l = lease(hosts=[host])
        l.update({"revision": "a%d" % self.rev, "devices": [device], "approval": approval})
        p.cloud.control(p.a.device_id, lease=l, changed=True)
        wait_applied(p.cloud, p.a.device_id, "a%d" % self.rev, p.a)

    def close(self):
        self.peers.close()


@pytest.fixture(scope="module")
def gw():
    g = Gateway()
    yield g
    g.close()


@pytest.fixture(scope="module")
def peers(gw):
    return gw.peers


@pytest.fixture(scope="module")
def app():
    a = PageApp(ports=5)
    yield a
    a.close()


# ---- HTTP by hand ----

def raw(port, data, timeout=30):
    """Sends `data` on a new connection to 127.0.0.1:port and reads until the server closes or goes quiet."""
    s = OWN.connect(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            out += b
        return out
    finally:
        s.close()


def parse(reply):
    """(status, [(name, value)], body) of one HTTP/1.1 reply read to its end (Content-Length or chunked)."""
    head, _, rest = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:]]
    if any(k.lower() == "transfer-encoding" and v.lower() == "chunked" for k, v in headers):
        body = b""
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            body, rest = body + rest[:n], rest[n + 2:]
        rest = body
    return status, headers, rest.decode("utf-8", "replace")


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def request(port, method, target, host=None, headers=(), body=b""):
    """One request with "Connection: close"; (status, headers, body)."""
    h = [("Host", host or "127.0.0.1:%d" % port)] + list(headers)
    if body:
        h.append(("Content-Length", str(len(body))))
    h.append(("Connection", "close"))
    data = ("%s %s HTTP/1.1\r\n" % (method, target) + "".join("%s: %s\r\n" % kv for kv in h) + "\r\n").encode()
    return parse(raw(port, data + body))


def enter(port, alias=ALIAS):
    """Asks the entry route for a page; returns its page port."""
    def entered():
        try:
            return request(ENTRY, "GET", "/%s/%d/" % (alias, port), host="localhost:%d" % ENTRY)
        except OSError:
            return None
    got = velkit.poll(entered, 30, 0.2)
    assert got, "the entry port never answered"
    status, headers, body = got
    assert status == 302, got
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", header(headers, "Location")[0])
    assert m, headers
    return int(m.group(1))


def open_page(port, alias=ALIAS):
    """The page of `alias` and `port`, confirmed: (page port, confirmation cookie)."""
    pp = enter(port, alias)
    status, headers, body = request(pp, "POST", "/", headers=[
        ("Origin", "http://127.0.0.1:%d" % pp), ("Content-Type", "application/x-www-form-urlencoded")],
        body=b"vel_open=1")
    assert status == 303, body
    return pp, header(headers, "Set-Cookie")[0].split(";")[0]


def get(pp, target, cookie, headers=()):
    """A GET with the page's cookie, once A has its lease (until then the gateway says it isn't ready)."""
    last = None

    def got():
        nonlocal last
        last = request(pp, "GET", target, headers=[("Cookie", cookie)] + list(headers))
        return last[0] != 503
    velkit.poll(got, 30, 0.3)
    return last


def shown(body):
    m = re.search(r"<h1>(.*?)</h1><p>(.*?)</p>", body)
    return m.groups() if m else body


# ---- Chromium ----

def node_modules():
    """The interface's npm packages (playwright-core among them), installed by the build from its lock file."""
    return os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")


def test_chromium_opens_a_page_of_b_and_other_origins_stay_out(gw, app):
    mods = node_modules()
    assert os.path.isdir(os.path.join(mods, "playwright-core")), "playwright-core is not installed in " + mods
    first, second, third = app.ports[0], app.ports[1], app.ports[4]
    cfg = {"entry": ENTRY, "alias": ALIAS, "first": first, "second": second, "spare": third}
    r = subprocess.run(OWN.wrap(["node", os.path.join(HERE, "gateway_browser.mjs"), json.dumps(cfg)]),
                       capture_output=True, timeout=240,
                       env={"PATH": "/usr/bin:/bin", "HOME": "/tmp", "VEL_NODE_MODULES": mods})
    assert r.returncode == 0, r.stderr.decode()
    got = json.loads(r.stdout.decode().strip().splitlines()[-1])
    pp = ENTRY + 1
    # The entry address lands on the first page port, which asks first; confirming shows B's page.
    assert got["landed"] == "http://127.0.0.1:%d/" % pp
    assert got["asked"] == ["Open port %d?" % first, "It runs on %s." % B_NAME]
    assert got["after"] == {"url": "http://127.0.0.1:%d/" % pp, "h1": "app on %d" % first}
    assert got["echo"] == "echo: through the gateway"
    # The HttpOnly cookie lives in the browser under the page's prefix, out of scripts' reach, and comes back
    # to this page only, by its own name.
    jar = {c["name"]: c for c in got["cookies"]}
    sid = [n for n in jar if n.endswith("_sid")]
    assert len(sid) == 1 and re.fullmatch(r"vel%d_[0-9a-f]{8}_sid" % pp, sid[0]), jar
    assert jar[sid[0]]["httpOnly"] and "sid" not in jar
    assert "sid" not in got["script_cookies"]
    assert got["first_whoami"]["cookie"] == "sid=1"
    assert got["second_whoami"]["port"] == second and got["second_whoami"]["cookie"] is None
    assert got["second_landed"] == "http://127.0.0.1:%d/" % (pp + 1)
    # The other origin: its post, fetch, WebSocket and confirmation form all met 403, and nothing reached B.
    assert got["foreign"] == {"post": 403, "fetch": 403, "confirm": 403, "websocket": "refused"}, got["foreign"]
    assert not [p for p in app.paths() if "evil" in p], app.paths()
    assert "vel_open_%d" % (pp + 2) not in jar
    assert got["spare_after"] == "Open port %d?" % third


# ---- the proxy ----

def test_a_page_of_b_through_the_gateway(peers, app):
    pp, cookie = open_page(app.ports[0])
    status, headers, body = get(pp, "/hello?x=1", cookie, [("X-Forwarded-For", "1.2.3.4"),
                                                            ("Connection", "X-Hop"), ("X-Hop", "1")])
    assert (status, body) == (200, "<!doctype html><html><head><meta charset=\"utf-8\"><title>B's app</title>"
                                   "</head>\n<body><h1 id=\"t\">app on %d</h1></body></html>" % app.ports[0])
    seen = app.last("/hello")
    assert seen.path == "/hello?x=1" and seen.header("Host") == ["localhost:%d" % app.ports[0]]
    assert not seen.header("X-Forwarded-For") and not seen.header("X-Hop") and not seen.header("Cookie")
    status, headers, body = request(pp, "GET", "/cookie?c=sid%3D1%3B%20Path%3D%2F%3B%20HttpOnly",
                                    headers=[("Cookie", cookie)])
    prefixed = header(headers, "Set-Cookie")[0]
    assert re.fullmatch(r"vel%d_[0-9a-f]{8}_sid=1; Path=/; HttpOnly" % pp, prefixed), prefixed
    request(pp, "GET", "/again", headers=[("Cookie", cookie + "; " + prefixed.split(";")[0] + "; stray=1")])
    assert app.last("/again").header("Cookie") == ["sid=1"]


HOP_IN = [("Connection", "X-Named-In"), ("X-Named-In", "1"), ("Keep-Alive", "300"),
          ("Proxy-Connection", "keep-alive"), ("Proxy-Authorization", "Basic dTpw"), ("TE", "trailers"),
          ("Trailer", "X-T"), ("Upgrade", "h2c"), ("Forwarded", "for=192.0.2.1"), ("X-Forwarded-For", "192.0.2.1"),
          ("X-Forwarded-Host", "evil.example"), ("X-Forwarded-Proto", "https")]


def test_hop_by_hop_and_forwarded_headers_never_reach_b(peers, app):
    pp, cookie = open_page(app.ports[2])
    status, headers, body = get(pp, "/hop", cookie, HOP_IN + [("X-Kept-In", "1")])
    assert (status, body) == (200, "hop")
    seen = app.last("/hop")
    names = {k.lower() for k, _ in seen.headers}
    assert not names & {k.lower() for k, _ in HOP_IN}, seen.headers
    assert not [n for n in names if n.startswith("x-forwarded")]
    assert seen.header("X-Kept-In") == ["1"] and seen.header("Host") == ["localhost:%d" % app.ports[2]]
    # B's own hop-by-hop headers stop at the gateway too.
    got = {k.lower() for k, _ in headers}
    assert not got & {"x-named", "keep-alive", "proxy-authenticate"}, headers
    assert header(headers, "X-Kept") == ["1"]


def test_redirects_and_cookies_of_b(peers, app):
    port = app.ports[2]
    pp, cookie = open_page(port)
    cases = [
        ("http://localhost:%d/login?next=1" % port, "http://127.0.0.1:%d/login?next=1" % pp),
        ("http://127.0.0.1:%d/x" % port, "http://127.0.0.1:%d/x" % pp),
        ("http://localhost:%d/x" % (port + 1), "http://localhost:%d/x" % (port + 1)),
        ("https://example.org/", "https://example.org/"),
        ("/relative", "/relative"),
    ]
    for to, want in cases:
        status, headers, _ = get(pp, "/redirect?to=" + to.replace("?", "%3F").replace("&", "%26"), cookie)
        assert (status, header(headers, "Location")) == (302, [want]), to
    # A script-visible cookie passes unchanged and goes back only while the browser's value is the recorded
    # one; the gateway's own names are refused; a deletion clears both copies.
    status, headers, _ = get(pp, "/cookie?c=theme%3Ddark&c=vel_open_1%3Dx&c=vel123_ab_x%3D1", cookie)
    assert header(headers, "Set-Cookie") == ["theme=dark"]
    get(pp, "/whoami", cookie + "; theme=dark")
    assert app.last("/whoami").header("Cookie") == ["theme=dark"]
    get(pp, "/whoami", cookie + "; theme=light")
    assert app.last("/whoami").header("Cookie") == []
    status, headers, _ = get(pp, "/cookie?c=theme%3D%3B%20Max-Age%3D0", cookie)
    prefixed = [v for v in header(headers, "Set-Cookie") if v.startswith("vel%d_" % pp)]
    assert len(prefixed) == 1 and prefixed[0].endswith("_theme=; Max-Age=0")
    assert "theme=; Max-Age=0" in header(headers, "Set-Cookie")
    get(pp, "/whoami", cookie + "; theme=dark")
    assert app.last("/whoami").header("Cookie") == []


def test_an_event_stream_passes_as_it_arrives(peers, app):
    pp, cookie = open_page(app.ports[2])
    get(pp, "/whoami", cookie)  # A has its lease
    s = OWN.connect(("127.0.0.1", pp), timeout=15)
    try:
        s.sendall(("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n" % (pp, cookie)).encode())
        got = b""
        while b"data: one" not in got:  # B holds "two" back until this arrived
            b = s.recv(65536)
            assert b, got
            got += b
        assert b"data: two" not in got and b"text/event-stream" in got
        app.release_sse()
        while b"data: two" not in got:
            b = s.recv(65536)
            assert b, got
            got += b
    finally:
        s.close()


def test_a_websocket_echoes_through_the_page_port(peers, app):
    import aiohttp
    pp, cookie = open_page(app.ports[2])
    get(pp, "/whoami", cookie)
    url = "http://127.0.0.1:%d/ws" % pp

    async def talk(origin):
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(url, headers={"Cookie": cookie, "Origin": origin}) as ws:
                await ws.send_str("hello")
                text = (await ws.receive(timeout=10)).data
                await ws.send_bytes(b"\x00\x01binary")
                data = (await ws.receive(timeout=10)).data
                return text, data

    with OWN.sockets():
        assert asyncio.run(talk("http://127.0.0.1:%d" % pp)) == ("echo: hello", b"\x00\x01binary")
    seen = app.last("/ws")
    assert seen.header("Origin") == ["http://localhost:%d" % app.ports[2]] and seen.extra["messages"] == ["hello"]
    before = len(app.paths())
    with pytest.raises(aiohttp.WSServerHandshakeError) as e, OWN.sockets():
        asyncio.run(talk("http://127.0.0.1:%d" % (pp + 7)))
    assert e.value.status == 403 and len(app.paths()) == before


@pytest.mark.parametrize("data,want", [
    (b"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     (400, "Bad request.\n")),
    (b"GET http://127.0.0.1/evil-absolute HTTP/1.1\r\nHost: {pp}\r\n\r\n", (400, "Bad request.\n")),
    (b"GET /evil-big HTTP/1.1\r\nHost: {pp}\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
     (431, "Request headers too large.\n")),
    (b"GET /evil-foreign HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n", (404, "Not found.\n")),
    (b"GET /evil-zero HTTP/1.1\r\nHost: 127.0.0.1:0{p}\r\nConnection: close\r\n\r\n", (404, "Not found.\n")),
    (b"GET /evil-unmapped HTTP/1.1\r\nHost: 127.0.0.1:{last}\r\nConnection: close\r\n\r\n",
     (404, "Not found.\n")),
], ids=["ambiguous-length", "absolute-form", "head-too-large", "foreign-host", "leading-zero", "unmapped-port"])
def test_bad_input_is_answered_by_the_gateway(peers, app, data, want):
    pp, cookie = open_page(app.ports[0])
    data = data.replace(b"{pp}", b"127.0.0.1:%d" % pp).replace(b"{p}", str(pp).encode())
    data = data.replace(b"{last}", str(ENTRY + 299).encode())
    status, headers, body = parse(raw(pp, data.replace(b"\r\n\r\n", b"\r\nCookie: %s\r\n\r\n" % cookie.encode(), 1)))
    assert (status, body) == want
    assert header(headers, "Content-Security-Policy") and header(headers, "Cache-Control") == ["no-store"]
    if status in (400, 431):
        assert header(headers, "Connection") == ["close"]
    assert not [p for p in app.paths() if "evil" in p]


def broken(name, body_headers, body, half_close=False):
    return (name, body_headers, body, half_close)


BIG = b"e" * 70000  # past the server's buffer for a chunk line or a trailer
BROKEN = [
    broken("bad-chunk-size", b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\nzz\r\nx\r\n0\r\n\r\n"),
    broken("chunk-size-overflows", b"Transfer-Encoding: chunked\r\n", b"1ffffffffffffffff0\r\nhello\r\n0\r\n\r\n"),
    broken("cut-short", b"Content-Length: 10\r\n", b"hello", half_close=True),
    broken("chunked-cut-short", b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n", half_close=True),
    broken("longer-than-its-length", b"Content-Length: 5\r\nConnection: close\r\n", b"hello, and more"),
    broken("chunk-extension-too-long", b"Transfer-Encoding: chunked\r\n", b"5;x=" + BIG + b"\r\nhello\r\n0\r\n\r\n"),
    broken("trailer-too-long", b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\nX-T: " + BIG + b"\r\n\r\n"),
]


def test_a_broken_request_body_is_the_clients_fault_and_never_reaches_b_complete(peers, app):
    pp, cookie = open_page(app.ports[1])
    assert get(pp, "/whoami", cookie)[0] == 200  # A has its lease
    for name, body_headers, body, half_close in BROKEN:
        head = b"POST /broken-%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n" % (name.encode(), pp,
                                                                                   cookie.encode())
        s = OWN.connect(("127.0.0.1", pp), timeout=30)
        try:
            s.sendall(head + body_headers + b"\r\n" + body)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                reply += b
        finally:
            s.close()
        status, headers, text = parse(reply)
        assert (status, text) == (400, "Bad request.\n"), (name, reply[:300])
        assert header(headers, "Connection") == ["close"], name
        assert header(headers, "Content-Security-Policy") and header(headers, "Cache-Control") == ["no-store"]
    # A sound request on a new connection goes through; by then every broken one has ended on A's side
    # without its body's end having been sent to B.
    status, _, body = request(pp, "POST", "/sound", headers=[("Cookie", cookie)], body=b"sound body")
    assert (status, body) == (200, "posted 10 bytes")
    done = [s for s in app.requests("/broken-") if s.completed]
    assert not done, [(s.path, s.body) for s in done]


# ---- who may connect ----

def unanswered(user, host, port, data):
    """Connects as `user` and sends `data`; what the gateway sent back before the connection ended."""
    s = user.connect((host, port), timeout=30)
    got = b""
    try:
        try:
            s.sendall(data)
        except OSError:  # closed already
            return got
        while True:
            b = s.recv(65536)
            if not b:
                return got
            got += b
    except ConnectionResetError:  # closed with the request unread
        return got
    finally:
        s.close()


def test_only_the_daemons_own_user_reaches_the_gateway(gw, app):
    if os.geteuid() != 0:
        pytest.skip("connecting as another account needs root")
    pp, cookie = open_page(app.ports[1])
    assert get(pp, "/whoami", cookie)[0] == 200
    page = "/%s/%d/" % (ALIAS, app.ports[1])
    targets = [
        # name, address, port, request (with a path B's app would record), status for the own user
        ("entry", "127.0.0.1", ENTRY, "GET %s HTTP/1.1\r\nHost: localhost:%d\r\n" % (page, ENTRY), 302),
        ("entry over IPv6", "::1", ENTRY, "GET %s HTTP/1.1\r\nHost: localhost:%d\r\n" % (page, ENTRY), 302),
        ("models API", "127.0.0.1", ENTRY, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % ENTRY, 200),
        ("page port", "127.0.0.1", pp,
         "GET /whoami?{who} HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n" % (pp, cookie), 200),
    ]
    other = 65533 if OWN.uid != 65533 else 65532
    strangers = [velkit.User(0, 0, "root"), velkit.User(other, other, "another account")]
    for name, host, port, req, status in targets:
        for who in strangers:
            data = (req.format(who=who.uid) + "Connection: close\r\n\r\n").encode()
            assert unanswered(who, host, port, data) == b"", (name, who.name)
        data = (req.format(who="own") + "Connection: close\r\n\r\n").encode()
        got = unanswered(OWN, host, port, data)
        assert parse(got)[0] == status, (name, got[:300])
    assert app.last("/whoami?own") is not None
    assert not [p for p in app.paths() if p.startswith("/whoami?") and p != "/whoami?own"], app.paths()


def test_an_unusable_entry_port_leaves_the_page_table_for_a_later_start():
    cloud = Cloud()
    m = Machine(cloud, "dev_pages")
    try:
        m.conn.set_intent(True)
        entry = free_entry(4)
        rows = [{"page": "mac-x:3000", "port": entry + 2}, {"page": "mac-y:80", "port": entry + 1}]
        m.home.mkdir(velkit.STATE_DIR)
        path = m.home.write(velkit.STATE_DIR + "/pages", json.dumps(rows, separators=(",", ":")))

        def digest():
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        before = digest()
        d = m.start(extra_env={"VEL_LOCAL_PORT": "65400"})
        for address in ("127.0.0.1", r"\[::1\]"):
            d.wait_for_log(r"native: serving pages on %s:65400: entry port 65400 is not a number from 1 to 65236"
                           % address)
        for host, port in [("127.0.0.1", 65400), ("::1", 65400), ("127.0.0.1", entry + 1), ("127.0.0.1", entry + 2)]:
            with pytest.raises(ConnectionRefusedError):
                OWN.connect((host, port), timeout=5).close()
        assert digest() == before
        assert d.stop() == 0
        assert digest() == before

        # A start with the entry port the rows were made for finds them: the stored page keeps its port.
        d = m.start(extra_env={"VEL_LOCAL_PORT": str(entry)})

        def entered():
            try:
                return raw(entry, b"GET /mac-x/3000/ HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n"
                           % entry)
            except OSError:
                return None
        got = velkit.poll(entered, 30, 0.2)
        assert got, d.log_text()
        status, headers, _ = parse(got)
        assert (status, header(headers, "Location")) == (302, ["http://127.0.0.1:%d/" % (entry + 2)])
        with open(path) as f:
            assert json.load(f) == rows  # the visited page was first already
        assert "is not a number" not in d.log_text()
    finally:
        m.close()
        cloud.close()


def test_requests_whose_clients_end_their_side_at_once_leave_the_daemon_serving():
    """A request to the models API leaves the gateway's event loop for a thread of its own. A client that ends its
    side right after sending has that exchange over at once, often before the loop has handed the thread over:
    two rounds of 300 such requests are each answered, and the daemon serves on."""
    cloud = Cloud()
    m = Machine(cloud, "dev_halfclosed")
    try:
        entry = free_entry(2)
        d = m.start(extra_env={"VEL_LOCAL_PORT": str(entry)})

        def listening():
            try:
                OWN.connect(("127.0.0.1", entry), timeout=5).close()
                return True
            except OSError:
                return False
        assert velkit.poll(listening, 30, 0.1), d.log_text()
        request = b"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % entry
        for _ in range(6):
            socks = []
            for _ in range(300):
                s = OWN.connect(("127.0.0.1", entry), timeout=30)
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                socks.append(s)
            for s in socks:
                got = b""
                try:
                    while b := s.recv(65536):
                        got += b
                except OSError as e:
                    got += repr(e).encode()
                s.close()
                assert got.startswith(b"HTTP/1.1 200 "), (got[:300], d.log_text())
                assert json.loads(parse(got)[2]) == {"object": "list", "data": []}, got
        assert d.alive(), d.log_text()
    finally:
        m.close()
        cloud.close()


# ---- refusals and failures ----

ROWS = [
    # id, B's policy, A's view of B (mode, team), approval, alias, port, status, title, message (a "Try again"
    # link only where trying again may help: nothing listening yet, or offline)
    ("nothing-listening", {}, ("full_access", None), None, ALIAS, "free", 502, "Nothing on port {port}",
     "Nothing on %s is using this port. Check the number, or start the program first." % B_HTML),
    ("workspace-team", {"mode": "workspace", "folders": ["/tmp"]}, ("workspace", TEAM), None, ALIAS, "free", 403,
     "You can’t open this", "You have Workspace on %s. Ask an admin of Acme &amp; Co for Full access." % B_HTML),
    ("workspace", {"mode": "workspace", "folders": ["/tmp"]}, ("workspace", None), None, ALIAS, "free", 403,
     "You can’t open this", "%s is set to Workspace. Change it to Full access to open this." % B_HTML),
    ("lock", {"rules": {"lock": {"title": "Locked by the owner", "note": "", "allow": [["git"]]}}},
     ("full_access", None), None, ALIAS, "free", 403, "You can’t open this", "A rule on %s blocks it." % B_HTML),
    ("plain-tcp", {}, ("full_access", None), None, ALIAS, "tcp", 502, "This isn’t a web page",
     "Port {port} on %s doesn’t answer as a web page. Use it as a program instead." % B_HTML),
    ("team-alias-waiting", {}, ("full_access", None), {"team": TEAM, "state": "waiting"}, "mac-x.acme", "free", 502,
     "Can’t reach mac-x.acme", "Acme &amp; Co hasn’t approved this computer yet. A team admin can approve it in "
     "the Console, under Team › Personal machines."),
    ("team-alias-blocked", {}, ("full_access", None), {"team": TEAM, "state": "blocked"}, "mac-y.acme", "free", 502,
     "Can’t reach mac-y.acme", "Acme &amp; Co blocked this computer. Ask a team admin."),
    ("unknown-alias", {}, ("full_access", None), {"team": TEAM, "state": "waiting"}, "mac-z", "free", 502,
     "Can’t reach mac-z", "This computer can’t connect to it."),
]


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_refusals_of_b_become_message_pages(gw, peers, row):
    _, policy, (mode, team), approval, alias, port, status, title, message = row
    tcp = PlainTCP() if port == "tcp" else None
    port = tcp.port if tcp else free_port()
    try:
        gw.set_a(mode=mode, team=team, approval=approval)
        if policy:
            peers.set_lease(**policy)
        pp, cookie = open_page(port, alias)
        got = get(pp, "/", cookie)
        assert got[0] == status, got
        assert shown(got[2]) == (title.format(port=port), message.format(port=port))
        assert ("Try again" in got[2]) == (row[0] == "nothing-listening")
    finally:
        if tcp:
            tcp.close()
        if policy:
            peers.set_lease()
        gw.set_a()


def test_read_only_is_no_full_access(gw, peers):
    held = socket.socket()  # something listens, but B's policy for A allows no ports
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    try:
        peers.set_lease(mode="read_only")
        pp, cookie = open_page(held.getsockname()[1])
        status, _, body = get(pp, "/", cookie)
        assert status == 403, body
        assert shown(body) == ("You can’t open this",
                               "%s is set to Read only. Change it to Full access to open this." % B_HTML)
    finally:
        held.close()
        peers.set_lease()


# ---- the SSH connections under the pages ----

def hold(pp, cookie):
    """A GET of /hold whose reply has begun; returns the socket."""
    s = OWN.connect(("127.0.0.1", pp), timeout=30)
    s.sendall(("GET /hold HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n" % (pp, cookie)).encode())
    got = b""
    while b"started" not in got:
        b = s.recv(65536)
        assert b, got
        got += b
    return s


def ended(s, timeout):
    """Seconds until the server ended the connection (or None)."""
    start = time.monotonic()
    s.settimeout(0.05)
    while time.monotonic() - start < timeout:
        try:
            if not s.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - start
    return None


def test_a_new_host_key_ends_the_pages_connections_within_a_second(gw, peers, app):
    pp, cookie = open_page(app.ports[3])
    assert get(pp, "/whoami", cookie)[0] == 200
    s = hold(pp, cookie)
    try:
        gw.set_a(key=other_key())  # returns once A has applied the lease
        took = ended(s, 5)
        assert took is not None and took < 2.0, took  # A looks at its lease every second
        status, _, body = get(pp, "/whoami", cookie)  # the new key is not B's: the handshake fails
        assert (status, shown(body)) == (502, ("Can’t reach " + B_HTML, "This computer can’t connect to it."))
    finally:
        s.close()
        app.release_holds(1)
        gw.set_a()
    assert get(pp, "/whoami", cookie)[0] == 200


def test_the_31st_stream_of_a_page_waits_for_a_free_one(gw, peers, app):
    pp, cookie = open_page(app.ports[3])
    assert get(pp, "/whoami", cookie)[0] == 200
    socks = []
    try:
        for _ in range(30):
            socks.append(hold(pp, cookie))
        assert velkit.poll(lambda: app.holding == 30, 10, 0.05)
        done = []
        t = threading.Thread(target=lambda: done.append(request(pp, "GET", "/whoami?31", headers=[
            ("Cookie", cookie)])))
        t.start()
        time.sleep(1.5)
        assert not done and app.last("/whoami?31") is None
        app.release_holds(1)
        t.join(15)
        assert done and done[0][0] == 200 and app.last("/whoami?31") is not None
    finally:
        app.release_holds(30)
        for s in socks:
            s.close()


def test_a_changed_authority_on_b_is_met_with_a_new_connection(gw, peers, app):
    pp, cookie = open_page(app.ports[3])
    assert get(pp, "/whoami?before", cookie)[0] == 200
    socks = [hold(pp, cookie) for _ in range(3)]  # three streams on one SSH connection ...
    app.release_holds(3)
    for s in socks:
        got = b""
        while not got.endswith(b"0\r\n\r\n"):  # the reply's last chunk
            b = s.recv(65536)
            assert b, got
            got += b
        assert b"released" in got
        s.close()
    # ... kept by the page transport as idle pooled connections.
    try:
        # B's grant changes: B ends the connections admitted under the old one, and its channel admission
        # refuses with "vel: Code authority changed; reconnect" until they are gone.
        peers.set_lease(grant_revision=2)
        status, _, body = request(pp, "GET", "/whoami?after", headers=[("Cookie", cookie)])
        assert status == 200, body
        assert app.last("/whoami?after") is not None
    finally:
        peers.set_lease()


def sent_all(c):
    """Whether the far end of `c` has ended what it sends."""
    try:
        return c.recv(65536, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Silent:
    """A TCP service on B's loopback that accepts connections and never answers nor ends one."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(c)

    def close(self):
        self.listener.close()
        for c in self.accepted:
            c.close()


def test_requests_given_up_on_a_silent_page_give_bs_slots_back(gw, peers, app):
    """A page that never answers: each request the browser gives up on closes its stream, and B then ends its
    side of it, so the slot it held on the SSH connection comes back. Two rounds of 20 given-up requests pass
    B's 32 slots of one connection: every request still reaches the program rather than being answered with
    "Can’t reach"."""
    silent = Silent()
    pp, cookie = open_page(silent.port)
    try:
        for round in range(2):
            socks = []
            for i in range(20):
                before = len(silent.accepted)
                s = OWN.connect(("127.0.0.1", pp))
                socks.append(s)
                s.sendall(("GET /r%d-%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                           % (round, i, pp, cookie)).encode())
                s.settimeout(0.05)
                answer = b""

                def reached():
                    nonlocal answer
                    try:
                        answer += s.recv(65536)
                    except socket.timeout:
                        pass
                    return answer or len(silent.accepted) > before
                assert velkit.poll(reached, 30, 0.02), "request %d of round %d went nowhere" % (i, round)
                assert not answer, "request %d of round %d: %r" % (i, round, shown(parse(answer)[2]))
            for s in socks:
                s.close()
            # B has heard of each: its side of the program's connection ends (at least the half it writes).
            conns = silent.accepted[-20:]
            assert velkit.poll(lambda: all(sent_all(c) for c in conns), 30, 0.05)
    finally:
        silent.close()


def test_an_offline_machine(gw, peers, app):
    """Last: stops B."""
    peers.b.daemon.kill()
    nothing = free_port()
    pp, cookie = open_page(nothing)
    status, _, body = get(pp, "/", cookie)
    assert (status, shown(body)) == (502, ("Can’t reach " + B_HTML, "It’s offline. Try again when it’s back."))
    assert "Try again" in body
