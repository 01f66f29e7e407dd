"""Drives lib/net's HTTP server with Python's http.client and aiohttp (Debian's python3).

Usage: server_clients.py BASE_URL [CAFILE]. BASE_URL is http://127.0.0.1:PORT or https://127.0.0.1:PORT; with
https the server's certificate is checked against CAFILE. Prints one "ok NAME" line per check and exits 0 when
all pass; a failed check raises (a traceback and a non-zero status).

The server's routes (see server_test.cpp):
  GET  /hello            "hello", sized; the reply carries X-Remote (the client's address as the server saw it)
  POST /echo             the request body written back piece by piece (chunked reply)
  GET  /events           "data: 1" event, then waits for GET /next before "data: 2"; ends after that
  GET  /next             releases the waiting /events
  GET  /ws               a WebSocket that echoes one text message
"""
import asyncio
import http.client
import os
import ssl
import sys
import urllib.parse

import aiohttp

BASE = sys.argv[1]
CAFILE = sys.argv[2] if len(sys.argv) > 2 else None
URL = urllib.parse.urlsplit(BASE)
HOST, PORT = URL.hostname, URL.port
TLS = URL.scheme == "https"


def ssl_context():
    if not TLS:
        return None
    ctx = ssl.create_default_context(cafile=CAFILE)
    return ctx


def connection():
    if TLS:
        return http.client.HTTPSConnection(HOST, PORT, context=ssl_context(), timeout=20)
    return http.client.HTTPConnection(HOST, PORT, timeout=20)


def ok(name):
    print("ok", name, flush=True)


def check_keep_alive():
    c = connection()
    remotes = set()
    for _ in range(3):
        c.request("GET", "/hello")
        r = c.getresponse()
        assert r.status == 200, r.status
        assert r.read() == b"hello"
        remotes.add(r.getheader("X-Remote"))
    c.close()
    assert len(remotes) == 1, remotes  # one connection carried the three requests
    ok("http.client keep-alive")


def check_bodies():
    c = connection()
    big = os.urandom(1 << 20)
    c.request("POST", "/echo", body=big, headers={"Content-Type": "application/octet-stream"})
    r = c.getresponse()
    assert r.status == 200
    assert r.getheader("Transfer-Encoding") == "chunked"
    assert r.read() == big
    ok("http.client sized upload, chunked reply")

    pieces = [os.urandom(n) for n in (1, 1000, 70000, 5)]
    c.request("POST", "/echo", body=iter(pieces), encode_chunked=True)
    r = c.getresponse()
    assert r.status == 200
    assert r.read() == b"".join(pieces)
    ok("http.client chunked upload")

    # The same connection still serves after both uploads.
    c.request("GET", "/hello")
    assert c.getresponse().read() == b"hello"
    c.close()


def check_flushed_events():
    c = connection()
    c.request("GET", "/events")
    r = c.getresponse()
    assert r.status == 200
    assert r.getheader("Content-Type") == "text/event-stream"
    # The first event must arrive while the handler waits: it was flushed when written.
    assert r.readline() == b"data: 1\n"
    assert r.readline() == b"\n"
    n = connection()
    n.request("GET", "/next")
    assert n.getresponse().read() == b"released"
    n.close()
    rest = r.read()
    assert rest.endswith(b"data: 2\n\n"), rest
    c.close()
    ok("http.client event stream flushed per write")


async def aio_checks():
    ctx = ssl_context()
    conn = aiohttp.TCPConnector(ssl=ctx if TLS else False, limit=1)
    async with aiohttp.ClientSession(connector=conn) as s:
        async with s.get(BASE + "/hello") as r:
            assert r.status == 200
            assert await r.text() == "hello"
            first = r.headers["X-Remote"]
        async with s.get(BASE + "/hello") as r:
            assert await r.text() == "hello"
            assert r.headers["X-Remote"] == first  # the pooled connection was reused
        ok("aiohttp keep-alive")

        async def gen():
            for i in range(50):
                yield bytes([i]) * 3000
                await asyncio.sleep(0)

        async with s.post(BASE + "/echo", data=gen()) as r:
            assert r.status == 200
            got = await r.read()
            assert got == b"".join(bytes([i]) * 3000 for i in range(50)), len(got)
        ok("aiohttp streamed upload and reply")

        async with s.get(BASE + "/events") as r:
            assert r.headers["Content-Type"] == "text/event-stream"
            assert await r.content.readline() == b"data: 1\n"
            assert await r.content.readline() == b"\n"
            async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=ctx if TLS else False)) as s2:
                async with s2.get(BASE + "/next") as n:
                    assert await n.text() == "released"
            assert await r.content.readline() == b"data: 2\n"
        ok("aiohttp event stream")

        async with s.ws_connect(BASE + "/ws") as ws:
            await ws.send_str("over the upgraded stream")
            msg = await ws.receive(timeout=10)
            assert msg.type == aiohttp.WSMsgType.TEXT, msg
            assert msg.data == "over the upgraded stream"
        ok("aiohttp websocket through 101")


check_keep_alive()
check_bodies()
check_flushed_events()
asyncio.run(aio_checks())
print("all passed", flush=True)
