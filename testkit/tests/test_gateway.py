"""A's local web gateway opens pages that programs serve on B, through B's real SSH service: two real daemons on
loopmesh and the fake cloud. The page's program is a small HTTP server of this test (B's loopback is this
machine's), which records what reaches it."""

import http.client
import http.server
import json
import random
import re
import socket
import threading
import time

import pytest

import velkit
from daemonkit import lease
from sshkit import ALIAS, Peers


def free_entry():
    """An entry port below the kernel's source-port range whose first page ports are free now."""
    for _ in range(200):
        e = random.randint(12000, 32000)
        try:
            socks = []
            for p in range(e, e + 6):
                s = socket.socket()
                s.bind(("127.0.0.1", p))
                socks.append(s)
            for s in socks:
                s.close()
            return e
        except OSError:
            for s in socks:
                s.close()
    raise RuntimeError("no free entry port")


ENTRY = free_entry()


class App(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        App.seen.append(dict(self.headers.items()))
        if self.path == "/set":
            self.send_response(200)
            self.send_header("Set-Cookie", "sid=1; Path=/; HttpOnly")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        body = ("app:" + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


@pytest.fixture(scope="module")
def app():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), App)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv.server_address[1]
    srv.shutdown()


@pytest.fixture(scope="module")
def peers():
    p = Peers(a_env={"VEL_LOCAL_PORT": str(ENTRY)})
    # A's lease lists B with its real host key and user, as the cloud would.
    host = {"device_id": p.b.device_id, "node_key": p.kb, "key": p.host_key, "user": p.user.name,
            "aliases": [ALIAS]}
    p.cloud.control(p.a.device_id, lease=lease(hosts=[host]))
    p.cloud.reconnect(p.a.device_id)
    yield p
    p.close()


def request(port, method, target, host=None, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    h = {"Host": host or "127.0.0.1:%d" % port}
    h.update(headers or {})
    c.request(method, target, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.headers, data.decode()


def open_page(port):
    """Asks the entry route for B's page on `port`, confirms it, and returns (page port, cookie header)."""
    def entered():
        try:
            return request(ENTRY, "GET", "/%s/%d/" % (ALIAS, port), host="localhost:%d" % ENTRY)
        except OSError:
            return None
    got = velkit.poll(entered, 30, 0.2)
    assert got, "the entry port never answered"
    status, headers, _ = got
    assert status == 302, got
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", headers["Location"])
    assert m, headers["Location"]
    pp = int(m.group(1))
    status, headers, body = request(pp, "POST", "/", headers={
        "Origin": "http://127.0.0.1:%d" % pp, "Content-Type": "application/x-www-form-urlencoded"}, body="vel_open=1")
    assert status == 303, body
    cookie = headers["Set-Cookie"].split(";")[0]
    return pp, cookie


def ready_get(pp, target, cookie, headers=None):
    """A GET with the page's cookie, once A's daemon has its lease (until then the gateway says it isn't ready)."""
    h = {"Cookie": cookie}
    h.update(headers or {})
    last = None

    def got():
        nonlocal last
        last = request(pp, "GET", target, headers=h)
        return last[0] != 503
    velkit.poll(got, 30, 0.3)
    return last


def shown(body):
    m = re.search(r"<h1>(.*?)</h1><p>(.*?)</p>", body)
    return m.groups() if m else body


def test_a_page_of_b_through_the_gateway(peers, app):
    pp, cookie = open_page(app)
    status, headers, body = ready_get(pp, "/hello?x=1", cookie, {"X-Forwarded-For": "1.2.3.4",
                                                                 "Connection": "X-Hop", "X-Hop": "1"})
    assert (status, body) == (200, "app:/hello?x=1")
    seen = App.seen[-1]
    assert seen["Host"] == "localhost:%d" % app
    assert "X-Forwarded-For" not in seen and "X-Hop" not in seen and "Cookie" not in seen
    status, headers, body = request(pp, "GET", "/set", headers={"Cookie": cookie})
    prefixed = headers["Set-Cookie"]
    assert re.fullmatch(r"vel%d_[0-9a-f]{8}_sid=1; Path=/; HttpOnly" % pp, prefixed), prefixed
    request(pp, "GET", "/again", headers={"Cookie": cookie + "; " + prefixed.split(";")[0] + "; stray=1"})
    assert App.seen[-1]["Cookie"] == "sid=1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def test_refusals_of_b_become_message_pages(peers, app):
    nothing = free_port()
    pp, cookie = open_page(nothing)
    status, _, body = ready_get(pp, "/", cookie)
    assert status == 502
    title, message = shown(body)
    assert title == "Nothing on port %d" % nothing
    assert re.fullmatch(r"Nothing on .+ is using this port\. Check the number, or start the program first\.", message)
    held = socket.socket()  # something listens, but B's policy for A allows no ports
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    try:
        peers.set_lease(mode="read_only")
        pp, cookie = open_page(held.getsockname()[1])
        status, _, body = request(pp, "GET", "/", headers={"Cookie": cookie})
        assert status == 403, body
        title, message = shown(body)
        assert title == "You can’t open this"
        assert re.fullmatch(r".+ is set to Read only\. Change it to Full access to open this\.", message), message
    finally:
        held.close()
        peers.set_lease()
