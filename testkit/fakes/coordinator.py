"""Fake coordinator of the private mesh network (loopmesh), for tests and the demo.

It registers nodes, hands each one an address in 127.100.0.0/16 and serves the network map as a long poll.
Written from the protocol's contract, independently of the node's code:

  POST <control>/register  {"node_key","hostname","auth_key","time","sig"}
        sig: hex Ed25519 signature of "loopmesh-register\\n<node_key>\\n<time>" by the node key (node key text
        "nodekey:" + 64 hex digits of the public key). A known node may register without an auth key; a new
        one needs a valid auth key (single-use "meshk-..." or reusable "meshr-...").
        -> 200 {"id","name","addrs","session"} or 401 {"error"}
  GET  <control>/map?since=V with "Authorization: Bearer <session>"
        -> 200 {"version","self","peers":[{"id","node_key","name","addrs","online"}]}, held until the version
        passes V or the hold time ends; 401 {"error"} for an unknown session; 410 {"error"} when a test broke
        the node's stream.

Test hooks, POST <control>/_test/<name> with a JSON body:
  authkey {"reusable": bool}       -> {"auth_key"}
  refuse  {"auth_key"} or {"node_key"}: registrations with it get 401 from now on
  drop    {"node_key"}: the node leaves the map; its session ends
  break   {"node_key"}: the node's next (or current) map poll answers 410
  GET <control>/_test/nodes        -> every node the coordinator knows

Mounting: `add_routes(app, cloud_state)` adds the routes under /mesh to the fake cloud's aiohttp application;
the control URL is then the cloud's origin + "/mesh". When the cloud state keeps signed-POST handlers
(`post_handlers`, path -> async fn(state, device_id, body) -> (status, reply)), it also answers the device
calls "network/enroll" (a new single-use bootstrap key, or "bound" when the device has a bound node),
"network/bind" (records the node key) and "code/host" (records the host key and account), unless a test
scripted them. GET <control>/_test/bindings -> {"bindings": {device: node key}, "hosts": {device: {...}}}.
Standalone: `python3 coordinator.py [--hold SECONDS]` serves on 127.0.0.1, port 0, and prints the control URL.
"""

import argparse
import asyncio
import hashlib
import random
import secrets
import socket
import sys
import time

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PREFIX = "/mesh"
NODE_KEY_PREFIX = "nodekey:"
SINGLE_USE_PREFIX = "meshk-"
REUSABLE_PREFIX = "meshr-"


class Coordinator:
    def __init__(self, hold=25.0, online_window=30.0, octet=None):
        self.hold = hold
        self.online_window = online_window
        # A third octet of its own keeps coordinators of tests running at the same time apart: the
        # coordinator claims it by holding a socket bound on 127.100.<octet>.255 for its lifetime.
        self._claim = None
        self.octet = self._claim_octet() if octet is None else octet
        self.next_host = 1
        self.nodes = {}  # node key -> record
        self.sessions = {}  # session token -> node key
        self.auth_keys = {}  # auth key -> {"reusable", "used"}
        self.refused = set()  # auth keys and node keys
        self.broken = set()  # node keys whose stream is to break
        self.bindings = {}  # device id -> node key
        self.enrolled = {}  # device id -> last bootstrap key
        self.hosts = {}  # device id -> {"host_key", "os_user"}
        self.version = 1
        self._changed = None

    def _claim_octet(self):
        candidates = list(range(1, 255))
        random.shuffle(candidates)
        for octet in candidates:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((f"127.100.{octet}.255", 39999))
            except OSError:
                sock.close()
                continue
            self._claim = sock
            return octet
        raise RuntimeError("no free 127.100.x.0/24 network for a coordinator")

    # -- map versions --

    def _event(self):
        if self._changed is None:
            self._changed = asyncio.Event()
        return self._changed

    def _wake(self):
        """Wakes every held map poll."""
        ev = self._event()
        self._changed = asyncio.Event()
        ev.set()

    def bump(self):
        self.version += 1
        self._wake()

    # -- auth keys and enrollment --

    def issue_auth_key(self, reusable=False):
        key = (REUSABLE_PREFIX if reusable else SINGLE_USE_PREFIX) + secrets.token_hex(16)
        self.auth_keys[key] = {"reusable": reusable, "used": False}
        return key

    def enroll(self, device_id, control_url):
        """The cloud's network/enroll: "bound" when the device has a bound node, else a new bootstrap key."""
        if device_id in self.bindings:
            return {"state": "bound", "bootstrap_key": "", "control_url": control_url}
        key = self.issue_auth_key()
        self.enrolled[device_id] = key
        return {"state": "issued", "bootstrap_key": key, "control_url": control_url}

    def bind(self, device_id, node_key):
        """The cloud's network/bind: records which node belongs to the device."""
        self.bindings[device_id] = node_key
        return {"state": "bound"}

    # -- nodes --

    def _name_for(self, hostname, node_key):
        taken = {n["name"] for k, n in self.nodes.items() if k != node_key and not n["dropped"]}
        if hostname not in taken:
            return hostname
        i = 1
        while f"{hostname}-{i}" in taken:
            i += 1
        return f"{hostname}-{i}"

    def _public(self, n):
        return {"id": n["id"], "node_key": n["node_key"], "name": n["name"], "addrs": n["addrs"]}

    def _online(self, n):
        return n["polling"] > 0 or time.monotonic() - n["last_poll"] < self.online_window

    def register(self, body):
        try:
            node_key = body["node_key"]
            stamp = body["time"]
            sig = bytes.fromhex(body["sig"])
            auth_key = body.get("auth_key", "") or ""
            hostname = body.get("hostname", "") or "node"
            if not node_key.startswith(NODE_KEY_PREFIX):
                raise ValueError("node key")
            pub = bytes.fromhex(node_key[len(NODE_KEY_PREFIX):])
            Ed25519PublicKey.from_public_bytes(pub).verify(
                sig, f"loopmesh-register\n{node_key}\n{stamp}".encode())
            if abs(time.time() - int(stamp)) > 300:
                return 401, {"error": "registration time is off"}
        except (KeyError, ValueError, TypeError, InvalidSignature):
            return 401, {"error": "malformed or unsigned registration"}
        if node_key in self.refused or (auth_key and auth_key in self.refused):
            return 401, {"error": "this node or auth key is refused"}
        known = self.nodes.get(node_key)
        if known is None or known["dropped"]:
            entry = self.auth_keys.get(auth_key)
            if not auth_key:
                return 401, {"error": "node not registered; an auth key is required"}
            if entry is None or (entry["used"] and not entry["reusable"]):
                return 401, {"error": "invalid auth key"}
            entry["used"] = True
            host = self.next_host
            self.next_host += 1
            known = {
                "id": "n" + hashlib.sha256(pub).hexdigest()[:16],
                "node_key": node_key,
                "name": self._name_for(hostname, node_key),
                "addrs": [f"127.100.{self.octet}.{host}", f"fd7a:6c6d:{self.octet:x}::{host:x}"],
                "last_poll": 0.0,
                "polling": 0,
                "dropped": False,
                "session": "",
            }
            self.nodes[node_key] = known
            self.bump()
        if known["session"]:
            self.sessions.pop(known["session"], None)
        known["session"] = secrets.token_hex(16)
        self.sessions[known["session"]] = node_key
        return 200, dict(self._public(known), session=known["session"])

    def map_for(self, node_key):
        me = self.nodes[node_key]
        peers = [dict(self._public(n), online=self._online(n))
                 for k, n in self.nodes.items() if k != node_key and not n["dropped"]]
        return {"version": self.version, "self": self._public(me), "peers": peers}

    def drop(self, node_key):
        n = self.nodes.get(node_key)
        if n is None:
            return False
        n["dropped"] = True
        self.sessions.pop(n["session"], None)
        n["session"] = ""
        self.bump()
        return True

    def break_stream(self, node_key):
        self.broken.add(node_key)
        self._wake()

    # -- HTTP --

    async def h_register(self, request):
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            return web.json_response({"error": "malformed registration"}, status=400)
        if not isinstance(body, dict):
            return web.json_response({"error": "malformed registration"}, status=400)
        status, reply = self.register(body)
        return web.json_response(reply, status=status)

    async def h_map(self, request):
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        node_key = self.sessions.get(token)
        if node_key is None:
            return web.json_response({"error": "unknown session; register again"}, status=401)
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            since = 0
        n = self.nodes[node_key]
        n["polling"] += 1
        n["last_poll"] = time.monotonic()
        try:
            deadline = time.monotonic() + self.hold
            while True:
                if node_key in self.broken:
                    self.broken.discard(node_key)
                    return web.json_response({"error": "the test broke this node's stream"}, status=410)
                if self.sessions.get(token) != node_key:
                    return web.json_response({"error": "unknown session; register again"}, status=401)
                if self.version > since:
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                try:
                    await asyncio.wait_for(self._event().wait(), left)
                except asyncio.TimeoutError:
                    pass
            return web.json_response(self.map_for(node_key))
        finally:
            n["polling"] -= 1
            n["last_poll"] = time.monotonic()

    async def _json(self, request):
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            body = {}
        return body if isinstance(body, dict) else {}

    async def t_authkey(self, request):
        body = await self._json(request)
        return web.json_response({"auth_key": self.issue_auth_key(bool(body.get("reusable")))})

    async def t_refuse(self, request):
        body = await self._json(request)
        for k in ("auth_key", "node_key"):
            if body.get(k):
                self.refused.add(body[k])
        return web.json_response({"ok": True})

    async def t_drop(self, request):
        body = await self._json(request)
        return web.json_response({"ok": self.drop(body.get("node_key", ""))})

    async def t_break(self, request):
        body = await self._json(request)
        self.break_stream(body.get("node_key", ""))
        return web.json_response({"ok": True})

    async def t_bindings(self, request):
        return web.json_response({"bindings": self.bindings, "hosts": self.hosts,
                                  "enrolled": self.enrolled})

    async def t_nodes(self, request):
        return web.json_response([dict(self._public(n), dropped=n["dropped"], online=self._online(n))
                                  for n in self.nodes.values()])


def coordinator_of(cloud_state):
    """The coordinator kept in the cloud's state (created on first use)."""
    c = getattr(cloud_state, "mesh_coordinator", None)
    if c is None:
        c = Coordinator()
        setattr(cloud_state, "mesh_coordinator", c)
    return c


def add_routes(app: web.Application, cloud_state) -> None:
    c = coordinator_of(cloud_state)
    app.router.add_post(PREFIX + "/register", c.h_register)
    app.router.add_get(PREFIX + "/map", c.h_map)
    app.router.add_post(PREFIX + "/_test/authkey", c.t_authkey)
    app.router.add_post(PREFIX + "/_test/refuse", c.t_refuse)
    app.router.add_post(PREFIX + "/_test/drop", c.t_drop)
    app.router.add_post(PREFIX + "/_test/break", c.t_break)
    app.router.add_get(PREFIX + "/_test/nodes", c.t_nodes)
    app.router.add_get(PREFIX + "/_test/bindings", c.t_bindings)
    handlers = getattr(cloud_state, "post_handlers", None)
    if isinstance(handlers, dict):
        async def on_enroll(state, device_id, body):
            return 200, c.enroll(device_id, getattr(state, "origin", "").rstrip("/") + PREFIX)

        async def on_bind(state, device_id, body):
            node_key = body.get("node_key") if isinstance(body, dict) else None
            if not isinstance(node_key, str) or not node_key.startswith(NODE_KEY_PREFIX):
                return 400, {"error": "invalid_fields", "message": "node_key is required"}
            return 200, c.bind(device_id, node_key)

        async def on_host(state, device_id, body):
            if not isinstance(body, dict) or not isinstance(body.get("host_key"), str) or \
                    not isinstance(body.get("os_user"), str):
                return 400, {"error": "invalid_fields", "message": "host_key and os_user are required"}
            c.hosts[device_id] = {"host_key": body["host_key"], "os_user": body["os_user"]}
            return 200, {"state": "registered"}

        handlers.setdefault("network/enroll", on_enroll)
        handlers.setdefault("network/bind", on_bind)
        handlers.setdefault("code/host", on_host)


async def _serve(args):
    class State:
        pass

    state = State()
    state.mesh_coordinator = Coordinator(hold=args.hold, online_window=args.online)
    app = web.Application()
    add_routes(app, state)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    print(f"http://127.0.0.1:{port}{PREFIX}", flush=True)
    # Runs until stdin closes (the test that started it ended) or the process is killed.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hold", type=float, default=25.0, help="seconds a map poll is held")
    p.add_argument("--online", type=float, default=30.0, help="seconds a node counts as online after a poll")
    asyncio.run(_serve(p.parse_args()))


if __name__ == "__main__":
    main()
