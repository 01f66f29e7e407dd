"""The cloud control session and signed requests of the real C++ client against the fake cloud, over plain
http and over https with certificate verification (the fake's certificate trusted through SSL_CERT_FILE)."""
import json
import os
import queue
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "fakes", "cloud.py")
SEED = bytes(range(32))


def tool():
    path = os.path.join(os.environ.get("VEL_BUILD", os.path.join(HERE, "..", "..", "build")), "daemon",
                        "cloudsession")
    if not os.path.exists(path):
        pytest.skip("cloudsession is not built")
    return path


class Cloud:
    def __init__(self, tls):
        self.dir = tempfile.mkdtemp(prefix="velcloud-")
        args = ["/usr/bin/python3", FAKE, "--exit-with-stdin"] + (["--tls", self.dir] if tls else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.origin = self.proc.stdout.readline().strip()
        assert self.origin, "the fake cloud did not start"
        self.cert = os.path.join(self.dir, "cloud.pem") if tls else None
        self.ctx = ssl.create_default_context(cafile=self.cert) if tls else None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ctx, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture(params=["http", "https"])
def cloud(request):
    c = Cloud(request.param == "https")
    pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    c.call("POST", "/_test/device", {"device_id": "dev1", "public_key": pub.hex()})
    yield c
    c.close()


class Session:
    """The cloudsession tool; its stdout lines arrive in a queue."""

    def __init__(self, cloud, *extra, trust=True):
        env = dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        if cloud.cert and trust:
            env["SSL_CERT_FILE"] = cloud.cert
        self.proc = subprocess.Popen(
            [tool(), "--origin", cloud.origin, "--device", "dev1", "--seed", SEED.hex()] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, prefix, timeout=15):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting {prefix!r}; saw {seen}; stderr {self.stderr}")

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


def test_session_leases_and_acknowledges(cloud):
    s = Session(cloud)
    try:
        assert s.expect("apply ") == "apply 1/r1"
        frames = cloud.call("GET", "/_test/wait/dev1?type=applied&frames=1")["frames"]
        assert [f["revision"] for f in frames] == ["r1"]
        renews = cloud.call("GET", "/_test/frames/dev1")
        first = renews[0]
        assert first["type"] == "renew" and first["seq"] == 1 and first["online"] is True
        reqs = cloud.call("GET", "/_test/requests")
        code = [r for r in reqs if r["path"] == "/api/devices/dev1/code"]
        assert code and code[0]["verified"] is True and code[0]["protocol"] == "4"
        # A pushed presence reaches the view; "changed" reaches the device.
        cloud.call("POST", "/_test/push/dev1", {"frame": {"type": "changed"}})
        s.expect("changed")
    finally:
        s.stop()


def test_version_refusal_reports_update_required(cloud):
    cloud.call("POST", "/_test/control/dev1", {"refuse_status": 426})
    s = Session(cloud, "--redial-ms", "100")
    try:
        s.expect("status update_required")
        cloud.call("POST", "/_test/control/dev1", {"refuse_status": 0})
        s.expect("status ")  # then connected: the empty reason
    finally:
        s.stop()


def test_signed_post_round_trip(cloud):
    cloud.call("POST", "/_test/reply", {"path": "code/host", "status": 200, "body": {"state": "registered"}})
    env = dict(os.environ)
    if cloud.cert:
        env["SSL_CERT_FILE"] = cloud.cert
    out = subprocess.run([tool(), "--origin", cloud.origin, "--device", "dev1", "--seed", SEED.hex(),
                          "--post", "code/host", '{"host_key":"ssh-ed25519 AAAA","os_user":"me"}'],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out
    assert json.loads(out.stdout.split(" ", 1)[1]) == {"state": "registered"}
    posted = [r for r in cloud.call("GET", "/_test/requests") if r["path"] == "/api/devices/dev1/code/host"]
    assert posted[-1]["verified"] is True
    assert posted[-1]["body"] == '{"host_key":"ssh-ed25519 AAAA","os_user":"me"}'


def test_untrusted_certificate_is_refused():
    c = Cloud(tls=True)
    try:
        pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        c.call("POST", "/_test/device", {"device_id": "dev1", "public_key": pub.hex()})
        env = dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        out = subprocess.run([tool(), "--origin", c.origin, "--device", "dev1", "--seed", SEED.hex(),
                              "--post", "network/enroll", "{}"], capture_output=True, text=True, env=env, timeout=60)
        assert out.returncode == 1
        assert "certificate" in out.stdout, out.stdout
        assert c.call("GET", "/_test/requests") == []  # nothing reached the cloud
    finally:
        c.close()
