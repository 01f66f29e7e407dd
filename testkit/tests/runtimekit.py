"""Harness of the runtime-bridge tests: the velmora-runtime tool as a line-by-line JSON client, signed bundles
with a fake core payload inside, and the fake core's files under the home's "fake" folder."""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import threading

import velkit
from daemonkit import Cloud, Machine

FAKES = os.path.join(velkit.source_dir(), "testkit", "fakes")
IDENTIFIER = velkit.places.IDENTIFIER

PAYLOAD_PYTHON = """#!/bin/sh
# The payload's interpreter: runs the fake core for "-I -B -m velmora_access.cli ARGS" and nothing else.
if [ "$1" != "-I" ] || [ "$2" != "-B" ] || [ "$3" != "-m" ] || [ "$4" != "velmora_access.cli" ]; then
  echo "fake payload python: expected -I -B -m velmora_access.cli" >&2
  exit 97
fi
shift 4
exec /usr/bin/python3 -I -B "$(dirname "$0")/../../fake_cli.py" "$@"
"""


class Tool:
    """One velmora-runtime process; call(op, **members) sends a request and returns the answer object."""

    def __init__(self, home, app=None, settle_limit=None, umask=None, pass_fds=(), user=None, options=(),
                 env=None):
        argv = [velkit.binary("velmora-runtime")] + list(options)
        if app:
            argv.append("--app=" + app)
        if settle_limit:
            argv.append("--settle-limit=" + settle_limit)
        self.user = user or home.user
        wrapped = self.user.wrap(argv)
        if umask is not None:
            wrapped = ["/bin/sh", "-c", 'umask %03o; exec "$@"' % umask, "sh"] + wrapped
        self.popen = subprocess.Popen(wrapped, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=velkit.base_env(home, env), cwd="/",
                                      pass_fds=pass_fds, start_new_session=True)

    def send(self, req):
        self.popen.stdin.write((json.dumps(req) + "\n").encode())
        self.popen.stdin.flush()

    def read(self):
        line = self.popen.stdout.readline()
        assert line, "velmora-runtime ended: " + self.popen.stderr.read().decode(errors="replace")
        return json.loads(line)

    def call(self, op, **members):
        self.send(dict(op=op, **members))
        return self.read()

    def ok(self, op, **members):
        answer = self.call(op, **members)
        assert "ok" in answer, (op, answer)
        return answer["ok"]

    def close(self):
        """Ends the input and returns (exit status, standard error)."""
        if self.popen.poll() is None:
            self.popen.stdin.close()
            self.popen.wait(timeout=60)
        return self.popen.returncode, self.popen.stderr.read().decode(errors="replace")

    def kill(self):
        if self.popen.poll() is None:
            os.killpg(self.popen.pid, 9)
            self.popen.wait(timeout=10)


def run(tool, argv, input=None, timeout_ms=10000, piped=True):
    req = {"argv": argv, "input_b64": None if input is None else base64.b64encode(input).decode(),
           "timeout_ms": timeout_ms, "piped": piped}
    answer = tool.call("run", **req)
    if "ok" in answer:
        ok = answer["ok"]
        ok["stdout"] = base64.b64decode(ok.pop("stdout_b64"))
        ok["stderr"] = base64.b64decode(ok.pop("stderr_b64"))
    return answer


def manifest(version="1.4.0", commit="c" * 40, os_="macos", arch="arm64", fmt=1):
    return {"format": fmt, "target": {"os": os_, "arch": arch}, "core": {"version": version, "commit": commit}}


def make_payload(resources, manifest_obj=None):
    """Writes Contents/Resources/runtime/payload of a bundle-to-be under `resources`; returns the manifest's
    SHA-256."""
    payload = os.path.join(resources, "runtime", "payload")
    os.makedirs(os.path.join(payload, "python", "bin"))
    data = json.dumps(manifest_obj or manifest()).encode()
    with open(os.path.join(payload, "manifest.json"), "wb") as f:
        f.write(data)
    py = os.path.join(payload, "python", "bin", "python3")
    with open(py, "w") as f:
        f.write(PAYLOAD_PYTHON)
    os.chmod(py, 0o755)
    shutil.copyfile(os.path.join(FAKES, "core_cli.py"), os.path.join(payload, "fake_cli.py"))
    shutil.copyfile(os.path.join(FAKES, "manage.py"), os.path.join(payload, "manage.py"))
    shutil.copyfile(os.path.join(FAKES, "core.py"), os.path.join(payload, "core.py"))  # the daemon's core
    return hashlib.sha256(data).hexdigest()


def chown_tree(user, path):
    for dirpath, dirnames, filenames in os.walk(path):
        user.chown(dirpath)
        for n in dirnames + filenames:
            user.chown(os.path.join(dirpath, n))


def make_bundle(home, where="Applications", signed=True, manifest_obj=None):
    """A bundle of this build's Velmora with the fake core payload, at HOME/<where>/Velmora.app, owned by the
    test user. Returns (bundle path, manifest SHA-256)."""
    staging = os.path.join(home.path, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    digest = make_payload(staging, manifest_obj)
    parent = os.path.join(home.path, where)
    os.makedirs(parent, exist_ok=True)
    bundle = os.path.join(parent, "Velmora.app")
    argv = [velkit.binary("velmora-bundle"), "--out=" + bundle, "--resources=" + staging]
    if not signed:
        argv.append("--unsigned")
    r = subprocess.run(argv, capture_output=True)
    assert r.returncode == 0, r.stderr
    shutil.rmtree(staging)
    chown_tree(home.user, home.path)
    return bundle, digest


class ScriptedDaemonSock:
    """A daemon.sock in the home played by the test: each connection's request line is read and handed to
    `answer(conn, data)`, which replies; the connection is closed afterwards unless `answer` returns True (the
    test keeps it). Connections are taken while `serving()` holds."""

    def __init__(self, home):
        d = home.mkdir(velkit.STATE_DIR)
        self.path = os.path.join(d, "daemon.sock")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def serving(self):
        return True

    def answer(self, conn, data):
        raise NotImplementedError

    @staticmethod
    def read_to_end(conn):
        """The rest of the request (a body the client ends by shutting its side)."""
        data = b""
        while True:
            b = conn.recv(65536)
            if not b:
                return data
            data += b

    def _serve(self):
        while self.serving():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while b"\n" not in data:
                b = c.recv(4096)
                if not b:
                    break
                data += b
            if not self.answer(c, data):
                c.close()

    def close(self):
        self.sock.close()


def bundle_exe(bundle):
    """The application's executable inside its bundle."""
    return os.path.join(bundle, "Contents", "MacOS", "Velmora")


def write_fake(home, name, obj):
    """Writes one of the fakes' files whole: the fakes read them on every call, and never see half of one."""
    d = home.mkdir("fake")
    p = os.path.join(d, name)
    with open(p + ".tmp", "w") as f:
        json.dump(obj, f)
    home.user.chown(p + ".tmp")
    os.replace(p + ".tmp", p)


def fake_lines(home, name):
    return velkit.log_records(os.path.join(home.path, "fake", name))


def core_commands(home):
    """The sub-commands of the fake core's calls, in order (the words after "--contract 1")."""
    out = []
    for c in fake_lines(home, "core-calls.jsonl"):
        argv = c["argv"]
        out.append(argv[argv.index("--contract") + 2:])
    return out


def companion(home, name):
    return velkit.places.companion(home, name)


def intent_machine(device):
    """A test's machine: `device` on a fake cloud of its own, its daemon reading the application's intent file
    (the companion's remote-access.json), started. A generator for a fixture: yields the machine, then closes
    it and its cloud."""
    cloud = Cloud()
    m = Machine(cloud, device)
    m.conn.name_intent(companion(m.home, "remote-access.json"))
    m.start()
    yield m
    m.close()
    cloud.close()


def connection_log(home):
    p = os.path.join(velkit.places.log_dir(home), "connection.log")
    try:
        with open(p) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# ---- connector payloads ----

CONNECTOR_PYTHON = '#!/bin/sh\n# The payload\'s interpreter.\nexec /usr/bin/python3 "$@"\n'


def connector_manifest(files, links, **overrides):
    m = {"product": "velmora-connector", "format": 1, "companion_protocol": 1, "platform": "darwin",
         "architecture": "arm64", "version": "1.0.0", "connection_protocol": 1, "setup_protocol": 1,
         "files": files, "links": links}
    m.update(overrides)
    return m


def list_tree(root):
    """The regular files (path → SHA-256) and links (path → target) below root, manifest.json left out."""
    files, links = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                links[rel] = os.readlink(p)
            elif n in filenames and os.path.isfile(p) and rel != "manifest.json":
                with open(p, "rb") as f:
                    files[rel] = hashlib.sha256(f.read()).hexdigest()
    return files, links


def write_manifest(root, **overrides):
    """Writes root/manifest.json listing every file and link of the tree; returns the manifest's SHA-256."""
    files, links = list_tree(root)
    data = json.dumps(connector_manifest(files, links, **overrides)).encode()
    with open(os.path.join(root, "manifest.json"), "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def make_connector_payload(root, extra=None, links=None, entry=None, **overrides):
    """A connector payload tree at root: entry.py (the fake), python/bin/python3 (a wrapper script inside the
    root), `extra` files {relative path: bytes} and `links` {relative path: target}, and a manifest listing
    them all. Returns the manifest's SHA-256."""
    os.makedirs(os.path.join(root, "python", "bin"), exist_ok=True)
    py = os.path.join(root, "python", "bin", "python3")
    with open(py, "w") as f:
        f.write(CONNECTOR_PYTHON)
    os.chmod(py, 0o755)
    if entry is None:
        shutil.copyfile(os.path.join(FAKES, "connector_entry.py"), os.path.join(root, "entry.py"))
    else:
        with open(os.path.join(root, "entry.py"), "w") as f:
            f.write(entry)
    for rel, data in (extra or {}).items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    for rel, target in (links or {}).items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        os.symlink(target, p)
    return write_manifest(root, **overrides)


def make_connector_app(parent, **kw):
    """parent/connector.app with its payload in Contents/Resources/bundle; returns (app path, digest)."""
    app = os.path.join(parent, "connector.app")
    digest = make_connector_payload(os.path.join(app, "Contents", "Resources", "bundle"), **kw)
    return app, digest


def make_connector_bundle(home, where="Applications", signed=True, link=False, **payload):
    """A signed bundle of this build's Velmora holding Contents/Resources/runtime/connector.app (or, with
    `link`, a link of that name to a connector application beside it); `payload` as for
    make_connector_payload. Returns (bundle, connector app in it, digest)."""
    staging = os.path.join(home.path, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    runtime = os.path.join(staging, "runtime")
    os.makedirs(runtime)
    if link:
        _, digest = make_connector_app(os.path.join(runtime, "real"), **payload)
        os.symlink("real/connector.app", os.path.join(runtime, "connector.app"))
    else:
        _, digest = make_connector_app(runtime, **payload)
    parent = os.path.join(home.path, where)
    os.makedirs(parent, exist_ok=True)
    bundle = os.path.join(parent, "Velmora.app")
    argv = [velkit.binary("velmora-bundle"), "--out=" + bundle, "--resources=" + staging]
    if not signed:
        argv.append("--unsigned")
    r = subprocess.run(argv, capture_output=True)
    assert r.returncode == 0, r.stderr
    shutil.rmtree(staging)
    chown_tree(home.user, home.path)
    return bundle, os.path.join(bundle, "Contents", "Resources", "runtime", "connector.app"), digest


def connector_calls(home):
    return fake_lines(home, "connector-calls.jsonl")


def versions_dir(home):
    return velkit.places.connector_versions(home)
