"""The fake model server: an OpenAI-style or Ollama-style HTTP server for local service discovery and the
models API, plus the odd servers discovery must cope with. Standard library only, so that it runs under a
copy of the interpreter placed outside /usr (discovery ignores programs under /usr/; testkit/tests/modelkit.py
makes that copy, named as discovery should see the program, e.g. `ollama`, and runs it as the home's user).

Run: PYTHON models.py [options]; prints its URL ("http://127.0.0.1:PORT", or "http://[::1]:PORT") on its first
line of output, then serves until killed (or until standard input ends, with --exit-with-stdin).

  --listen ADDR        an address to listen on; repeatable, all on one port (default 127.0.0.1). "::" is
                       IPv6-only (so 0.0.0.0 may share the port); "::ffff:127.0.0.1" is a dual-stack socket
  --port N             the port (default 0: a free one, chosen on the first address)
  --mode MODE          openai (default): GET /v1/models, POST /v1/chat/completions, /v1/completions,
                       /v1/embeddings; ollama: GET /api/tags, POST /api/show, and the same /v1/ answers;
                       web: none of the model paths
  --models FILE        the model list, read again for every request. A JSON array of items: openai lists each
                       in /v1/models "data" as given ("object":"model" and "owned_by":"fake" added when
                       missing); ollama lists each in /api/tags "models" without its members that begin with
                       "_", and /api/show answers {"capabilities": item["_capabilities"]} (default
                       ["completion"]) for the item whose "name" is the request's "model", else 404. Anything
                       else in the file (an object, bad JSON) is sent as the list answer's body as it is.
                       Default: [{"id": "fake-model"}] (openai), [{"name": "fake:latest", "digest": "d0"}]
  --name TEXT          this server's name, used in its answers (default "fake")
  --require-host       answers 403 to a request without a Host header
  --speak-first        writes "220 hello\\r\\n" as soon as it accepts a connection, then serves HTTP
  --close-at-once      closes every connection as soon as it accepts it
  --delay SECONDS      waits this long before answering every request (after logging it)
  --show-delay SECONDS waits this long before answering /api/show
  --title TEXT         GET of any path that is no API path answers a text/html page with <title>TEXT</title>
                       (TEXT as given, markup and character references included); without it such paths get
                       404 (text/plain)
  --page-status N      the status of that page (default 200)
  --redirect FROM=TO   GET FROM (a path) answers 302 with Location TO; repeatable
  --chunks N           streamed answers carry N content pieces (default 3)
  --reasoning N        streamed chat answers carry N reasoning_content pieces first (default 0)
  --chunk-delay S      seconds between streamed pieces (default 0)
  --gate               a streamed answer sends its first piece, then waits for each further piece until
                       some client POSTs /_test/next (one release per piece; 30 s at most each)
  --finish REASON      finish_reason of the last chunk and of whole answers (default "stop")
  --log FILE           appends one JSON line per request: {"method", "path", "version", "headers" (a list of
                       [name, value]), "body" (text)}; /_test/ requests are not logged
  --exit-with-stdin    exits when standard input ends

Answers: chat content is "<name>:<model> says hello" cut into --chunks pieces (the last takes the rest);
each answer's "model" is the request's "model" as received. Streams (request "stream": true) are
text/event-stream: "data: {chunk}\\n\\n" lines, then "data: [DONE]\\n\\n", chunked for HTTP/1.1 requests and
ended by closing for HTTP/1.0. Embeddings honour "encoding_format": "base64" (little-endian float32).
Written from the public shape of these APIs, independently of the daemon's code.
"""
import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

ARGS = None
LOG_LOCK = threading.Lock()
GATE = threading.Semaphore(0)


def load_models():
    if not ARGS.models:
        if ARGS.mode == "ollama":
            return [{"name": "fake:latest", "model": "fake:latest", "digest": "d0"}], None
        return [{"id": "fake-model"}], None
    with open(ARGS.models, "rb") as f:
        raw = f.read()
    try:
        v = json.loads(raw)
    except ValueError:
        return None, raw
    if isinstance(v, list):
        return v, None
    return None, raw


def log(entry):
    if not ARGS.log:
        return
    with LOG_LOCK:
        with open(ARGS.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def pieces(text, n):
    n = max(1, n)
    size = max(1, len(text) // n)
    out = [text[i * size:(i + 1) * size] for i in range(n - 1)]
    out.append(text[(n - 1) * size:])
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-models"
    sys_version = ""

    def log_message(self, fmt, *a):
        pass

    def handle(self):
        if ARGS.close_at_once:
            return
        if ARGS.speak_first:
            try:
                self.wfile.write(b"220 hello\r\n")
                self.wfile.flush()
            except OSError:
                return
        super().handle()

    # --- plumbing

    def body_bytes(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body, ctype="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.chunked = self.request_version == "HTTP/1.1"
        if self.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

    def event(self, data):
        b = ("data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n").encode()
        if self.chunked:
            b = b"%x\r\n" % len(b) + b + b"\r\n"
        self.wfile.write(b)
        self.wfile.flush()

    def end_stream(self):
        if self.chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def between_pieces(self, first):
        if first:
            return
        if ARGS.gate:
            GATE.acquire(timeout=30)
        if ARGS.chunk_delay:
            time.sleep(ARGS.chunk_delay)

    # --- requests

    def do_GET(self):
        self.serve("GET", b"")

    def do_POST(self):
        self.serve("POST", self.body_bytes())

    def do_OPTIONS(self):
        self.serve("OPTIONS", self.body_bytes())

    def serve(self, method, body):
        path = self.path.split("?", 1)[0]
        if path.startswith("/_test/"):
            if path == "/_test/next":
                GATE.release()
            return self.send(200, {"ok": True})
        log({"method": method, "path": self.path, "version": self.request_version,
             "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("utf-8", "replace")})
        if ARGS.delay:
            time.sleep(ARGS.delay)
        if ARGS.require_host and "Host" not in self.headers:
            return self.send(403, "forbidden\n", "text/plain")
        models = ARGS.mode in ("openai", "ollama")
        if models and method == "GET" and path == "/v1/models":
            return self.list_openai()
        if ARGS.mode == "ollama" and method == "GET" and path == "/api/tags":
            return self.list_ollama()
        if ARGS.mode == "ollama" and method == "POST" and path == "/api/show":
            return self.show(body)
        if models and method == "POST" and path in ("/v1/chat/completions", "/v1/completions", "/v1/embeddings"):
            try:
                req = json.loads(body)
                if not isinstance(req, dict):
                    raise ValueError
            except ValueError:
                return self.send(400, {"error": {"message": "bad JSON"}})
            if path == "/v1/embeddings":
                return self.embeddings(req)
            return self.complete(req, chat=path == "/v1/chat/completions")
        if method == "GET" and path in ARGS.redirects:
            return self.send(302, "moved\n", "text/plain", [("Location", ARGS.redirects[path])])
        if method == "GET" and ARGS.title is not None:
            page = "<!doctype html><html><head><title>%s</title></head><body>fake</body></html>" % ARGS.title
            return self.send(ARGS.page_status, page, "text/html; charset=utf-8")
        if ARGS.mode == "ollama" and method == "GET" and path == "/":
            return self.send(200, "Ollama is running", "text/plain; charset=utf-8")
        return self.send(404, "404 page not found\n", "text/plain")

    def list_openai(self):
        items, raw = load_models()
        if raw is not None:
            return self.send(200, raw)
        data = []
        for it in items:
            it = dict(it)
            it.setdefault("object", "model")
            it.setdefault("owned_by", "fake")
            data.append(it)
        self.send(200, {"object": "list", "data": data})

    def list_ollama(self):
        items, raw = load_models()
        if raw is not None:
            return self.send(200, raw)
        self.send(200, {"models": [{k: v for k, v in it.items() if not k.startswith("_")} for it in items]})

    def show(self, body):
        if ARGS.show_delay:
            time.sleep(ARGS.show_delay)
        try:
            name = json.loads(body).get("model")
        except (ValueError, AttributeError):
            return self.send(400, {"error": "bad request"})
        items, _ = load_models()
        for it in items or []:
            if it.get("name") == name:
                caps = it.get("_capabilities", ["completion"])
                return self.send(200, {"capabilities": caps, "details": {"format": "gguf"},
                                       "model_info": {}, "modified_at": "2024-01-01T00:00:00Z"})
        self.send(404, {"error": "model '%s' not found" % name})

    def complete(self, req, chat):
        model = req.get("model")
        text = "%s:%s says hello" % (ARGS.name, model)
        cid = "cmpl-%d" % int(time.time() * 1000)
        created = int(time.time())
        if not req.get("stream"):
            if chat:
                msg = {"role": "assistant", "content": text}
                if ARGS.reasoning:
                    msg["reasoning_content"] = "thinking " * ARGS.reasoning
                choice = {"index": 0, "message": msg, "finish_reason": ARGS.finish}
                obj = "chat.completion"
            else:
                choice = {"index": 0, "text": text, "finish_reason": ARGS.finish}
                obj = "text_completion"
            return self.send(200, {"id": cid, "object": obj, "created": created, "model": model,
                                   "choices": [choice],
                                   "usage": {"prompt_tokens": 1, "completion_tokens": ARGS.chunks,
                                             "total_tokens": 1 + ARGS.chunks}})
        self.start_stream()
        obj = "chat.completion.chunk" if chat else "text_completion"

        def chunk(delta=None, text_piece=None, finish=None):
            if chat:
                choice = {"index": 0, "delta": delta or {}, "finish_reason": finish}
            else:
                choice = {"index": 0, "text": text_piece or "", "finish_reason": finish}
            return {"id": cid, "object": obj, "created": created, "model": model, "choices": [choice]}

        first = True
        try:
            if chat:
                for i in range(ARGS.reasoning):
                    self.between_pieces(first)
                    d = {"reasoning_content": "thinking %d " % i}
                    if first:
                        d["role"] = "assistant"
                    self.event(chunk(delta=d))
                    first = False
            parts = pieces(text, ARGS.chunks)
            for i, p in enumerate(parts):
                self.between_pieces(first)
                last = i == len(parts) - 1
                if chat:
                    d = {"content": p}
                    if first:
                        d["role"] = "assistant"
                    self.event(chunk(delta=d, finish=ARGS.finish if last else None))
                else:
                    self.event(chunk(text_piece=p, finish=ARGS.finish if last else None))
                first = False
            self.event("[DONE]")
            self.end_stream()
        except OSError:
            self.close_connection = True

    def embeddings(self, req):
        inputs = req.get("input")
        if not isinstance(inputs, list) or (inputs and isinstance(inputs[0], int)):
            inputs = [inputs]
        data = []
        for i, x in enumerate(inputs):
            vec = [float(len(json.dumps(x)) % 7) / 7.0, 0.5, -0.25, float(i)]
            if req.get("encoding_format") == "base64":
                emb = base64.b64encode(struct.pack("<%df" % len(vec), *vec)).decode()
            else:
                emb = vec
            data.append({"object": "embedding", "index": i, "embedding": emb})
        self.send(200, {"object": "list", "data": data, "model": req.get("model"),
                        "usage": {"prompt_tokens": len(inputs), "total_tokens": len(inputs)}})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, port):
        self.address_family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        super().__init__((addr, port), Handler, bind_and_activate=False)
        if self.address_family == socket.AF_INET6:
            v6only = 0 if addr.lower().startswith("::ffff:") else 1
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
        self.server_bind()
        self.server_activate()

    def server_bind(self):
        # HTTPServer.server_bind looks the host name up; a fake needs none of that.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]


def main():
    global ARGS
    p = argparse.ArgumentParser(description="fake model server")
    p.add_argument("--listen", action="append")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=("openai", "ollama", "web"), default="openai")
    p.add_argument("--models")
    p.add_argument("--name", default="fake")
    p.add_argument("--require-host", action="store_true")
    p.add_argument("--speak-first", action="store_true")
    p.add_argument("--close-at-once", action="store_true")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--show-delay", type=float, default=0)
    p.add_argument("--title")
    p.add_argument("--page-status", type=int, default=200)
    p.add_argument("--redirect", action="append", default=[])
    p.add_argument("--chunks", type=int, default=3)
    p.add_argument("--reasoning", type=int, default=0)
    p.add_argument("--chunk-delay", type=float, default=0)
    p.add_argument("--gate", action="store_true")
    p.add_argument("--finish", default="stop")
    p.add_argument("--log")
    p.add_argument("--exit-with-stdin", action="store_true")
    ARGS = p.parse_args()
    ARGS.redirects = {}
    for r in ARGS.redirect:
        src, _, dst = r.partition("=")
        ARGS.redirects[src] = dst
    addrs = ARGS.listen or ["127.0.0.1"]
    port = ARGS.port
    servers = []
    for a in addrs:
        s = Server(a, port)
        port = s.server_address[1]
        servers.append(s)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    first = addrs[0]
    host = {"0.0.0.0": "127.0.0.1", "::": "[::1]"}.get(first, "[%s]" % first if ":" in first else first)
    print("http://%s:%d" % (host, port), flush=True)
    if ARGS.exit_with_stdin:
        sys.stdin.buffer.read()
        os._exit(0)
    threading.Event().wait()


if __name__ == "__main__":
    main()
