"""The fake maker's cloud: the device API, signed-request checks and the WebSocket control channel.

Written from the protocol's contract, independently of the daemon's code. Every request that claims a device
is verified: the challenge must be one this fake issued to that device and not used before, and the Ed25519
signature over the seven-line text must check out with the device's public key.

Run: /usr/bin/python3 testkit/fakes/cloud.py [--tls DIR] [--host 127.0.0.1] [--git-root DIR] [--git-backend PATH]
Prints the origin URL on its first line of output. Tests drive it through the JSON API under /_test/.
A private-network coordinator, when testkit/fakes/coordinator.py exists, is mounted in the same application
through its add_routes(app, cloud_state).

GitHub: the signed POST code/github/ticket mints short-lived tickets for one repository and a list of actions;
the git paths code/github/git/OWNER/NAME/(info/refs|git-upload-pack|git-receive-pack) take only an unexpired
ticket minted for that device, that repository and the step's action, and run git-http-backend as a CGI over
the bare repository GIT_ROOT/owner/name.git (lower case; /_test/github/root sets GIT_ROOT of a running fake),
streaming both ways. /_test/github/fault makes receive-pack replies lose their last flush ("truncate") or never
come ("drop"), and upload-pack requests be read whole before any answer ("read_all").

Approvals: /_test/github/approval makes a repository's work wait for a person. "on": "ticket" refuses the
repository's ticket requests while the approval is pending; "on": "push" makes its tickets team tickets and refuses
a receive-pack POST under one (before git-http-backend sees it) while pending. Both refusals are 403
github_approval_required with the request's id, number, message and the whole seconds left. code/github/wait
long-polls up to 10 s; github/requests lists the pending ones as the person sees them (id, machine, repository,
action {kind, branch}, three choices, expires_in; /_test/github/approval may give "machine", "branch" and
"choices", and the machine defaults to the first device that asked); github/decide takes the person's
decision ("choose" with a choice, "deny", "off") and /_test/github/decide a verdict; every change sends a
"changed" frame to every live control connection. code/github/call keeps pull requests per repository;
code/github/session answers the holds as /_test/github/hold says.

Presence: after /_test/presence {"follow": true} the cloud reports each device as it sees it. A device is
"online" while it has an open control connection whose last "renew" said "online": true, and "offline" once the
last renew said false or its last connection ended (a device never seen keeps the state its leases list). Every
lease answered lists the devices in these states, and a change sends a "presence" frame for that device to
every live control connection whose lease lists it.
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import importlib.util
import ipaddress
import json
import os
import secrets
import ssl
import sys
import time

from aiohttp import web, WSMsgType
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

SIGNED_TEXT_TAG = "vel-device-v1"
PROTOCOL = "4"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def default_lease():
    return {
        "epoch": 1,
        "revision": "r1",
        "target": {"grant_id": "g1", "grant_revision": 1,
                   "policy": {"revision": 1, "mode": "full_access", "folders": []}, "rules": None},
        "sources": [],
        "hosts": [],
        "account": {"provider": "github", "login": "person"},
        "devices": [],
        "approval": None,
    }


class Control:
    """How the fake answers one device's control channel; changed through /_test/control/{id}."""

    def __init__(self):
        self.answer = "lease"       # "lease": every renew gets the lease; "renewed": lease once per connection,
        #                             then "renewed"; "none": renewals go unanswered
        self.ttl_ms = 60000
        self.delay_ms = 0           # delay before each answer
        self.drop = 0               # answers still to drop (the renew stays unanswered)
        self.refuse_status = 0      # answer the upgrade with this HTTP status (426: version refused)
        self.lease = default_lease()


class Connection:
    def __init__(self, number, ws):
        self.number = number
        self.ws = ws
        self.leased = False
        self.close_code = None
        self.closing = False        # a close was asked for: nothing more is answered on it


class CloudState:
    def __init__(self):
        self.origin = ""            # the origin the signed text must name; set when the server starts
        self.devices = {}           # device id -> Ed25519PublicKey
        self.challenges = {}        # challenge id -> (device id, challenge)
        self.challenge_refusal = None   # (status, body bytes) answered to every challenge request
        self.requests = []          # every device request: {"method","path","body","verified","reason"}
        self.frames = {}            # device id -> [frame dict with "_conn"]
        self.connections = {}       # device id -> [Connection]
        self.control = {}           # device id -> Control
        self.post_handlers = {}     # path below the device's API path -> async fn(state, device_id, body) -> (status, obj)
        self.changed = asyncio.Event()
        self.git_root = None        # bare repositories owner/name.git
        self.git_backend = "/usr/lib/git-core/git-http-backend"
        self.github_repos = {}      # repository (lower case) -> GitHubRepo
        self.tickets = {}           # ticket -> Ticket
        self.github_fault = {"receive_pack": "", "upload_pack": ""}
        self.git_requests = []      # every request on a git path: {"method","path","query","step","visit","status"}
        self.post_handlers["code/github/ticket"] = github_ticket
        self.approvals = {}         # request id -> Approval
        self.pulls = {}             # repository (lower case) -> [pull request dict]
        self.hold = {"delay_ms": 0, "held": True}
        self.decisions = []         # every github/decide body
        self.github_off = False     # the person stopped the team machines from using their GitHub
        self.post_handlers["code/github/wait"] = github_wait
        self.post_handlers["github/requests"] = github_requests
        self.post_handlers["github/decide"] = github_decide
        self.post_handlers["code/github/session"] = github_session
        self.follow_presence = False
        self.presence = {}          # device id -> "online" | "offline", as the cloud last saw it

    def control_of(self, device_id):
        return self.control.setdefault(device_id, Control())

    def notify(self):
        self.changed.set()
        self.changed = asyncio.Event()

    def record(self, entry):
        self.requests.append(entry)
        self.notify()

    def issue_challenge(self, device_id):
        cid = "ch_" + secrets.token_hex(12)
        challenge = secrets.token_urlsafe(32)
        self.challenges[cid] = (device_id, challenge)
        return cid, challenge

    def verify(self, request, device_id, body):
        """Checks the proof headers of one request. Returns None when valid, else the refusal reason."""
        key = self.devices.get(device_id)
        if key is None:
            return "unknown_device"
        cid = request.headers.get("X-Vel-Challenge-Id", "")
        challenge = request.headers.get("X-Vel-Challenge", "")
        signature = request.headers.get("X-Vel-Signature", "")
        issued = self.challenges.pop(cid, None)   # single use, even when the rest fails
        if issued is None:
            return "unknown_challenge"
        if issued != (device_id, challenge):
            return "wrong_challenge"
        if len(signature) != 86:
            return "bad_signature"
        try:
            sig = b64url_decode(signature)
        except ValueError:
            return "bad_signature"
        text = "\n".join([SIGNED_TEXT_TAG, self.origin, request.method, request.path, cid, challenge,
                          hashlib.sha256(body).hexdigest()])
        try:
            key.verify(sig, text.encode())
        except InvalidSignature:
            return "bad_signature"
        return None


EXPIRED_TEXT = "Nobody approved within 5 minutes. Nothing reached GitHub. Run the command again."


class Approval:
    """One request for the person's approval. What the person is shown (`machine`, `action`, `choices`) follows
    the request record of the desktop application's code view; `number` is the choice the terminal shows."""

    def __init__(self, repository, on, number, expires_in, message, denial, machine="", branch="main",
                 choices=None):
        self.id = secrets.token_hex(16)
        self.repository = repository
        self.on = on
        self.number = number
        self.expires = time.monotonic() + expires_in
        self.message = message
        self.denial = denial or {"status": 403, "error": "github_request_denied", "message": "The request was denied."}
        self.state = "pending"      # "pending", "approved", "denied"
        self.machine = machine      # the asking machine's name; until set, the first device that asked
        self.asked_by = ""
        self.branch = branch
        self.choices = list(choices) if choices else decoys(number)

    def left(self):
        return max(0, int(self.expires - time.monotonic()))

    def pending(self):
        return self.state == "pending" and time.monotonic() < self.expires

    def refusal(self, device_id=""):
        if device_id and not self.asked_by:
            self.asked_by = device_id
        return {"error": "github_approval_required", "message": self.message, "request": self.id,
                "number": self.number, "expires_in": self.left()}

    def listed(self):
        """The request as github/requests lists it for the person."""
        action = {"kind": "push", "branch": self.branch} if self.on == "push" else {"kind": "read"}
        return {"id": self.id, "machine": self.machine or self.asked_by or "a machine",
                "repository": self.repository, "action": action, "choices": list(self.choices),
                "expires_in": self.left()}


def decoys(number):
    """Three choices of the number's shape: the number and two others, in a random order."""
    out = {number}
    while len(out) < 3:
        out.add("".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ") if c.isalpha() else
                        secrets.choice("0123456789") if c.isdigit() else c for c in number or "00"))
    choices = sorted(out)
    secrets.SystemRandom().shuffle(choices)
    return choices


def listed(lease, device_id):
    return any(isinstance(d, dict) and d.get("device_id") == device_id for d in lease.get("devices") or [])


def with_presence(state, lease):
    """The lease with its devices in the states the cloud sees them in."""
    if not state.follow_presence:
        return lease
    out = dict(lease)
    out["devices"] = [dict(d, state=state.presence[d["device_id"]])
                      if isinstance(d, dict) and d.get("device_id") in state.presence else d
                      for d in lease.get("devices") or []]
    return out


async def see(state, device_id, now):
    """Records the device's presence `now` ("online"/"offline") and tells every live connection whose lease
    lists the device when it changed."""
    if not state.follow_presence or state.presence.get(device_id) == now:
        return
    state.presence[device_id] = now
    frame = json.dumps({"type": "presence", "device_id": device_id, "state": now,
                        "last_seen_at": int(time.time()), "core_version": None})
    for other, conns in list(state.connections.items()):
        if not listed(state.control_of(other).lease, device_id):
            continue
        for c in conns:
            if c.leased and not c.ws.closed and not c.closing:
                try:
                    await c.ws.send_str(frame)
                except ConnectionError:
                    pass
    state.notify()


def approval_for(state, repository, on):
    """The repository's pending approval of that kind, else its latest one, else None."""
    found = None
    for a in state.approvals.values():
        if a.repository == repository and a.on == on:
            if a.pending():
                return a
            found = a
    return found


async def changed(state):
    """Tells every live control connection that the person's GitHub requests changed."""
    for conns in state.connections.values():
        for c in conns:
            if not c.ws.closed:
                try:
                    await c.ws.send_str(json.dumps({"type": "changed"}))
                except ConnectionError:
                    pass


def decide(state, request, verdict):
    a = state.approvals.get(request)
    if a is None:
        return False
    a.state = verdict
    state.notify()
    asyncio.ensure_future(changed(state))
    return True


async def github_wait(state, device_id, body):
    """code/github/wait: {v, request} -> {state}, long-polled up to 10 s."""
    a = state.approvals.get(str(body.get("request", "")))
    if a is None:
        return 404, {"error": "github_request_unavailable", "message": "This request is not waiting for this device."}
    deadline = time.monotonic() + 10
    while True:
        if a.state == "approved":
            return 200, {"state": "approved"}
        if a.state == "denied":
            d = dict(a.denial)
            return int(d.pop("status", 403)), d
        if time.monotonic() >= a.expires:
            return 403, {"error": "github_request_expired", "message": EXPIRED_TEXT}
        left = min(deadline, a.expires) - time.monotonic()
        if left <= 0:
            return 200, {"state": "waiting"}
        try:
            await asyncio.wait_for(state.changed.wait(), min(left, 0.5))
        except asyncio.TimeoutError:
            pass


async def github_requests(state, device_id, body):
    """github/requests: {v, after} -> {now, requests, notices}."""
    reqs = [a.listed() for a in state.approvals.values() if a.pending()]
    return 200, {"now": int(time.time() * 1000), "requests": reqs, "notices": []}


async def github_decide(state, device_id, body):
    """github/decide: {v, request, decision, choice?} -> {result}. "choose" approves when the choice is the
    number the terminal shows and is "wrong" (denied) for another; "deny" denies; "off" stops the team machines
    from using the person's GitHub, which denies every pending request. A request past its time is "expired"."""
    state.decisions.append(body)
    word = body.get("decision")
    if word not in ("choose", "deny", "off") or (word == "choose") != isinstance(body.get("choice"), str):
        return 400, {"error": "invalid_fields", "message": "send the request, the decision and the choice"}
    a = state.approvals.get(str(body.get("request", "")))
    if a is None or a.state != "pending":
        return 404, {"error": "github_request_unavailable", "message": "This request is not waiting for you."}
    if not a.pending():
        return 200, {"result": "expired"}
    if word == "off":
        state.github_off = True
        for other in state.approvals.values():
            if other.pending():
                decide(state, other.id, "denied")
        return 200, {"result": "off"}
    if word == "deny":
        decide(state, a.id, "denied")
        return 200, {"result": "denied"}
    if body["choice"] != a.number:
        decide(state, a.id, "denied")
        return 200, {"result": "wrong"}
    decide(state, a.id, "approved")
    return 200, {"result": "approved"}


async def github_session(state, device_id, body):
    """code/github/session: {v, target, open} -> {held}."""
    if state.hold.get("delay_ms"):
        await asyncio.sleep(state.hold["delay_ms"] / 1000)
    return 200, {"held": bool(state.hold.get("held", True))}


def pull_record(repository, number, call):
    owner, name = repository.split("/", 1)
    return {"number": number, "url": "https://github.com/%s/%s/pull/%d" % (owner, name, number),
            "state": "open", "title": call.get("title", ""), "body": call.get("body", ""),
            "draft": bool(call.get("draft")), "merged": False, "mergeable": None, "mergeable_state": "clean",
            "head": {"ref": call.get("head", ""), "repository": repository},
            "base": {"ref": call.get("base") or "main", "repository": repository},
            "author": "person", "updated_at": "2026-01-01T00:00:00Z"}


async def github_call(state, request, device_id):
    """code/github/call: the call object under a ticket for its repository and action."""
    body = await request.read()
    entry = {"visit": request.headers.get("X-VEL-Visit"), "body": body.decode("utf-8", "replace")}
    state.git_requests.append(dict(entry, step="call", method="POST", path=request.path, status=None))
    try:
        call = json.loads(body)
    except ValueError:
        return refusal(400, "invalid_fields", "the call is not JSON")
    op = call.get("operation")
    action = "pull_request" if op == "pull_create" else "read"
    auth = request.headers.get("Authorization", "")
    ticket = state.tickets.get(auth[7:]) if auth.startswith("Bearer ") else None
    if ticket is None or ticket.device_id != device_id or action not in ticket.actions or \
            ticket.expires <= time.monotonic():
        return refusal(403, "github_ticket_refused", "this ticket does not allow that")
    pulls = state.pulls.setdefault(ticket.repository, [])
    if op == "pull_create":
        pr = pull_record(ticket.repository, len(pulls) + 1, call)
        pulls.append(pr)
        return web.json_response({"result": pr})
    if op == "pull_view":
        for pr in pulls:
            if pr["number"] == call.get("number"):
                return web.json_response({"result": pr})
        return refusal(404, "github_not_found", "no pull request %s" % call.get("number"))
    if op == "pull_list":
        want = call.get("state") or "open"
        out = [pr for pr in pulls if (want == "all" or pr["state"] == want) and
               (call.get("head") is None or pr["head"]["ref"] == call.get("head"))]
        return web.json_response({"result": out})
    if op == "checks":
        return web.json_response({"result": {"sha": call.get("ref"), "state": "success", "statuses": [],
                                             "check_runs": [{"name": "build", "status": "completed",
                                                             "conclusion": "success",
                                                             "url": "https://ci.example/1"}]}})
    return refusal(400, "github_operation_unsupported", "unsupported operation")


class GitHubRepo:
    """How the fake answers ticket requests for one repository; set through /_test/github/repo."""

    def __init__(self):
        self.team = False
        self.ttl_ms = 600000
        self.account = {"id": "acct_1", "github_id": 1001, "revision": 1}
        self.refuse = None          # {"status": 403, "error": ..., "message": ..., ...}: the refusal to answer


class Ticket:
    def __init__(self, device_id, repository, actions, ttl_ms):
        self.device_id = device_id
        self.repository = repository
        self.actions = list(actions)
        self.expires = time.monotonic() + ttl_ms / 1000
        self.team = False


async def github_ticket(state, device_id, body):
    """code/github/ticket: {v, repository, actions, account, binding} -> {ticket, ttl_ms, account, team}."""
    repository = str(body.get("repository", "")).lower()
    actions = body.get("actions") or []
    if body.get("v") != 1 or "/" not in repository or not isinstance(actions, list) or not actions or \
            not isinstance(body.get("binding"), dict):
        return 400, {"error": "invalid_fields", "message": "send the repository, the actions and the binding"}
    repo = state.github_repos.get(repository, GitHubRepo())
    if repo.refuse:
        r = dict(repo.refuse)
        return int(r.pop("status", 403)), r
    gate = approval_for(state, repository, "ticket")
    if gate is not None and gate.pending():
        return 403, gate.refusal(device_id)
    team = repo.team or approval_for(state, repository, "push") is not None
    ticket = "tkt_" + secrets.token_urlsafe(24)
    state.tickets[ticket] = Ticket(device_id, repository, actions, repo.ttl_ms)
    state.tickets[ticket].team = team
    return 200, {"ticket": ticket, "ttl_ms": repo.ttl_ms, "account": repo.account, "team": team}


async def git_http_backend(state, request, device_id, owner, name, step):
    """One git request, checked against its ticket and run through git-http-backend as a CGI."""
    entry = {"method": request.method, "path": request.path, "query": request.query_string, "step": step,
             "visit": request.headers.get("X-VEL-Visit"), "length": request.headers.get("Content-Length"),
             "chunked": "chunked" in request.headers.get("Transfer-Encoding", "").lower(), "status": None}
    state.git_requests.append(entry)
    state.notify()
    repository = (owner + "/" + name).lower()
    service = request.query.get("service", "") if step == "info/refs" else step
    action = "push" if service == "git-receive-pack" else "read"
    auth = request.headers.get("Authorization", "")
    ticket = state.tickets.get(auth[7:]) if auth.startswith("Bearer ") else None
    if ticket is None or ticket.device_id != device_id or ticket.repository != repository or \
            action not in ticket.actions or ticket.expires <= time.monotonic():
        entry["status"] = 403
        return refusal(403, "github_ticket_refused", "this ticket does not allow that")
    gate = approval_for(state, repository, "push")
    if step == "git-receive-pack" and request.method == "POST" and ticket.team and \
            gate is not None and gate.pending():
        entry["status"] = 403
        await request.read()
        return web.json_response(gate.refusal(device_id), status=403)
    if not state.git_root:
        entry["status"] = 404
        return refusal(404, "github_repository_unavailable", "no repositories here")
    if step == "git-upload-pack" and state.github_fault.get("upload_pack") == "read_all":
        # A cloud that takes the whole request before it answers.
        received = 0
        async for chunk in request.content.iter_chunked(65536):
            received += len(chunk)
        entry["status"], entry["received"] = 200, received
        return web.Response(status=200, body=b"0000", content_type="application/x-git-upload-pack-result")

    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT": state.git_root,
        "GIT_HTTP_EXPORT_ALL": "1",
        "PATH_INFO": "/%s/%s.git/%s" % (owner.lower(), name.lower(), step),
        "REQUEST_METHOD": request.method,
        "QUERY_STRING": request.query_string,
        "CONTENT_TYPE": request.headers.get("Content-Type", ""),
        "REMOTE_USER": "vel",
        "REMOTE_ADDR": "127.0.0.1",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
    }
    if "Git-Protocol" in request.headers:
        env["GIT_PROTOCOL"] = request.headers["Git-Protocol"]
    if "Content-Encoding" in request.headers:
        env["HTTP_CONTENT_ENCODING"] = request.headers["Content-Encoding"]
    if request.content_length is not None:
        env["CONTENT_LENGTH"] = str(request.content_length)
    proc = await asyncio.create_subprocess_exec(state.git_backend, env=env, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)

    async def feed():
        try:
            async for chunk in request.content.iter_chunked(65536):
                proc.stdin.write(chunk)
                await proc.stdin.drain()
        except (ConnectionError, BrokenPipeError):
            pass
        finally:
            proc.stdin.close()

    feeder = asyncio.ensure_future(feed())
    status, headers = 200, {}
    while True:
        line = await proc.stdout.readline()
        if line in (b"", b"\n", b"\r\n"):
            break
        key, _, value = line.decode("latin-1").partition(":")
        if key.strip().lower() == "status":
            status = int(value.split()[0])
        else:
            headers[key.strip()] = value.strip()
    entry["status"] = status
    fault = state.github_fault.get("receive_pack", "") if step == "git-receive-pack" else ""
    if fault:
        out = await proc.stdout.read()
        await feeder
        await proc.wait()
        state.notify()
        if fault == "drop":
            # The push happened; its answer never comes.
            request.transport.close()
            return web.Response(status=200)
        if out.endswith(b"0000"):
            out = out[:-4]
        return web.Response(status=status, body=out, headers=headers)
    # The reply starts with the program's first output, as a gateway in front of it would send it.
    chunk = await proc.stdout.read(65536)
    resp = web.StreamResponse(status=status, headers=headers)
    await resp.prepare(request)
    while chunk:
        await resp.write(chunk)
        chunk = await proc.stdout.read(65536)
    await feeder
    await proc.wait()
    await resp.write_eof()
    state.notify()
    return resp


def refusal(status, code, message=""):
    return web.json_response({"error": code, "message": message}, status=status)


async def read_json(request):
    try:
        return await request.json()
    except ValueError:
        raise web.HTTPBadRequest(text="bad json")


def make_app(state=None):
    state = state or CloudState()
    app = web.Application()
    app["cloud"] = state

    # Device API -----------------------------------------------------------------------------------------

    async def challenge(request):
        device_id = request.match_info["id"]
        body = await request.read()
        state.record({"method": "POST", "path": request.path, "body": body.decode("utf-8", "replace"),
                      "content_type": request.headers.get("Content-Type", ""), "verified": None, "reason": ""})
        if state.challenge_refusal is not None:
            status, raw = state.challenge_refusal
            return web.Response(status=status, body=raw, content_type="application/json")
        if device_id not in state.devices:
            return refusal(404, "unknown_device", "no such device")
        cid, ch = state.issue_challenge(device_id)
        return web.json_response({"challenge_id": cid, "challenge": ch})

    async def signed_post(request):
        device_id = request.match_info["id"]
        rest = request.match_info["rest"]
        body = await request.read()
        reason = state.verify(request, device_id, body)
        entry = {"method": "POST", "path": request.path, "body": body.decode("utf-8", "replace"),
                 "content_type": request.headers.get("Content-Type", ""), "verified": reason is None,
                 "reason": reason or ""}
        state.record(entry)
        if reason is not None:
            return refusal(401, reason, "the request's proof did not check out")
        handler = state.post_handlers.get(rest)
        if handler is None:
            return refusal(404, "not_found", "no such endpoint")
        try:
            obj = json.loads(body)
        except ValueError:
            return refusal(400, "invalid_fields", "body is not JSON")
        status, reply = await handler(state, device_id, obj)
        if isinstance(reply, (bytes, str)):
            return web.Response(status=status, body=reply, content_type="application/json")
        return web.json_response(reply, status=status)

    async def code(request):
        device_id = request.match_info["id"]
        reason = state.verify(request, device_id, b"")
        state.record({"method": "GET", "path": request.path, "body": "", "verified": reason is None,
                      "reason": reason or "", "protocol": request.headers.get("X-Vel-Protocol", "")})
        if reason is not None:
            return refusal(401, reason, "the request's proof did not check out")
        ctl = state.control_of(device_id)
        if ctl.refuse_status:
            return refusal(ctl.refuse_status, "upgrade_required", "update Velmora")
        if request.headers.get("X-Vel-Protocol") != PROTOCOL:
            return refusal(426, "upgrade_required", "unsupported protocol")
        ws = web.WebSocketResponse(max_msg_size=4 << 20, autoping=True)
        await ws.prepare(request)
        conns = state.connections.setdefault(device_id, [])
        conn = Connection(len(conns) + 1, ws)
        conns.append(conn)
        state.notify()
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    frame = json.loads(msg.data)
                except ValueError:
                    frame = {"type": "_invalid", "raw": msg.data}
                if not isinstance(frame, dict):
                    frame = {"type": "_invalid", "raw": msg.data}
                frame["_conn"] = conn.number
                frame["_raw"] = msg.data
                state.frames.setdefault(device_id, []).append(frame)
                state.notify()
                if frame.get("type") == "renew":
                    if isinstance(frame.get("online"), bool):
                        await see(state, device_id, "online" if frame["online"] else "offline")
                    asyncio.ensure_future(answer(state, device_id, conn, frame))
        finally:
            conn.close_code = ws.close_code
            state.notify()
            if not any(not c.ws.closed and not c.closing and c is not conn
                       for c in state.connections.get(device_id, [])):
                await see(state, device_id, "offline")
        return ws

    async def answer(state, device_id, conn, frame):
        ctl = state.control_of(device_id)
        if ctl.answer == "none":
            return
        if ctl.drop > 0:
            ctl.drop -= 1
            return
        if ctl.delay_ms:
            await asyncio.sleep(ctl.delay_ms / 1000)
        seq = frame.get("seq")
        if ctl.answer == "renewed" and conn.leased:
            out = {"type": "renewed", "seq": seq, "ttl_ms": ctl.ttl_ms}
        else:
            out = dict(with_presence(state, ctl.lease))
            out.update({"type": "lease", "seq": seq, "ttl_ms": ctl.ttl_ms})
            conn.leased = True
        if not conn.ws.closed and not conn.closing:
            await conn.ws.send_str(json.dumps(out))

    # Test API -------------------------------------------------------------------------------------------

    async def t_device(request):
        body = await read_json(request)
        pub = body["public_key"]
        raw = bytes.fromhex(pub) if len(pub) == 64 else b64url_decode(pub)
        state.devices[body["device_id"]] = Ed25519PublicKey.from_public_bytes(raw)
        return web.json_response({})

    async def t_origin(request):
        body = await read_json(request)
        state.origin = body["origin"]
        return web.json_response({})

    async def t_challenge(request):
        body = await read_json(request)
        if body.get("refuse") is None:
            state.challenge_refusal = None
        else:
            raw = body["refuse"]
            state.challenge_refusal = (int(body["status"]), raw if isinstance(raw, str) else json.dumps(raw))
        return web.json_response({})

    async def t_control(request):
        """Sets the device's controls; with ?reconnect=1 its open connections are closed in the same step,
        so the new lease is only ever answered on a connection the device opens afterwards (an answer on one
        being closed could be applied and its acknowledgement lost with the connection). With ?changed=1 its
        open connections get a "changed" frame instead, and the daemon renews on them without the pause of a
        reconnection (where renewals are not answered with the lease, the connections are closed as with
        ?reconnect=1)."""
        device_id = request.match_info["id"]
        ctl = state.control_of(device_id)
        body = await read_json(request)
        for k, v in body.items():
            if not hasattr(ctl, k):
                raise web.HTTPBadRequest(text="unknown control " + k)
        for k, v in body.items():
            setattr(ctl, k, v)
        conns = open_connections(device_id)
        if request.query.get("changed") and ctl.answer == "lease" and not ctl.drop:
            # A "changed" frame makes the daemon renew at once, and every renewal is answered with the lease.
            for c in conns:
                await c.ws.send_str(json.dumps({"type": "changed"}))
        elif request.query.get("reconnect") or request.query.get("changed"):
            await close_connections(conns)
        return web.json_response({})

    async def t_reply(request):
        """Scripts the answer of a signed POST path: {"path", "status", "body"} (body: object or raw text)."""
        body = await read_json(request)
        status, reply = int(body.get("status", 200)), body.get("body", {})

        async def handler(state, device_id, obj, status=status, reply=reply):
            return status, reply

        state.post_handlers[body["path"]] = handler
        return web.json_response({})

    def open_connections(device_id):
        return [c for c in state.connections.get(device_id, []) if not c.ws.closed and not c.closing]

    async def close_connections(conns, code=1000):
        """Closes the connections, all marked closing first: from then on nothing is answered on them."""
        for c in conns:
            c.closing = True
        for c in conns:
            await c.ws.close(code=code)

    def live(device_id):
        conns = open_connections(device_id)
        if not conns:
            raise web.HTTPConflict(text="no live control connection")
        return conns[-1]

    async def t_push(request):
        """Sends to the device's live connection: {"frame": object} or {"raw": text}."""
        conn = live(request.match_info["id"])
        body = await read_json(request)
        text = body["raw"] if "raw" in body else json.dumps(body["frame"])
        await conn.ws.send_str(text)
        return web.json_response({"conn": conn.number})

    async def t_close(request):
        await close_connections([live(request.match_info["id"])], code=int(request.query.get("code", "1000")))
        return web.json_response({})

    async def t_frames(request):
        return web.json_response(state.frames.get(request.match_info["id"], []))

    async def t_connections(request):
        conns = state.connections.get(request.match_info["id"], [])
        return web.json_response([{"number": c.number, "open": not c.ws.closed, "close_code": c.close_code}
                                  for c in conns])

    async def t_presence(request):
        """{"follow": bool}: whether leases and presence frames follow what the cloud sees (see above); answers
        the presence seen so far."""
        body = await read_json(request)
        if "follow" in body:
            state.follow_presence = bool(body["follow"])
        return web.json_response(state.presence)

    async def t_requests(request):
        return web.json_response(state.requests)

    async def t_wait(request):
        """Long-polls until a condition holds: ?frames=N&type=T (N frames of type T from the device) or
        ?connections=N, within ?timeout= seconds. Answers the current list either way, with "ok"."""
        device_id = request.match_info["id"]
        timeout = float(request.query.get("timeout", "10"))
        deadline = time.monotonic() + timeout
        ftype = request.query.get("type")
        want_frames = int(request.query.get("frames", "0"))
        want_conns = int(request.query.get("connections", "0"))
        closed = int(request.query.get("closed", "0"))

        def check():
            frames = [f for f in state.frames.get(device_id, []) if ftype is None or f.get("type") == ftype]
            conns = state.connections.get(device_id, [])
            ok = (len(frames) >= want_frames and len(conns) >= want_conns and
                  sum(1 for c in conns if c.ws.closed) >= closed)
            return ok, frames

        while True:
            ok, frames = check()
            left = deadline - time.monotonic()
            if ok or left <= 0:
                return web.json_response({"ok": ok, "frames": frames})
            try:
                await asyncio.wait_for(state.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def git(request):
        step = request.match_info.get("step", "info/refs")
        return await git_http_backend(state, request, request.match_info["id"], request.match_info["owner"],
                                      request.match_info["name"], step)

    async def t_github_repo(request):
        body = await read_json(request)
        repo = state.github_repos.setdefault(str(body["repository"]).lower(), GitHubRepo())
        for k, v in body.items():
            if k != "repository":
                if not hasattr(repo, k):
                    raise web.HTTPBadRequest(text="unknown repository setting " + k)
                setattr(repo, k, v)
        return web.json_response({})

    async def t_github_root(request):
        body = await read_json(request)
        state.git_root = os.path.abspath(str(body["root"]))
        return web.json_response({})

    async def t_github_fault(request):
        body = await read_json(request)
        state.github_fault.update(body)
        return web.json_response({})

    async def t_github_git(request):
        return web.json_response(state.git_requests)

    async def call(request):
        return await github_call(state, request, request.match_info["id"])

    async def t_github_approval(request):
        body = await read_json(request)
        a = Approval(str(body["repository"]).lower(), body.get("on", "ticket"), str(body.get("number", "")),
                     float(body.get("expires_in", 300)), body.get("message", ""), body.get("denial"),
                     machine=str(body.get("machine", "")), branch=str(body.get("branch", "main")),
                     choices=body.get("choices"))
        state.approvals[a.id] = a
        state.notify()
        await changed(state)
        return web.json_response({"request": a.id, "choices": a.choices})

    async def t_github_decide(request):
        body = await read_json(request)
        verdict = body.get("state")
        if verdict not in ("approved", "denied") or not decide(state, str(body.get("request", "")), verdict):
            return refusal(404, "github_request_unavailable", "no such request")
        return web.json_response({"result": verdict})

    async def t_github_hold(request):
        body = await read_json(request)
        state.hold.update(body)
        return web.json_response({})

    async def t_github_pulls(request):
        return web.json_response(state.pulls)

    async def t_github_decisions(request):
        return web.json_response(state.decisions)

    base = "/api/devices/{id}/"
    app.router.add_post(base + "code/github/call", call)
    app.router.add_post("/_test/github/approval", t_github_approval)
    app.router.add_post("/_test/github/decide", t_github_decide)
    app.router.add_post("/_test/github/hold", t_github_hold)
    app.router.add_get("/_test/github/pulls", t_github_pulls)
    app.router.add_get("/_test/github/decisions", t_github_decisions)
    app.router.add_post(base + "challenge", challenge)
    app.router.add_get(base + "code", code)
    git_base = base + "code/github/git/{owner}/{name}/"
    app.router.add_route("*", git_base + "info/refs", git)
    app.router.add_route("*", git_base + "{step:git-upload-pack|git-receive-pack}", git)
    app.router.add_post("/_test/github/repo", t_github_repo)
    app.router.add_post("/_test/github/fault", t_github_fault)
    app.router.add_post("/_test/github/root", t_github_root)
    app.router.add_get("/_test/github/git", t_github_git)
    app.router.add_post(base + "{rest:.+}", signed_post)
    app.router.add_post("/_test/device", t_device)
    app.router.add_post("/_test/origin", t_origin)
    app.router.add_post("/_test/challenge", t_challenge)
    app.router.add_post("/_test/reply", t_reply)
    app.router.add_post("/_test/control/{id}", t_control)
    app.router.add_post("/_test/push/{id}", t_push)
    app.router.add_post("/_test/close/{id}", t_close)
    app.router.add_get("/_test/frames/{id}", t_frames)
    app.router.add_get("/_test/connections/{id}", t_connections)
    app.router.add_get("/_test/requests", t_requests)
    app.router.add_post("/_test/presence", t_presence)
    app.router.add_get("/_test/wait/{id}", t_wait)

    coordinator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coordinator.py")
    if os.path.exists(coordinator):
        spec = importlib.util.spec_from_file_location("velmora_fake_coordinator", coordinator)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.add_routes(app, state)
    return app


def make_tls(directory, host):
    """A self-signed certificate for host (and 127.0.0.1, localhost) in directory/cloud.pem."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake cloud")])
    now = datetime.datetime.utcnow()
    san = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    try:
        san.append(x509.IPAddress(ipaddress.ip_address(host)))
    except ValueError:
        san.append(x509.DNSName(host))
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(list(dict.fromkeys(san))), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cloud.pem")
    key_path = os.path.join(directory, "cloud.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


async def serve(host="127.0.0.1", port=0, tls_dir=None, state=None, git_root=None, git_backend=None):
    """Starts the fake; returns (runner, state, origin)."""
    state = state or CloudState()
    if git_root:
        state.git_root = os.path.abspath(git_root)
    if git_backend:
        state.git_backend = git_backend
    app = make_app(state)
    runner = web.AppRunner(app)
    await runner.setup()
    ctx = make_tls(tls_dir, host) if tls_dir else None
    site = web.TCPSite(runner, host, port, ssl_context=ctx)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    state.origin = ("https" if ctx else "http") + "://" + host + ":" + str(bound)
    return runner, state, state.origin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", metavar="DIR", help="serve https with a certificate written to DIR/cloud.pem")
    parser.add_argument("--git-root", metavar="DIR", help="bare repositories, DIR/owner/name.git (lower case)")
    parser.add_argument("--git-backend", metavar="PATH", default="/usr/lib/git-core/git-http-backend",
                        help="the CGI program that serves the git paths")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="exit when standard input ends (the test that started us is gone)")
    args = parser.parse_args()

    async def run():
        _, _, origin = await serve(args.host, args.port, args.tls, git_root=args.git_root,
                                   git_backend=args.git_backend)
        print(origin, flush=True)
        if args.exit_with_stdin:
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)
            os._exit(0)
        while True:
            await asyncio.sleep(3600)

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
