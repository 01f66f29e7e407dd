"""The cloud control session and signed requests of the real C++ client against the fake cloud, over plain
http and over https with certificate verification (the fake's certificate trusted through SSL_CERT_FILE)."""
import json
import os
import queue
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import velkit
from daemonkit import Cloud

SEED = bytes(range(32))


def start_cloud(tls):
    """The fake cloud, knowing device dev1 by the public key of SEED."""
    c = Cloud(tls=tls, stderr=None)
    c.timeout = 30
    pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    c.call("/_test/device", {"device_id": "dev1", "public_key": pub.hex()})
    return c


def tool(cloud, *extra):
    """The cloudsession tool's command line for device dev1 of `cloud`."""
    return [velkit.binary("cloudsession"), "--origin", cloud.origin, "--device", "dev1", "--seed", SEED.hex(),
            *extra]


def tool_env(cloud, trust=True):
    """This process's environment, with the fake's certificate trusted through SSL_CERT_FILE only when asked."""
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    if cloud.cert and trust:
        env["SSL_CERT_FILE"] = cloud.cert
    return env


@pytest.fixture(params=["http", "https"])
def cloud(request):
    c = start_cloud(request.param == "https")
    yield c
    c.close()


class Session:
    """The cloudsession tool; its stdout lines arrive in a queue."""

    def __init__(self, cloud, *extra, trust=True):
        self.proc = subprocess.Popen(tool(cloud, *extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=tool_env(cloud, trust))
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
        frames = cloud.call("/_test/wait/dev1?type=applied&frames=1")["frames"]
        assert [f["revision"] for f in frames] == ["r1"]
        renews = cloud.call("/_test/frames/dev1")
        first = renews[0]
        assert first["type"] == "renew" and first["seq"] == 1 and first["online"] is True
        reqs = cloud.call("/_test/requests")
        code = [r for r in reqs if r["path"] == "/api/devices/dev1/code"]
        assert code and code[0]["verified"] is True and code[0]["protocol"] == "4"
        # A pushed presence reaches the view; "changed" reaches the device.
        cloud.call("/_test/push/dev1", {"frame": {"type": "changed"}})
        s.expect("changed")
    finally:
        s.stop()


def test_version_refusal_reports_update_required(cloud):
    cloud.call("/_test/control/dev1", {"refuse_status": 426})
    s = Session(cloud, "--redial-ms", "100")
    try:
        s.expect("status update_required")
        cloud.call("/_test/control/dev1", {"refuse_status": 0})
        s.expect("status ")  # then connected: the empty reason
    finally:
        s.stop()


def test_signed_post_round_trip(cloud):
    cloud.call("/_test/reply", {"path": "code/host", "status": 200, "body": {"state": "registered"}})
    out = subprocess.run(tool(cloud, "--post", "code/host", '{"host_key":"ssh-ed25519 AAAA","os_user":"me"}'),
                         capture_output=True, text=True, env=tool_env(cloud), timeout=60)
    assert out.returncode == 0, out
    assert json.loads(out.stdout.split(" ", 1)[1]) == {"state": "registered"}
    posted = [r for r in cloud.call("/_test/requests") if r["path"] == "/api/devices/dev1/code/host"]
    assert posted[-1]["verified"] is True
    assert posted[-1]["body"] == '{"host_key":"ssh-ed25519 AAAA","os_user":"me"}'


def test_untrusted_certificate_is_refused():
    c = start_cloud(tls=True)
    try:
        out = subprocess.run(tool(c, "--post", "network/enroll", "{}"), capture_output=True, text=True,
                             env=tool_env(c, trust=False), timeout=60)
        assert out.returncode == 1
        assert "certificate" in out.stdout, out.stdout
        assert c.call("/_test/requests") == []  # nothing reached the cloud
    finally:
        c.close()
