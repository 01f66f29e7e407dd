"""A web program on Machine B for the gateway's end-to-end tests: an aiohttp application on B's loopback (which
is this machine's) at one or more ports. It records every request that reaches it (port, method, path, header
lines as received, body; a request whose body never completed is recorded with `completed` false) and offers what pages do: cookies, redirects, a server-sent event stream the test
paces, long replies the test releases one by one, and a WebSocket echo.

    app = PageApp(ports=2)       # app.ports: the ports it listens on
    app.seen                     # [Seen], in arrival order
    app.close()
"""

import asyncio
import threading
import urllib.parse
from dataclasses import dataclass, field

from aiohttp import WSMsgType, web


@dataclass
class Seen:
    port: int
    method: str
    path: str  # path and query as received
    headers: list  # (name, value) in order
    body: bytes = b""
    extra: dict = field(default_factory=dict)
    completed: bool = True  # the body arrived to its end

    def header(self, name):
        """The values of header `name` (any case)."""
        return [v for k, v in self.headers if k.lower() == name.lower()]


PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>B's app</title></head>
<body><h1 id="t">app on %d</h1></body></html>"""


class PageApp:
    def __init__(self, ports=1):
        self.seen = []
        self._lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self._sse = None  # asyncio.Event: the event stream's second event may go
        self._holds = []  # asyncio futures of the held replies, oldest first; set to end one
        self.ports = []
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ports, started), daemon=True)
        self._thread.start()
        if not started.wait(30):
            raise RuntimeError("the page app did not start")

    # ---- the test's side ----

    def paths(self):
        with self._lock:
            return [s.path for s in self.seen]

    def last(self, path_prefix):
        with self._lock:
            found = [s for s in self.seen if s.path.startswith(path_prefix)]
        return found[-1] if found else None

    def release_sse(self):
        self.loop.call_soon_threadsafe(self._sse.set)

    @property
    def holding(self):
        """Held replies under way."""
        return len(self._holds)

    def release_holds(self, n=1):
        """Ends the `n` oldest held replies (those under way)."""
        def go():
            for f in self._holds[:n]:
                if not f.done():
                    f.set_result(None)
        self.loop.call_soon_threadsafe(go)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)

    # ---- the app ----

    def _run(self, ports, started):
        asyncio.set_event_loop(self.loop)
        self._sse = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/ws", self._ws)
        app.router.add_route("*", "/sse", self._events)
        app.router.add_route("*", "/hold", self._hold)
        app.router.add_route("*", "/cookie", self._cookie)
        app.router.add_route("*", "/redirect", self._redirect)
        app.router.add_route("*", "/hop", self._hop)
        app.router.add_route("*", "/whoami", self._whoami)
        app.router.add_route("*", "/{tail:.*}", self._page)
        runner = web.AppRunner(app, access_log=None)
        self.loop.run_until_complete(runner.setup())
        for _ in range(ports):
            site = web.TCPSite(runner, "127.0.0.1", 0)
            self.loop.run_until_complete(site.start())
            self.ports.append(site._server.sockets[0].getsockname()[1])
        started.set()
        try:
            self.loop.run_forever()
        finally:
            self.loop.run_until_complete(runner.cleanup())
            self.loop.close()

    async def _record(self, request):
        s = Seen(request.transport.get_extra_info("sockname")[1], request.method, request.path_qs,
                 [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers])
        try:
            s.body = await request.read() if request.body_exists else b""
        except BaseException as e:  # the connection ended before the body did
            s.completed = False
            s.extra["error"] = repr(e)
            with self._lock:
                self.seen.append(s)
            raise
        with self._lock:
            self.seen.append(s)
        return s

    def requests(self, path_prefix):
        """The requests seen whose path starts with `path_prefix`."""
        with self._lock:
            return [s for s in self.seen if s.path.startswith(path_prefix)]

    async def _page(self, request):
        s = await self._record(request)
        if request.method == "POST":
            return web.Response(text="posted %d bytes" % len(s.body))
        return web.Response(text=PAGE % s.port, content_type="text/html")

    async def _whoami(self, request):
        s = await self._record(request)
        return web.json_response({"port": s.port, "cookie": request.headers.get("Cookie")})

    async def _cookie(self, request):
        """Sets each `c` of the query as one Set-Cookie value, as written."""
        await self._record(request)
        r = web.Response(text="cookies")
        for v in urllib.parse.parse_qs(request.query_string, keep_blank_values=True).get("c", []):
            r.headers.add("Set-Cookie", v)
        return r

    async def _redirect(self, request):
        await self._record(request)
        return web.Response(status=302, headers={"Location": request.query["to"]})

    async def _hop(self, request):
        """A reply with hop-by-hop headers of its own, one named by Connection."""
        await self._record(request)
        return web.Response(text="hop", headers={"Connection": "X-Named", "X-Named": "1", "Keep-Alive": "timeout=9",
                                                 "Proxy-Authenticate": "Basic", "X-Kept": "1"})

    async def _events(self, request):
        """A text/event-stream reply: "one", then "two" once the test releases it, then the end."""
        await self._record(request)
        r = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await r.prepare(request)
        await r.write(b"data: one\n\n")
        await self._sse.wait()
        self._sse.clear()
        await r.write(b"data: two\n\n")
        await r.write_eof()
        return r

    async def _hold(self, request):
        """An unsized reply that starts at once and ends when the test releases a hold."""
        await self._record(request)
        r = web.StreamResponse(headers={"Content-Type": "text/plain"})
        await r.prepare(request)
        await r.write(b"started\n")
        f = self.loop.create_future()
        self._holds.append(f)
        try:
            await f
        finally:
            self._holds.remove(f)
        await r.write(b"released\n")
        await r.write_eof()
        return r

    async def _ws(self, request):
        s = await self._record(request)
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                s.extra.setdefault("messages", []).append(msg.data)
                await ws.send_str("echo: " + msg.data)
            elif msg.type == WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        return ws


class PlainTCP:
    """A program on B that speaks first and is no web server."""

    def __init__(self):
        import socket
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                try:
                    c.sendall(b"220 a mail server, not a web page\r\n")
                    c.recv(65536)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
