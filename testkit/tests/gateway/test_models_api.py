# ctest: HEAVY (two daemons, model servers and headless Chromium at once)
"""The gateway's models API and chat page, with the official openai package as the client and Debian's Chromium
for the page. The gateway is the real one (`modelsgw`, a test tool around `Local`), and each peer is the real
models channel (`ServeModels`) behind a real SSH server, over a socket pair in place of the private network.
What discovery would report comes from the tool's configuration file, which a test rewrites to add a model.
The model servers are the fakes below: OpenAI-style servers on 127.0.0.1 that record what reaches them and
send each streamed chunk only when the test lets them."""

import base64
import http.client
import http.server
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

import velkit
from velkit import free_entry

NODE = "/usr/bin/node"
HERE = os.path.dirname(os.path.abspath(__file__))


def node_modules():
    return os.path.join(velkit.build_dir(), "desktop", "ui", "node_modules")


class ModelServer:
    """An OpenAI-style model server. Streamed chats send their first chunk at once and each further one only
    after `release` (or at once when `gated` is false); behaviour follows the model id:
    "think…" reasons for about two seconds before it answers, "cut…" ends with finish_reason "length"
    ("cutearly" before any text), "fail…" answers 500 with a JSON error, and a message "boom" gets a 400."""

    def __init__(self, gated=False):
        self.gated = gated
        self.seen = []  # (path, Host, decoded body)
        self.sent = 0  # chunks of the current stream sent so far
        self.gate = threading.Semaphore(0)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, obj):
                body = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.reply(404, {"error": {"message": "not here"}})

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(n) or b"{}")
                server.seen.append((self.path, self.headers.get("Host"), body))
                model = body.get("model", "")
                if self.path == "/v1/embeddings":
                    vector = [0.5, 0.25]
                    if body.get("encoding_format") == "base64":  # the openai package asks for this form
                        vector = base64.b64encode(struct.pack("<%df" % len(vector), *vector)).decode()
                    return self.reply(200, {"object": "list", "model": model,
                                            "data": [{"object": "embedding", "index": 0, "embedding": vector}],
                                            "usage": {"prompt_tokens": 1, "total_tokens": 1}})
                if self.path != "/v1/chat/completions":
                    return self.reply(404, {"error": {"message": "not here"}})
                if model.startswith("fail"):
                    return self.reply(500, {"error": {"message": "<b>the server</b> broke"}})
                if any(m.get("content") == "boom" for m in body.get("messages", [])):
                    return self.reply(400, {"error": {"message": "<img src=x> no boom here"}})
                if not body.get("stream"):
                    return self.reply(200, {"id": "c1", "object": "chat.completion", "created": 0, "model": model,
                                            "choices": [{"index": 0, "finish_reason": "stop",
                                                         "message": {"role": "assistant",
                                                                     "content": "hello from " + model}}]})
                self.stream(model)

            def chunk(self, model, delta, finish=None):
                obj = {"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": model,
                       "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
                self.raw(b"data: " + json.dumps(obj).encode() + b"\n\n")

            def raw(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def stream(self, model):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                server.sent = 0
                if model.startswith("think"):
                    for piece in ["Let me ", "think ", "about it."]:
                        self.chunk(model, {"reasoning_content": piece})
                        time.sleep(0.8)
                    pieces = ["\n\n", "The answer", " is 42."]
                elif model == "cutearly":
                    pieces = []
                else:
                    pieces = ["hello", " from ", model]
                for i, p in enumerate(pieces):
                    if i > 0 and server.gated and not server.gate.acquire(timeout=20):
                        return
                    server.sent = i + 1  # counted before it goes out, so a client never sees more than this
                    self.chunk(model, {"content": p})
                self.chunk(model, {}, "length" if model.startswith("cut") else "stop")
                self.raw(b"data: [DONE]\n\n")
                self.raw(b"")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def release(self):
        self.gate.release()

    def close(self):
        self.httpd.shutdown()


def service(server, name, *models):
    return {"port": server.port, "name": name, "addr": "127.0.0.1:%d" % server.port,
            "models": [{"id": m, "chat": chat} for m, chat in models]}


class Gateway:
    """modelsgw with a configuration file the test can rewrite."""

    def __init__(self, conf):
        self.entry = free_entry()
        conf["entry"] = str(self.entry)
        # The model list stays fresh for ten minutes, not the product's 15 s: the tests that use the cached list
        # must not depend on how fast a busy machine gets through their steps (none waits for the list to age).
        conf["cache_ms"] = 600000
        self.dir = tempfile.mkdtemp(prefix="modelsgw-")
        self.path = os.path.join(self.dir, "conf.json")
        self.write(conf)
        self.proc = subprocess.Popen([velkit.binary("modelsgw"), self.path], stdin=subprocess.PIPE)
        velkit.poll(self.up, 10)

    def write(self, conf):
        conf["entry"] = str(self.entry)
        self.conf = conf
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(conf, f)
        os.rename(tmp, self.path)

    def up(self):
        try:
            socket.create_connection(("127.0.0.1", self.entry), timeout=1).close()
            return True
        except OSError:
            return False

    def base(self, suffix="/v1"):
        return "http://127.0.0.1:%d%s" % (self.entry, suffix)

    def request(self, method, path, body=None, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.entry, timeout=20)
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", host or "127.0.0.1:%d" % self.entry)
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def sdk(gw, *args, base=None):
    """Runs the openai package once; returns its JSON lines."""
    p = subprocess.run([NODE, os.path.join(HERE, "models_client.cjs"), node_modules(), base or gw.base(), *args],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return [json.loads(line) for line in p.stdout.splitlines()]


class World:
    """A gateway on machine mac-a ("Mac A") with one model server here and one on the peer mac-b."""

    def __init__(self, a_models, b_models, b_name="Mac B", gated=True):
        self.a = ModelServer(gated=gated)
        self.b = ModelServer(gated=gated)
        conf = {
            "self": {"device_id": "dev-a", "alias": "mac-a", "name": "Mac A",
                     "services": [service(self.a, "ollama", *a_models)]},
            "peers": [{"device_id": "dev-b", "alias": "mac-b", "name": b_name,
                       "services": [service(self.b, "lmstudio", *b_models)]}],
        }
        self.gw = Gateway(conf)

    def close(self):
        self.gw.close()
        self.a.close()
        self.b.close()


@pytest.fixture
def world():
    w = World([("llama3:latest", True), ("nomic-embed", False)], [("llama3", True), ("qwen", True), ("bge", False)])
    yield w.gw, w.a, w.b
    w.close()


def test_the_list_is_sorted_by_alias_and_names_a_repeated_id_with_its_alias(world):
    gw, a, b = world
    [got] = sdk(gw, "list")
    assert got == [
        {"id": "llama3:latest", "owned_by": "ollama", "chat": True, "object": "model"},
        {"id": "nomic-embed", "owned_by": "ollama", "chat": False, "object": "model"},
        {"id": "llama3", "owned_by": "lmstudio", "chat": True, "object": "model"},
        {"id": "qwen", "owned_by": "lmstudio", "chat": True, "object": "model"},
        {"id": "bge", "owned_by": "lmstudio", "chat": False, "object": "model"},
    ]


def test_an_id_on_two_machines_is_named_with_the_second_ones_alias():
    w = World([("llama3", True)], [("llama3", True), ("llama3", False)], gated=False)
    try:
        [got] = sdk(w.gw, "list")
        assert [m["id"] for m in got] == ["llama3", "llama3@mac-b", "llama3@mac-b"]
        [got] = sdk(w.gw, "chat", "llama3@mac-b")
        assert got == {"content": "hello from llama3", "model": "llama3"}
        assert w.b.seen[-1][2]["model"] == "llama3" and w.a.seen == []
    finally:
        w.close()


@pytest.mark.parametrize("model,server", [("llama3:latest", "a"), ("llama3", "b")])
def test_a_streamed_chat_passes_each_chunk_on_while_the_server_holds_the_rest(world, model, server):
    gw, a, b = world
    srv = a if server == "a" else b
    p = subprocess.Popen([NODE, os.path.join(HERE, "models_client.cjs"), node_modules(), gw.base(), "stream", model],
                         stdout=subprocess.PIPE, text=True)
    got = []
    try:
        for want in ["hello", " from ", model]:
            line = json.loads(p.stdout.readline())
            assert "content" in line, line
            got.append(line["content"])
            assert line["content"] == want
            # The client has this chunk while the server has sent nothing after it.
            assert srv.sent == len(got)
            srv.release()
        rest = [json.loads(x) for x in p.stdout.read().splitlines()]
    finally:
        p.wait(timeout=20)
    assert rest[-1] == {"end": True}
    assert rest[0]["finish"] == "stop"
    path, host, body = srv.seen[-1]
    assert path == "/v1/chat/completions" and body["model"] == model
    assert host == "localhost:%d" % srv.port  # the peer's models channel names the server the same way


@pytest.mark.parametrize("asked,server,exact", [
    ("llama3@mac-b", "b", "llama3"),
    ("LLAMA3:latest", "a", "llama3:latest"),
    ("Llama3", "a", "llama3:latest"),  # loose: lower case, one ":latest" dropped; the local server is first
    ("QWEN:latest", "b", "qwen"),
])
def test_a_request_reaches_its_server_with_the_exact_id(world, asked, server, exact):
    gw, a, b = world
    [got] = sdk(gw, "chat", asked)
    assert got == {"content": "hello from " + exact, "model": exact}
    srv = a if server == "a" else b
    assert srv.seen[-1][2]["model"] == exact


def test_embeddings_from_a_peer(world):
    gw, a, b = world
    [got] = sdk(gw, "embed", "bge")
    assert got == {"embedding": [0.5, 0.25], "model": "bge"}
    assert b.seen[-1][0] == "/v1/embeddings"


@pytest.mark.parametrize("approval,tail", [
    (None, ""),
    ({"slug": "acme", "name": "Acme", "state": "blocked"}, " Acme blocked this computer. Ask a team admin."),
    ({"slug": "acme", "name": "Acme", "state": "waiting"},
     " Acme hasn’t approved this computer yet. A team admin can approve it in the Console, under Team › "
     "Personal machines."),
])
def test_an_unknown_model_gets_the_404_text(world, approval, tail):
    gw, a, b = world
    conf = gw.conf
    if approval:
        conf["approval"] = approval
    gw.write(conf)
    [got] = sdk(gw, "chat", 'gpt-"9"\n')
    assert got == {"status": 404,
                   "message": 'No machine this computer reaches has the model "gpt-\\"9\\"\\n".' + tail}


def test_a_model_added_on_a_peer_is_found_by_the_refresh(world):
    gw, a, b = world
    sdk(gw, "list")  # the list is cached now
    conf = gw.conf
    conf["peers"][0]["services"][0]["models"].append({"id": "fresh", "chat": True})
    gw.write(conf)
    [listed] = sdk(gw, "list")
    assert "fresh" not in [m["id"] for m in listed]  # still the cached list
    [got] = sdk(gw, "chat", "fresh")
    assert got == {"content": "hello from fresh", "model": "fresh"}


def test_a_model_list_fetch_gets_a_stream_while_every_model_permit_is_taken(world):
    gw, a, b = world
    sdk(gw, "chat", "qwen")  # the list is cached and the SSH connection to mac-b is up
    body = json.dumps({"model": "qwen", "stream": True, "messages": []}).encode()
    held = []
    try:
        for _ in range(29):  # every permit of the models connection
            s = socket.create_connection(("127.0.0.1", gw.entry), timeout=30)
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: "
                      b"application/json\r\nContent-Length: %d\r\n\r\n%s" % (gw.entry, len(body), body))
            got = b""
            while b"hello" not in got:
                got += s.recv(4096)
            held.append(s)
        conf = gw.conf
        conf["peers"][0]["services"][0]["models"].append({"id": "fresh", "chat": True})
        gw.write(conf)
        result = {}

        def ask():
            result["r"] = gw.request("POST", "/v1/chat/completions",
                                     json.dumps({"model": "fresh", "messages": []}).encode())
        t = threading.Thread(target=ask)
        t.start()
        # Longer than a model-list fetch may take: one that waited for a permit would have given up, and the
        # request would have been answered 404 by now. The request itself waits for a permit.
        time.sleep(4)
        assert t.is_alive() and "r" not in result
        for _ in range(2 * 29):
            b.release()
        t.join(30)
        status, _, data = result["r"]
        assert status == 200, data
        assert json.loads(data)["choices"][0]["message"]["content"] == "hello from fresh"
    finally:
        for s in held:
            s.close()


def test_a_base_url_ending_in_v1_v1(world):
    gw, a, b = world
    [got] = sdk(gw, "chat", "qwen", base=gw.base("/v1/v1"))
    assert got["content"] == "hello from qwen"
    [listed] = sdk(gw, "list", base=gw.base("/v1/v1"))
    assert len(listed) == 5


def test_origins_and_preflights(world):
    gw, a, b = world
    body = json.dumps({"model": "qwen", "messages": []}).encode()
    own = "http://127.0.0.1:%d" % gw.entry
    cases = [
        # origin, method, status, allowed
        ("https://example.com", "POST", 403, None),
        ("http://example.com", "OPTIONS", 403, None),
        ("null", "POST", 403, None),
        ("null", "OPTIONS", 403, None),
        ("http://localhost:%d" % gw.entry, "POST", 403, None),  # not the Host as sent
        ("chrome-extension://abcdef", "POST", 200, "chrome-extension://abcdef"),
        ("vscode-webview://x", "OPTIONS", 204, "vscode-webview://x"),
        (own, "POST", 200, own),
        (own, "OPTIONS", 204, own),
    ]
    for origin, method, status, allowed in cases:
        headers = {"Origin": origin, "Content-Type": "application/json"}
        if method == "OPTIONS":
            headers.update({"Access-Control-Request-Method": "POST",
                            "Access-Control-Request-Headers": "authorization, content-type"})
        got, h, data = gw.request(method, "/v1/chat/completions", body if method == "POST" else None, headers)
        assert got == status, (origin, method, data)
        assert h.get("access-control-allow-origin") == allowed, (origin, method)
        if status == 403:
            assert json.loads(data) == {"error": {"message": "Websites can’t use the models here."}}
            assert data.endswith(b"\n")
        if status == 204:
            assert h["access-control-allow-methods"] == "POST"
            assert h["access-control-allow-headers"] == "authorization, content-type"
            assert h.get("vary") == "Origin" and "content-type" not in h
    # Nothing of the refused requests reached a server: only the allowed POSTs did.
    assert len(b.seen) == 2


def test_bad_input(world):
    gw, a, b = world
    need = 'Send a JSON object with one "model", a string.'
    cases = [
        ("POST", "/v1/chat/completions", b'{"model":"qwen","model":"qwen"}', 400, need),
        ("POST", "/v1/chat/completions", b'{"model":7}', 400, need),
        ("POST", "/v1/chat/completions", b"model=qwen", 400, need),
        ("POST", "/v1/nothing", b'{"model":"qwen"}', 404, "Not found."),
        ("GET", "/v1/chat/completions", None, 404, "Not found."),
        ("PUT", "/v1/models", b"{}", 404, "Not found."),
    ]
    for method, path, body, status, message in cases:
        got, h, data = gw.request(method, path, body)
        assert (got, json.loads(data)) == (status, {"error": {"message": message}}), (method, path)
        assert h["content-type"] == "application/json"
    # 33 MiB: refused once 32 MiB have been read, without waiting for the rest.
    big = b'{"model":"qwen","x":"' + b"a" * (33 * 1024 * 1024) + b'"}'
    s = socket.create_connection(("127.0.0.1", gw.entry), timeout=20)
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
              % (gw.entry, len(big)))

    def pour():
        try:
            s.sendall(big)
        except OSError:
            pass
    t = threading.Thread(target=pour)
    t.start()
    reply = b""
    try:
        while b"\r\n\r\n" not in reply or not reply.endswith(b"}\n"):
            piece = s.recv(65536)
            if not piece:
                break
            reply += piece
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # the gateway may end the connection while the rest of the body is still on its way
    t.join()
    s.close()
    assert reply.startswith(b"HTTP/1.1 413 "), reply[:200]
    assert reply.endswith(b'{"error":{"message":"A request can be at most 32 MiB."}}\n')
    assert a.seen == [] and b.seen == []
    # A Host that is not loopback at the entry port is no models API: the gateway's own 404.
    got, h, data = gw.request("GET", "/v1/models", host="example.com:%d" % gw.entry)
    assert (got, data) == (404, b"Not found.\n")
    assert h["content-type"] == "text/plain; charset=utf-8"


def test_a_peer_refusal_arrives_without_the_vel_prefix(world):
    gw, a, b = world
    for refusal, want in [("vel: models need Full access on this machine", "models need Full access on this machine"),
                          ("denied by a rule", "denied by a rule")]:
        conf = gw.conf
        conf["peers"][0]["refuse"] = ""
        gw.write(conf)
        sdk(gw, "chat", "qwen")  # the list is made while the peer still answers
        conf["peers"][0]["refuse"] = refusal
        gw.write(conf)
        [got] = sdk(gw, "chat", "qwen")
        assert got == {"status": 502, "message": want}
    conf = gw.conf
    conf["peers"] = []  # the peer is gone from the lease and offline
    gw.write(conf)
    [got] = sdk(gw, "chat", "llama3@mac-b")  # still in the cached list
    assert got == {"status": 502, "message": "This computer can’t reach the model’s machine."}


def test_the_chat_page_in_chromium():
    w = World([("thinker", True), ("cutter", True), ("cutearly", True), ("llama3", True), ("failing", True),
               ("nomic-embed", False)],
              [("<b>x</b>", True), ("llama3", True), ("emb", False)], b_name="Mac <i>B</i>", gated=False)
    empty = World([("nomic-embed", False)], [("emb", False)], gated=False)
    try:
        url = "http://127.0.0.1:%d/" % w.gw.entry
        p = subprocess.run([NODE, os.path.join(HERE, "models_page.mjs"), node_modules(), url,
                            "http://127.0.0.1:%d/" % empty.gw.entry], capture_output=True, text=True, timeout=240)
        assert p.returncode == 0, p.stderr
        seen = json.loads(p.stdout.splitlines()[-1])
    finally:
        w.close()
        empty.close()
    assert seen["status"] == 200
    # The policy admits exactly the page's one script, and nothing was fetched from anywhere else.
    assert seen["scriptCount"] == 1
    assert seen["csp"] == ("default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src '"
                           + seen["scriptHash"] + "'; font-src data:; connect-src 'self'; frame-ancestors 'none'")
    assert seen["violations"] == []
    assert seen["requests"] and all(u.startswith(url) for u in seen["requests"]), seen["requests"]
    assert seen["fontsLoaded"] == [True, True, True]
    # Chat models only, in list order, each with its machine's name; markup stays text.
    assert seen["options"] == [
        {"value": v, "text": v, "machine": m, "selected": i == 0}
        for i, (v, m) in enumerate([("thinker", "Mac A"), ("cutter", "Mac A"), ("cutearly", "Mac A"),
                                    ("llama3", "Mac A"), ("failing", "Mac A"), ("<b>x</b>", "Mac <i>B</i>"),
                                    ("llama3@mac-b", "Mac <i>B</i>")])]
    assert seen["markupElements"] == 0
    assert seen["where"] == "Ask thinker on Mac A."
    assert seen["whereThinker"] == "Ask thinker on Mac A." and seen["query"] == "?model=thinker"
    # Reasoning: a running "Thinking · " line that becomes "Thought for " when the answer begins.
    assert seen["thinking"] in ("Thinking · 0s", "Thinking · 1s")
    assert seen["thinkingLater"] in ("Thinking · 1s", "Thinking · 2s", "Thinking · 3s")
    assert seen["thought"].startswith("Thought for ") and seen["thought"][12:-1].isdigit()
    assert seen["thoughtOpen"] is False
    assert seen["thinkBody"] == "Let me think about it."
    assert seen["afterThinker"] == [
        {"cls": "me", "text": "why?", "hidden": False},
        {"cls": "think", "text": seen["thought"], "hidden": False},
        {"cls": "it", "text": "The answer is 42.", "hidden": False},
    ]
    assert seen["afterSwitch"] == [] and seen["helloShown"] is True
    assert seen["afterCut"] == [
        {"cls": "me", "text": "go", "hidden": False},
        {"cls": "it", "text": "hello from cutter", "hidden": False},
        {"cls": "cut", "text": "The answer was cut off here: it reached the model’s length limit.", "hidden": False},
    ]
    assert seen["afterCutEarly"] == [
        {"cls": "me", "text": "go", "hidden": False},
        {"cls": "it", "text": "", "hidden": True},
        {"cls": "cut", "text": "The model reached its length limit before it could answer.", "hidden": False},
    ]
    assert seen["afterFailure"] == [
        {"cls": "me", "text": "boom", "hidden": False},
        {"cls": "it", "text": "<img src=x> no boom here", "hidden": False},
        {"cls": "me", "text": "hi", "hidden": False},
        {"cls": "it", "text": "hello from llama3", "hidden": False},
    ]
    # The failed turn was not sent again: the second request carried only the new message.
    chats = [body for path, _, body in w.a.seen if body.get("model") == "llama3"]
    assert [c["messages"] for c in chats] == [[{"role": "user", "content": "boom"}],
                                              [{"role": "user", "content": "hi"}]]
    assert seen["afterServerError"] == [
        {"cls": "me", "text": "hi", "hidden": False},
        {"cls": "it", "text": "<b>the server</b> broke", "hidden": False},
    ]
    assert seen["whereMarkup"] == "Ask <b>x</b> on Mac <i>B</i>." and seen["whereMarkupElements"] == 0
    assert seen["requested"] == [{"value": "nope<i>", "machine": None, "selected": True}]
    assert seen["whereRequested"] == ""
    assert seen["afterMissing"] == [
        {"cls": "me", "text": "hi", "hidden": False},
        {"cls": "it", "text": 'No machine this computer reaches has the model "nope<i>".', "hidden": False},
    ]
    assert seen["logElements"] == 0
    assert seen["emptyOptions"] == 0 and seen["emptySendDisabled"] is True and seen["emptyEntries"] == []
    assert empty.a.seen == [] and empty.b.seen == []
