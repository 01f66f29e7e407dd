"""The GitHub broker with real git: sessions opened by the broker-session tool, git and `vel git-credential` run
as the daemon's user with the session's variables, and the fake cloud serving bare repositories through
Debian's git-http-backend. A global git configuration sends anything the route file does not route to a dead
loopback proxy, so nothing reaches the code host unless it went through the broker."""

import base64
import hashlib
import http.client
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import velkit

SEED = bytes(range(32))
DEVICE = "dev_broker"
LOST_REPLY = ("the reply to this push was lost, so its outcome is unknown, and it was not retried; check with git "
              "ls-remote before pushing again")
MODE_TEXT = {
    "workspace": "Workspace fetches and reads through Velmora but does not push or open pull requests; that needs "
                 "Full access",
    "read_only": "Read Only access fetches through Velmora but does not push or open pull requests",
}


def sh(*argv, cwd=None, env=None):
    r = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True)
    assert r.returncode == 0, (argv, r.stdout, r.stderr)
    return r.stdout


def dead_port():
    """A loopback port nobody listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Session:
    def __init__(self, number, env):
        self.number = number
        self.env = env

    @property
    def capability(self):
        return self.env["VEL_BROKER_CAPABILITY"]

    @property
    def route(self):
        return self.env["GIT_CONFIG_VALUE_0"]


class World:
    """A fake cloud with bare repositories o/r and o/other, a registered device, a home for the test user with
    a global git configuration, and the broker-session tool running for that user."""

    def __init__(self):
        self.user = velkit.test_user()
        self.home = velkit.Home(self.user)
        self.root = tempfile.mkdtemp(prefix="velgit-")
        for name in ("r", "other"):
            self.make_repository("o", name)
        self.tls = tempfile.mkdtemp(prefix="velcloud-")
        self.cloud = velkit.Fake("cloud.py", "--exit-with-stdin", "--tls", self.tls, "--git-root", self.root,
                                 stderr=subprocess.DEVNULL)
        self.cloud.context = ssl.create_default_context(cafile=os.path.join(self.tls, "cloud.pem"))
        with open(os.path.join(self.tls, "cloud.pem"), "rb") as f:
            self.cert = self.home.write("cloud.pem", f.read(), 0o644)
        pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.cloud.call("/_test/device", {"device_id": DEVICE, "public_key": pub.hex()})
        self.home.write(".gitconfig",
                        "[user]\n\tname = Test\n\temail = test@example.com\n"
                        "[http]\n\tproxy = http://127.0.0.1:%d\n" % dead_port() +
                        "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n", 0o644)
        self.state = self.home.mkdir("state")
        self.proc = None
        self.start()

    def make_repository(self, owner, name):
        bare = os.path.join(self.root, owner, name + ".git")
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        sh("git", "init", "-q", "--bare", "-b", "main", bare)
        work = tempfile.mkdtemp(prefix="velseed-")
        sh("git", "init", "-q", "-b", "main", work)
        with open(os.path.join(work, "README"), "w") as f:
            f.write("%s/%s\n" % (owner, name))
        sh("git", "-C", work, "add", "README")
        sh("git", "-C", work, "-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit", "-q", "-m",
           "first")
        sh("git", "-C", work, "push", "-q", bare, "main")
        shutil.rmtree(work)
        return bare

    def bare(self, name="r"):
        return os.path.join(self.root, "o", name + ".git")

    def head(self, name="r"):
        return sh("git", "--git-dir", self.bare(name), "rev-parse", "main").strip()

    # ---- the broker-session tool ----

    def start(self):
        argv = [velkit.binary("broker-session"), "--origin", self.cloud.url, "--device", DEVICE, "--seed",
                SEED.hex(), "--state", self.state, "--client", velkit.binary("vel")]
        self.proc = subprocess.Popen(self.user.wrap(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, cwd="/",
                                     env={"PATH": "/usr/bin:/bin", "HOME": self.home.path,
                                          "SSL_CERT_FILE": self.cert})
        words = self.readline().split()
        assert words[0] == "broker", words
        self.url, self.pin = words[1], words[2]
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0

    def readline(self, timeout=30):
        ready = select.select([self.proc.stdout], [], [], timeout)[0]
        assert ready, "broker-session gave no answer"
        return self.proc.stdout.readline().rstrip("\n")

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.readline()

    def open(self, mode, source="dev_a", visit="vis_0123456789abcdef0123456789abcdef"):
        words = self.cmd("open %s %s %s" % (mode, source, visit)).split(" ", 2)
        assert words[0] == "session", words
        return Session(int(words[1]), json.loads(words[2]))

    # ---- git and the helper as the test user ----

    def env(self, session, extra=None):
        env = velkit.base_env(self.home, {"GIT_TERMINAL_PROMPT": "0"})
        if session:
            env.update(session.env)
        if extra:
            env.update(extra)
        return env

    def git(self, *args, session=None, cwd=None, input=None, extra=None, timeout=120):
        return velkit.run(["git"] + list(args), env=self.env(session, extra), user=self.user,
                          input=input.encode() if isinstance(input, str) else input, timeout=timeout) \
            if cwd is None else self._run_in(["git"] + list(args), cwd, session, input, extra, timeout)

    def _run_in(self, argv, cwd, session, input, extra, timeout):
        return subprocess.run(self.user.wrap(argv), cwd=cwd, env=self.env(session, extra),
                              input=input.encode() if isinstance(input, str) else input, capture_output=True,
                              timeout=timeout)

    def helper(self, *args, session=None, input="", extra=None):
        return velkit.run([velkit.binary("vel"), "git-credential"] + list(args), env=self.env(session, extra),
                          user=self.user, input=input.encode())

    def clone(self, url, session, name="clone"):
        dest = os.path.join(self.home.path, name)
        r = self.git("clone", url, dest, session=session)
        return r, dest

    # ---- raw requests to the broker ----

    def raw(self, method, path, headers=None, body=None, host=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ssl._create_unverified_context(),
                                           timeout=60)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host or "127.0.0.1:%d" % self.port)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if body:
            conn.send(body)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def proof(self, session):
        path = os.path.join(self.state, "github-proofs", session.capability)
        with open(path) as f:
            return f.read()

    def credential(self, session, path="github.com/o/r.git", body=None, proof=True):
        headers = {"Authorization": "Bearer " + session.capability, "Content-Type": "application/json"}
        if proof and os.path.exists(os.path.join(self.state, "github-proofs", session.capability)):
            headers["X-VEL-Broker-Proof"] = self.proof(session)
        data = body if body is not None else json.dumps({"path": path, "interactive": False}).encode()
        status, _, reply = self.raw("POST", "/v1/credential", headers, data)
        return status, json.loads(reply)

    def git_requests(self, step=None):
        return [r for r in self.cloud.call("/_test/github/git") if step is None or r["step"] == step]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.cloud.close()
        self.home.cleanup()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.tls, ignore_errors=True)


@pytest.fixture
def world():
    w = World()
    yield w
    w.close()


def basic(password, user="vel"):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def commit(world, work, session, message):
    with open(os.path.join(work, message), "w") as f:
        f.write(message + "\n")
    world.user.chown(os.path.join(work, message))
    assert world._run_in(["git", "add", message], work, session, None, None, 30).returncode == 0
    r = world._run_in(["git", "commit", "-q", "-m", message], work, session, None, None, 30)
    assert r.returncode == 0, r.stderr


# ---- full access ----

@pytest.mark.parametrize("remote", ["https://github.com/o/r", "git@github.com:o/r.git", "ssh://git@github.com/o/r"])
def test_full_access_clones_fetches_and_pushes_through_the_broker(world, remote):
    s = world.open("full_access")
    r, work = world.clone(remote, s)
    assert r.returncode == 0, r.stderr
    commit(world, work, s, "second")
    r = world._run_in(["git", "push", "origin", "main"], work, s, None, None, 120)
    assert r.returncode == 0, r.stderr
    mine = world._run_in(["git", "rev-parse", "HEAD"], work, s, None, None, 30).stdout.decode().strip()
    assert world.head() == mine
    sh("git", "--git-dir", world.bare(), "fsck", "--strict")

    # Someone else's commit arrives by fetch.
    other = tempfile.mkdtemp(prefix="velother-")
    sh("git", "clone", "-q", world.bare(), other)
    with open(os.path.join(other, "third"), "w") as f:
        f.write("third\n")
    sh("git", "-C", other, "add", "third")
    sh("git", "-C", other, "-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", "third")
    sh("git", "-C", other, "push", "-q", "origin", "main")
    shutil.rmtree(other)
    r = world._run_in(["git", "fetch", "origin"], work, s, None, None, 120)
    assert r.returncode == 0, r.stderr
    fetched = world._run_in(["git", "rev-parse", "origin/main"], work, s, None, None, 30).stdout.decode().strip()
    assert fetched == world.head()

    # Every request went through the broker to the cloud's git path, with the session's visit.
    seen = world.git_requests()
    assert {r["step"] for r in seen} == {"info/refs", "git-upload-pack", "git-receive-pack"}
    assert all(r["visit"] == "vis_0123456789abcdef0123456789abcdef" for r in seen)
    assert all(r["status"] == 200 for r in seen)


def test_git_credential_fill_is_answered_and_tickets_name_the_binding(world):
    s = world.open("full_access")
    host = world.url[len("https://"):]
    r = world.git("credential", "fill", session=s,
                  input="protocol=https\nhost=%s\npath=github.com/o/r.git\n\n" % host)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert "username=vel" in lines
    password = [x for x in lines if x.startswith("password=")][0][len("password="):]
    assert len(password) == 43
    tickets = [json.loads(x["body"]) for x in world.cloud.call("/_test/requests")
               if x["path"].endswith("/code/github/ticket")]
    assert tickets == [{"v": 1, "repository": "o/r", "actions": ["read", "push", "pull_request"], "account": None,
                        "binding": {"source": "dev_a", "source_grant_revision": 1, "target_grant_id": "g1",
                                    "target_grant_revision": 1, "policy_revision": 1}}]
    # The password is the git proxy's credential for that repository.
    status, headers, _ = world.raw("GET", "/github.com/o/r/info/refs?service=git-upload-pack",
                                   {"Authorization": basic(password)})
    assert status == 200
    assert headers["content-type"] == "application/x-git-upload-pack-advertisement"
    assert headers["cache-control"] == "no-store"


# ---- modes that do not push ----

@pytest.mark.parametrize("mode", ["workspace", "read_only"])
def test_sessions_that_may_not_push_fetch_but_their_pushes_are_refused(world, mode):
    s = world.open(mode)
    before = world.head()
    r, work = world.clone("https://github.com/o/r", s)
    assert r.returncode == 0, r.stderr
    assert not os.path.exists(os.path.join(world.state, "github-proofs", s.capability))
    commit(world, work, s, "second")
    r = world._run_in(["git", "push", "origin", "main"], work, s, None, None, 120)
    assert r.returncode != 0
    assert ("vel: " + MODE_TEXT[mode]) in r.stderr.decode()
    assert "403" in r.stderr.decode()
    assert world.head() == before
    assert world.git_requests("git-receive-pack") == []
    tickets = [json.loads(x["body"])["actions"] for x in world.cloud.call("/_test/requests")
               if x["path"].endswith("/code/github/ticket")]
    assert tickets and all(a == ["read"] for a in tickets)


# ---- refusals of the helper ----

def test_an_unknown_capability_and_a_wrong_pin(world):
    s = world.open("workspace")
    host = world.url[len("https://"):]
    ask = "protocol=https\nhost=%s\npath=github.com/o/r.git\n\n" % host
    r = world.helper("get", session=s, input=ask, extra={"VEL_BROKER_CAPABILITY": "A" * 43})
    assert (r.returncode, r.stdout, r.stderr) == (
        0, b"quit=1\n", b"vel: this SSH session's GitHub capability is not valid here\n")

    # Another key's pin in the route file: git and the helper both refuse the broker's key.
    other = Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    wrong = "sha256//" + base64.b64encode(hashlib.sha256(other).digest()).decode()
    with open(s.route) as f:
        text = f.read()
    assert world.pin in text
    with open(s.route, "w") as f:
        f.write(text.replace(world.pin, wrong))
    r = world.git("ls-remote", "https://github.com/o/r", session=s)
    assert r.returncode != 0
    assert "public key does not match pinned public key" in r.stderr.decode(), r.stderr
    r = world.helper("get", session=s, input=ask)
    assert r.returncode == 0 and r.stdout == b"quit=1\n"
    assert r.stderr.decode().startswith("vel: the Velmora Code service did not answer: ")
    assert ("this is not the session's Velmora Code service: its key is not the one the session's routing pins"
            in r.stderr.decode())
    assert world.git_requests() == []


def test_an_approval_refusal_is_passed_on_and_its_first_sighting_is_not_waited_on(world):
    refusal = {"status": 403, "error": "github_approval_required", "message": "Choose 42 to let this through.",
               "request": "0123456789abcdef0123456789abcdef", "number": "42", "expires_in": 300}
    world.cloud.call("/_test/github/repo", {"repository": "o/r", "refuse": refusal})
    s = world.open("workspace")
    # Without a terminal the helper shows the cloud's words as they are and stops git at once.
    host = world.url[len("https://"):]
    began = time.monotonic()
    r = world.helper("get", session=s, input="protocol=https\nhost=%s\npath=github.com/o/r.git\n\n" % host)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"quit=1\n", b"Choose 42 to let this through.\n")
    assert time.monotonic() - began < 10
    # The broker passes the refusal on; having seen the request before, it says so with "again".
    status, reply = world.credential(s)
    assert status == 403
    assert reply == {"error": "github_approval_required", "message": "Choose 42 to let this through.",
                     "request": "0123456789abcdef0123456789abcdef", "number": "42", "expires_in": 300,
                     "again": True, "effect": "known_no_effect"}


# ---- the front ----

def test_the_host_must_name_the_listener_and_unknown_endpoints_are_refused(world):
    status, headers, body = world.raw("GET", "/github.com/o/r/info/refs?service=git-upload-pack",
                                      host="localhost:%d" % world.port)
    assert (status, body) == (421, ("vel: use %s\n" % world.url).encode())
    assert headers["content-type"] == "text/plain" and headers["cache-control"] == "no-store"
    for method, path in [("GET", "/v1/credential"), ("POST", "/v1/other"), ("GET", "/")]:
        status, _, body = world.raw(method, path)
        assert (status, body) == (404, b"vel: Velmora routes only github.com repositories\n"), (method, path)


def test_credential_requests_that_are_too_long_or_name_no_repository(world):
    s = world.open("workspace")
    status, reply = world.credential(s, body=b'{"path":"github.com/o/r","x":"' + b"y" * 16384 + b'"}')
    assert (status, reply) == (400, {"error": "invalid_fields", "message": "send the remote's path",
                                     "effect": "known_no_effect"})
    status, reply = world.credential(s, body=b'{"path":"github.com/o/r","path":"github.com/o/other"}')
    assert (status, reply["error"]) == (400, "invalid_fields")
    for path in ["github.com/o/..", "github.com/o", "gitlab.com/o/r", "github.com/-o/r", "github.com/o/r/x"]:
        status, reply = world.credential(s, path=path)
        assert (status, reply) == (404, {"error": "github_repository_unsupported",
                                         "message": "Velmora routes only github.com/OWNER/REPOSITORY remotes",
                                         "effect": "known_no_effect"}), path
    status, reply = world.credential(s, path="github.com/O/R.git/")
    assert status == 200 and reply["username"] == "vel"
    world.cmd("live %d the connecting computer may not reach the target" % s.number)
    status, reply = world.credential(s)
    assert (status, reply["error"], reply["message"]) == (
        403, "code_session_unavailable", "the connecting computer may not reach the target")


def test_a_full_access_session_needs_its_proof(world):
    s = world.open("full_access")
    proof = world.proof(s)
    assert len(proof) == 43
    assert os.stat(os.path.join(world.state, "github-proofs", s.capability)).st_mode & 0o777 == 0o600
    status, reply = world.credential(s, proof=False)
    assert (status, reply["error"]) == (401, "code_proof_required")
    assert reply["message"] == "a Full Access session's GitHub access needs its proof"
    status, reply = world.credential(s)
    assert status == 200


# ---- the git proxy ----

def test_a_fetch_declaring_more_than_16_MiB_is_refused_before_anything_is_sent(world):
    s = world.open("workspace")
    _, reply = world.credential(s)
    auth = {"Authorization": basic(reply["password"]), "Content-Type": "application/x-git-upload-pack-request"}
    status, headers, body = world.raw("POST", "/github.com/o/r/git-upload-pack", auth, b"0" * (16 * 1024 * 1024 + 1))
    assert (status, body) == (413, b"vel: the request exceeds Velmora's 16 MiB limit; nothing was sent\n")
    assert world.git_requests() == []
    # Exactly 16 MiB goes on to the cloud (whose git-http-backend makes nothing of it and may end the exchange
    # before the body has been sent).
    try:
        world.raw("POST", "/github.com/o/r/git-upload-pack", auth, b"0" * (16 * 1024 * 1024))
    except (OSError, http.client.HTTPException):
        pass
    sent = world.git_requests("git-upload-pack")
    assert len(sent) == 1 and sent[0]["length"] == str(16 * 1024 * 1024)


def test_git_requests_need_a_credential_for_their_repository(world):
    s = world.open("workspace")
    path = "/github.com/o/r/info/refs?service=git-upload-pack"
    status, headers, body = world.raw("GET", path)
    assert (status, body) == (401, b"vel: this Git command has no Velmora credential\n")
    assert headers["www-authenticate"] == 'Basic realm="Velmora"'
    status, headers, body = world.raw("GET", path, {"Authorization": basic("x" * 43)})
    assert status == 401 and headers["www-authenticate"] == 'Basic realm="Velmora"'
    _, reply = world.credential(s)
    status, _, body = world.raw("GET", "/github.com/o/other/info/refs?service=git-upload-pack",
                                {"Authorization": basic(reply["password"])})
    assert (status, body) == (403, b"vel: this Git command's credential is for another repository\n")
    for method, p in [("GET", "/github.com/o/r/git-upload-pack"), ("POST", "/github.com/o/r/info/refs"),
                      ("GET", path + "&x=1")]:
        status, _, body = world.raw(method, p, {"Authorization": basic(reply["password"])})
        assert (status, body) == (400, b"vel: unsupported Git request\n"), p
    status, _, body = world.raw("GET", "/github.com/o/../info/refs?service=git-upload-pack")
    assert (status, body) == (404, b"vel: Velmora routes only github.com/OWNER/REPOSITORY remotes\n")
    assert world.git_requests() == []


def test_a_chunked_fetch_body_that_grows_past_16_MiB_is_cut(world):
    world.cloud.call("/_test/github/fault", {"upload_pack": "read_all"})
    s = world.open("workspace")
    _, reply = world.credential(s)
    conn = http.client.HTTPSConnection("127.0.0.1", world.port, context=ssl._create_unverified_context(),
                                       timeout=60)
    conn.putrequest("POST", "/github.com/o/r/git-upload-pack", skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", "127.0.0.1:%d" % world.port)
    conn.putheader("Authorization", basic(reply["password"]))
    conn.putheader("Content-Type", "application/x-git-upload-pack-request")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    piece = b"0" * (1 << 20)
    try:
        for _ in range(20):
            conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.send(b"0\r\n\r\n")
    except OSError:
        pass
    r = conn.getresponse()
    assert (r.status, r.read()) == (413, b"vel: the request exceeds Velmora's 16 MiB limit; nothing was changed\n")
    conn.close()
    sent = world.git_requests("git-upload-pack")
    assert len(sent) == 1 and sent[0]["chunked"] and "received" not in sent[0]


def test_a_push_under_a_teams_ticket_is_held_whole_and_then_sent(world):
    world.cloud.call("/_test/github/repo", {"repository": "o/r", "team": True})
    s = world.open("full_access")
    r, work = world.clone("https://github.com/o/r", s)
    assert r.returncode == 0, r.stderr
    commit(world, work, s, "second")
    r = world._run_in(["git", "push", "origin", "main"], work, s, None, None, 120)
    assert r.returncode == 0, r.stderr
    mine = world._run_in(["git", "rev-parse", "HEAD"], work, s, None, None, 30).stdout.decode().strip()
    assert world.head() == mine
    pushes = world.git_requests("git-receive-pack")
    assert len(pushes) == 1
    assert pushes[0]["length"] is not None and not pushes[0]["chunked"]  # sent with the held file's length
    assert not [n for n in os.listdir(os.path.join(world.state, "github-proofs")) if n.startswith("push-")]


@pytest.mark.parametrize("fault", ["truncate", "drop"])
def test_a_push_whose_reply_is_lost_says_so_and_is_sent_once(world, fault):
    s = world.open("full_access")
    r, work = world.clone("https://github.com/o/r", s)
    assert r.returncode == 0, r.stderr
    commit(world, work, s, "second")
    world.cloud.call("/_test/github/fault", {"receive_pack": fault})
    r = world._run_in(["git", "push", "origin", "main"], work, s, None, None, 120)
    assert r.returncode != 0
    assert "vel: " + LOST_REPLY in r.stderr.decode(), r.stderr
    assert len(world.git_requests("git-receive-pack")) == 1


# ---- the routing's life ----

def test_end_github_off_and_on_and_a_restart(world):
    s = world.open("full_access")
    proof = os.path.join(world.state, "github-proofs", s.capability)
    assert os.path.exists(s.route) and os.path.exists(proof)
    assert os.stat(s.route).st_mode & 0o777 == 0o644
    name = os.path.basename(s.route)
    assert len(name) == 32 and all(c in "0123456789abcdef" for c in name)

    # The lease stops routing GitHub for the session: its route file goes, and git is on its own.
    assert world.cmd("github %d off" % s.number) == "ok"
    assert not os.path.exists(s.route)
    r = world.git("ls-remote", "https://github.com/o/r", session=s)
    assert r.returncode != 0 and world.git_requests() == []
    status, reply = world.credential(s)
    assert (status, reply["message"]) == (403, "GitHub does not go through Velmora in this session")
    assert world.cmd("github %d on" % s.number) == "ok"
    assert os.path.exists(s.route)
    r = world.git("ls-remote", "https://github.com/o/r", session=s)
    assert r.returncode == 0, r.stderr

    # The end: files gone, the capability unknown.
    t = world.open("workspace")
    assert world.cmd("end %d" % s.number) == "ok"
    assert world.cmd("end %d" % s.number) == "ok"
    assert not os.path.exists(s.route) and not os.path.exists(proof)
    status, reply = world.credential(s, proof=False)
    assert (status, reply["error"], reply["message"]) == (
        403, "code_session_unavailable", "this SSH session's GitHub capability is not valid here")

    # A restart: the leftovers of the first broker are gone, and the pin is new.
    with open(os.path.join(world.state, "github-proofs", "push-leftover"), "w") as f:
        f.write("x")
    first_pin = world.pin
    world.stop()
    assert os.path.exists(t.route)
    world.start()
    assert world.pin != first_pin
    assert os.listdir(os.path.join(world.state, "github-routing")) == []
    assert os.listdir(os.path.join(world.state, "github-proofs")) == []
    u = world.open("full_access")
    with open(u.route) as f:
        assert world.pin in f.read()


def test_cloud_calls_end_with_the_sessions_connection(world):
    s = world.open("workspace")
    assert world.cmd("close %d" % s.number) == "ok"
    status, reply = world.credential(s)
    assert (status, reply["error"]) == (502, "cloud_unavailable")
    assert [x for x in world.cloud.call("/_test/requests") if x["path"].endswith("/code/github/ticket")] == []


# ---- the helper's input ----

@pytest.mark.parametrize("args", [[], ["get", "extra"]])
def test_helper_usage(world, args):
    r = world.helper(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", b"usage: vel git-credential get|store|erase\n")


@pytest.mark.parametrize("case", ["store", "erase", "http", "another host", "no broker"])
def test_helper_ends_silently_for_what_is_not_its_own(world, case):
    s = world.open("workspace")
    host = world.url[len("https://"):]
    protocol, op, extra = "https", "get", None
    if case in ("store", "erase"):
        op = case
    elif case == "http":
        protocol = "http"
    elif case == "another host":
        host = "github.com"
    else:
        extra = {"VEL_BROKER": ""}
    r = world.helper(op, session=s, extra=extra,
                     input="protocol=%s\nhost=%s\npath=github.com/o/r.git\nusername=vel\npassword=p\n\n" % (
                         protocol, host))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert [x for x in world.cloud.call("/_test/requests") if x["path"].endswith("/code/github/ticket")] == []


# ---- the daemon makes its broker ----

def test_the_daemon_makes_one_broker_once_the_core_includes_github():
    from daemonkit import Cloud, Machine

    caps = {"protocol": 4, "github": "include", "github_client": "/usr/bin/true", "version": "fake-1",
            "policies": {"read_only": "ready", "workspace": "ready", "full_access": "ready"}}
    cloud = Cloud()
    m = Machine(cloud, "dev_gh", core={"capabilities": caps})
    try:
        state = m.home.mkdir(velkit.STATE_DIR)
        blocker = m.home.write(os.path.join(velkit.STATE_DIR, "github-routing"), "in the way")
        args = ["-core-config", m.core_config, "-core-state", m.core_dir, "-core-reread", "1"]
        d = velkit.Daemon.start(m.home, core_python=m.core, args=args, program="scaleddaemon")
        m.daemon = d
        # The broker cannot be made while a file holds its directory's place: the log says so, and the next
        # capability read tries again.
        d.wait_for_log(r"native: GitHub broker: .*github-routing.*")
        os.unlink(blocker)
        routing, proofs = os.path.join(state, "github-routing"), os.path.join(state, "github-proofs")
        assert velkit.poll(lambda: os.path.isdir(routing) and os.path.isdir(proofs), 20)
        for p in (routing, proofs):
            assert os.stat(p).st_mode & 0o777 == 0o700
            assert os.stat(p).st_uid == m.home.user.uid
        # Made once: later reads (with or without GitHub) leave it and its directories alone.
        marker = m.home.write(os.path.join(velkit.STATE_DIR, "github-proofs", "marker"), "x")
        m.set_core({"capabilities": dict(caps, github="", github_client="")})
        time.sleep(3)
        assert os.path.exists(marker)
        failures = [x for x in d.log_text().splitlines() if "native: GitHub broker: " in x]
        assert failures and all("github-routing" in x for x in failures)
        assert d.stop() == 0
    finally:
        m.close()
        cloud.close()
