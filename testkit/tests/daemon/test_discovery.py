"""Local service discovery end to end: fake model servers (testkit/fakes/models.py, each run by a python3 copy
outside /usr named as discovery should see it) found by `discoverycheck` and by the daemon. Every test runs its
programs as a user of its own (a fresh uid), so that only they are seen: the lister shows one user's processes.
"""

import json
import os
import subprocess
import time

import pytest

import velkit
from daemonkit import Cloud, Machine
from modelkit import ModelServer

_next_uid = [62000 + (os.getpid() % 1000) * 4]


def own_user():
    """A user no other test uses (as root); the test user otherwise."""
    if os.geteuid() != 0:
        return velkit.test_user()
    _next_uid[0] += 1
    return velkit.User(_next_uid[0], _next_uid[0], "u%d" % _next_uid[0])


@pytest.fixture
def home():
    h = velkit.Home(own_user())
    yield h
    h.cleanup()


@pytest.fixture
def servers(home):
    started = []

    def start(name, *args):
        s = ModelServer(home, name, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


def write(home, name, value):
    return home.write(name, json.dumps(value) if not isinstance(value, (str, bytes)) else value, 0o644)


def lsof_listeners(user):
    """Debian's lsof with discovery's arguments, run as `user`, parsed here: [(pid, address, port, name)]."""
    r = velkit.run(["lsof", "-nP", "+c", "0", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"],
                   env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, user=user)
    out, pid, name = [], 0, ""
    for line in r.stdout.decode("utf-8", "surrogateescape").split("\n"):
        if not line:
            continue
        if line[0] == "p":
            pid, name = int(line[1:]), ""
        elif line[0] == "c":
            name = line[1:]
        elif line[0] == "n":
            host, _, port = line[1:].rpartition(":")
            host = host.strip("[]")
            out.append((pid, "0.0.0.0" if host == "*" else host, int(port), name))
    return out


def check_listeners(user):
    r = velkit.run([velkit.binary("discoverycheck"), "listeners"], env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                   user=user)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode("utf-8", "surrogateescape").split("\n")
    rows = []
    for line in lines[1:]:
        if line:
            head, _, exe = line.partition("\t")
            pid, addr, port, name = head.split(" ", 3)
            rows.append((int(pid), addr, int(port), name, exe))
    return lines[0], rows


def passes(user, n, pause=0, timeout=120):
    r = velkit.run([velkit.binary("discoverycheck"), "passes", str(n), "--pause", str(pause)],
                   env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, user=user, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.decode().splitlines()]


def by_port(services):
    return {s["port"]: s for s in services}


def test_the_lister_equals_lsof_as_the_same_user(home, servers):
    a = servers("node", "--listen", "0.0.0.0", "--listen", "::")
    b = servers("weird name", "--listen", "::1")
    c = servers("mapped", "--listen", "::ffff:127.0.0.1", "--listen", "127.0.0.2")
    first, last = open("/proc/sys/net/ipv4/ip_local_port_range").read().split()
    head, rows = check_listeners(home.user)
    assert head == "range %s %s" % (first, last)
    assert [r[:4] for r in rows] == lsof_listeners(home.user)
    mine = {(r[0], r[1], r[2]): r for r in rows}
    bin_dir = os.path.join(home.path, "bin")
    assert mine[(a.pid, "0.0.0.0", a.port)] == (a.pid, "0.0.0.0", a.port, "node", os.path.join(bin_dir, "node"))
    assert len([r for r in rows if r[0] == a.pid]) == 2  # 0.0.0.0 and :: both show as the wildcard
    assert mine[(b.pid, "::1", b.port)][3:] == ("weird name", os.path.join(bin_dir, "weird name"))
    assert (c.pid, "127.0.0.1", c.port) in mine and (c.pid, "127.0.0.2", c.port) in mine
    assert all(r[0] in (a.pid, b.pid, c.pid) for r in rows), "another user's programs were listed"


def test_a_pass_finds_pages_model_servers_and_odd_servers(home, servers):
    models = write(home, "models.json", [
        {"id": "phi3"},
        {"id": "embedder", "task": "feature-extraction"},
        {"id": "vision", "model_type": "VLM"},
        {"id": "speaker", "architecture": {"output_modalities": ["audio"]}},
        {"id": "talker", "architecture": {"output_modalities": ["audio", "text"]}},
        {"id": "bad\u200bid\u0007"},
        {"id": "x" * 129},
        {"id": ""},
    ])
    other = write(home, "other.json", [{"id": "llama3"}, {"id": "mistral"}])
    tags = write(home, "tags.json", [
        {"name": "qwen:latest", "digest": "d1", "_capabilities": ["completion", "tools"]},
        {"name": "qwen:7b", "digest": "d1"},
        {"name": "nomic:latest", "digest": "d2", "_capabilities": ["embedding"]},
        {"name": "cloud:latest", "digest": "d3", "remote_host": "https://x", "_capabilities": ["embedding"]},
    ])
    srv = servers("llamaserver", "--models", models, "--title", "  My\n   App &amp; more")
    dup = servers("second", "--models", other)
    oll = servers("ollama", "--mode", "ollama", "--models", tags)
    host = servers("hostonly", "--require-host", "--title", "Guarded", "--models", other)
    talk = servers("talkative", "--speak-first", "--title", "Never")
    login = servers("redir", "--mode", "web", "--redirect", "/=/login", "--title", "Sign in")
    away = servers("away", "--mode", "web", "--redirect", "/=http://localhost:1/x", "--title", "Far")
    loop = servers("loop", "--mode", "web", "--redirect", "/=/", "--title", "Loop")
    plain = servers("plain", "--mode", "web")

    out = passes(home.user, 3)
    # Nine new listeners: eight are probed in the first pass, the last one in the second.
    assert len(out[0]) == 8
    first, second = by_port(out[1]), by_port(out[2])
    assert len(first) == 9 and first == second
    assert first[srv.port] == {"port": srv.port, "name": "My App & more", "web": True, "models": [
        {"id": "phi3", "chat": True}, {"id": "embedder", "chat": False}, {"id": "vision", "chat": False},
        {"id": "speaker", "chat": False}, {"id": "talker", "chat": True}, {"id": "badid", "chat": True}]}
    # An id that an earlier service (by port) already gave is dropped from the later one.
    lower, higher = sorted([dup.port, host.port])
    assert first[lower]["models"] == [{"id": "llama3", "chat": True}, {"id": "mistral", "chat": True}]
    assert first[higher]["models"] == []
    assert first[dup.port]["web"] is False and first[dup.port]["name"] == "second"
    assert first[oll.port] == {"port": oll.port, "name": "ollama", "web": False, "models": [
        {"id": "qwen:latest", "chat": True}, {"id": "qwen:7b", "chat": True},
        {"id": "nomic:latest", "chat": False}, {"id": "cloud:latest", "chat": True}]}
    # /api/show once per digest, over both passes; none for the remote model.
    shows = [json.loads(r["body"])["model"] for r in oll.requests("/api/show")]
    assert shows == ["qwen:latest", "nomic:latest"]
    assert len(oll.requests("/api/tags")) == sum(1 for o in out if oll.port in by_port(o))
    # 403 without Host, then asked again with "localhost:<port>".
    assert first[host.port]["name"] == "Guarded" and first[host.port]["web"] is True
    roots = host.requests("/")
    assert [dict(r["headers"]).get("Host") for r in roots] == [None, "localhost:%d" % host.port]
    assert [r["version"] for r in roots] == ["HTTP/1.0", "HTTP/1.0"]
    assert first[talk.port] == {"port": talk.port, "name": "talkative", "web": False}
    assert talk.requests() == [] or all(r["path"] != "/" for r in talk.requests())
    assert first[login.port] == {"port": login.port, "name": "Sign in", "web": True}
    assert [r["path"] for r in login.requests() if r["path"] != "/v1/models"] == ["/", "/login"]
    assert first[away.port] == {"port": away.port, "name": "away", "web": True}
    assert first[loop.port] == {"port": loop.port, "name": "loop", "web": True}
    assert len(loop.requests("/")) == 3  # the root and two redirects followed; the third ends the probe
    assert first[plain.port] == {"port": plain.port, "name": "plain", "web": False}
    # Web probes are made once for answers that are not transient.
    assert len(srv.requests("/")) == 1 and len(plain.requests("/")) == 1
    assert [dict(r["headers"]).get("User-Agent") for r in srv.requests("/")] == ["Velmora"]


def test_a_slow_server_is_probed_three_times_then_never(home, servers):
    slow = servers("slowpoke", "--delay", "2.5", "--title", "Late")
    out = passes(home.user, 4, timeout=200)
    assert [by_port(o)[slow.port]["web"] for o in out] == [False, False, False, False]
    assert all(by_port(o)[slow.port]["name"] == "slowpoke" for o in out)
    assert len(slow.requests("/")) == 3


def test_at_most_eight_new_listeners_are_probed_a_pass(home, servers):
    many = [servers("web%d" % i, "--mode", "web") for i in range(10)]
    out = passes(home.user, 2)
    ports = sorted(s.port for s in many)
    assert sorted(s["port"] for s in out[0]) == ports[:8]
    assert sorted(s["port"] for s in out[1]) == ports
    assert sum(len(s.requests("/")) for s in many) == 10


def test_each_daemons_renew_frames_carry_its_services():
    """Two daemons of one user on one computer: each reports the model servers that run there (the daemon
    needs a known user, so both run as the test user and see the same programs, other tests' ones too)."""
    cloud = Cloud()
    machines, fakes = [], []
    try:
        for dev in ["dev-a", "dev-b"]:
            m = Machine(cloud, dev)
            machines.append(m)
            tags = write(m.home, "tags.json", [{"name": "model-%s:latest" % dev, "digest": "d-" + dev}])
            fakes.append(ModelServer(m.home, "ollama", "--mode", "ollama", "--models", tags))
        for i, m in enumerate(machines):
            m.start(extra_env={"VEL_LOCAL_PORT": str(velkit_free_port())})
        want = {f.port: {"port": f.port, "name": "ollama", "web": False,
                         "models": [{"id": "model-%s:latest" % m.device_id, "chat": True}]}
                for m, f in zip(machines, fakes)}

        def reported(m):
            frames = cloud.call("/_test/frames/" + m.device_id)
            for f in reversed(frames):
                if f.get("type") == "renew" and f.get("services"):
                    got = by_port(f["services"])
                    if all(got.get(p) == s for p, s in want.items()):
                        return got
            return None

        # Listeners of other tests that run as this user at the same time are probed too, at most eight new
        # ones a pass: on a busy machine the fakes' turn may come several passes late.
        for m in machines:
            got = velkit.poll(lambda: reported(m), 180, 0.5)
            assert got, m.daemon.log_text()
            assert all("addr" not in s for s in got.values())
    finally:
        for f in fakes:
            f.close()
        for m in machines:
            m.close()
        cloud.close()


def velkit_free_port():
    from modelkit import free_port
    return free_port()
