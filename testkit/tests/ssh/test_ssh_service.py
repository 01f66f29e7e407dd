# ctest: HEAVY (two daemons and OpenSSH at once)
"""B's SSH service, reached from A: stock OpenSSH ssh and sftp through a ProxyCommand that speaks `dial` on
A's daemon.sock, asyncssh and paramiko through the same dial run as a loopback relay. Two real daemons on
loopmesh, the fake cloud and the fake core (which runs each admitted session in place)."""

import asyncio
import hashlib
import json
import os
import signal
import socket
import subprocess
import time

import pytest

import velkit
import sshkit
from sshkit import Peers, strip
from test_actlog import signed_text  # noqa: F401  (the signed text rebuilt from a stored line)

RULES = {
    "head": "vel",
    "foot": "Ask the owner of this Mac.",
    "commands": [{"title": "Deleting files", "note": "Files stay where they are.", "match": [{"w": [["rm"]]}],
                  "paths": []}],
}
STOP = b"vel: Deleting files.\r\nFiles stay where they are.\r\nAsk the owner of this Mac.\r\n"
NOTICE = "This Mac records what you run."


@pytest.fixture(scope="module")
def peers():
    p = Peers()
    yield p
    p.close()


@pytest.fixture
def lease(peers):
    """Sets B's lease for one test (see sshkit.target_lease) and puts the default back afterwards."""
    def set_lease(**kw):
        peers.set_lease(**kw)
    yield set_lease
    peers.set_lease()


def arun(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


@pytest.fixture
def relay(peers):
    procs = []

    def start(app=""):
        p, port = peers.relay(app)
        procs.append(p)
        return port
    yield start
    for p in procs:
        p.kill()
        p.wait()


def session_records(recs, session):
    return [strip(r) for r in recs if r.get("session") == session]


# ---- exec ----

@pytest.mark.parametrize("command,code,out,err", [
    ("echo out; echo err >&2; exit 7", 7, b"out\n", b"err\n"),
    ("true", 0, b"", b""),
    ("printf '%s' \"$USER:$LOGNAME:$(pwd)\"", 0, None, b""),
])
def test_exec_exit_codes_and_streams(peers, command, code, out, err):
    r = peers.ssh(command)
    assert r.returncode == code, r.stderr
    if out is not None:
        assert r.stdout == out
    else:
        assert r.stdout == ("%s:%s:%s" % (peers.user.name, peers.user.name, peers.b.home.path)).encode()
    assert r.stderr == err


def test_exec_records_and_notice_once_per_visit(peers, lease):
    lease(record={"notice": NOTICE})
    first = peers.ssh("echo one; exit 3", app="NoticeApp")
    second = peers.ssh("echo two", app="NoticeApp")
    assert first.returncode == 3 and first.stdout == b"one\n"
    assert first.stderr == NOTICE.encode() + b"\r\n"
    assert second.returncode == 0 and second.stdout == b"two\n" and second.stderr == b""
    recs = peers.wait_records(lambda rs: any(r["type"] == "start" and r.get("command") == "echo two" for r in rs))
    starts = [r for r in recs if r["type"] == "start" and r.get("command") == "echo one; exit 3"]
    assert len(starts) == 1
    s = starts[0]
    assert s["kind"] == "exec" and "terminal" not in s
    ends = session_records(recs, s["session"])
    assert [r["type"] for r in ends] == ["start", "end"]
    assert ends[1]["exit"] == 3 and ends[1]["visit"] == s["visit"]
    connects = [r for r in recs if r["type"] == "connect" and r["visit"] == s["visit"]]
    assert len(connects) == 1 and connects[0]["app"] == "NoticeApp" and connects[0]["access"] == "full_access"


def test_a_shell_gets_the_notice_every_time(peers, lease):
    lease(record={"notice": NOTICE})
    for _ in range(2):
        r = peers.ssh(input=b"echo from-shell\n", app="ShellApp", options=["-T"])
        assert r.returncode == 0, r.stderr
        assert b"from-shell\n" in r.stdout
        assert r.stderr.startswith(NOTICE.encode() + b"\r\n"), r.stderr


def test_without_a_notice_records_carry_no_command(peers, lease):
    lease(record={})
    r = peers.ssh("echo quiet")
    assert r.returncode == 0
    recs = peers.wait_records(lambda rs: any(x["type"] == "end" for x in rs))
    last_start = [x for x in recs if x["type"] == "start"][-1]
    assert "command" not in last_start and "script" not in last_start


# ---- signals ----

def test_exit_signal_and_signals_outside_the_table(peers, relay):
    port = relay()

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            segv = await conn.run("kill -SEGV $$")
            return segv
    segv = arun(go())
    assert segv.exit_signal is not None and segv.exit_signal[0] == "SEGV"
    # SIGBUS is not in the exit-signal table: 128 + its number here (7).
    r = peers.ssh("kill -BUS $$")
    assert r.returncode == 135, r.stderr


def test_signal_requests(peers, relay):
    port = relay()

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            cmd = 'trap "echo got-usr1; exit 4" USR1; echo ready; while :; do sleep 0.05; done'
            assert await sshkit.request(chan, "exec", cmd)
            for _ in range(200):
                if b"ready" in s.out:
                    break
                await asyncio.sleep(0.05)
            killed = await sshkit.request(chan, "signal", "KILL")
            unknown = await sshkit.request(chan, "signal", "WINCH")
            usr1 = await sshkit.request(chan, "signal", "USR1")
            await chan.wait_closed()
            after = chan.get_exit_status()
            return killed, unknown, usr1, s.out, after
    killed, unknown, usr1, out, status = arun(go())
    assert (killed, unknown, usr1) == (False, False, True)
    assert b"got-usr1" in out
    assert status == 4


# ---- environment ----

def test_environment_requests(peers, relay):
    port = relay()
    before = len(peers.launches())

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            outcomes = {}
            for name, value in [("LANG", "en_US.UTF-8"), ("LC_ALL", "C"), ("PATH", "/tmp"), ("LC_X", "a b"),
                                ("lc_all", "C"), ("LC_", "x"), ("LANG", "C.UTF-8")]:
                outcomes[(name, value)] = await sshkit.request(chan, "env", name, value)
            # 30 more names fill the 32; the 33rd new name is refused, changing a set one still works
            for i in range(30):
                assert await sshkit.request(chan, "env", "LC_" + chr(65 + i // 26) + chr(65 + i % 26), "v%d" % i)
            outcomes["33rd"] = await sshkit.request(chan, "env", "LC_ZZZ", "x")
            outcomes["change"] = await sshkit.request(chan, "env", "LC_AA", "changed")
            assert await sshkit.request(chan, "exec", "echo $LANG $LC_ALL $LC_AA; echo ${PATH}")
            await chan.wait_closed()
            outcomes["after"] = s.out
            return outcomes
    o = arun(go())
    assert o[("LANG", "en_US.UTF-8")] and o[("LC_ALL", "C")] and o[("LANG", "C.UTF-8")]
    assert not any(o[k] for k in [("PATH", "/tmp"), ("LC_X", "a b"), ("lc_all", "C"), ("LC_", "x")])
    assert o["33rd"] is False and o["change"] is True
    lines = o["after"].decode().splitlines()
    assert lines[0] == "C.UTF-8 C changed"
    assert lines[1] != "/tmp"
    launch = peers.launches()[before:]
    assert len(launch) == 1
    want = {"LANG": "C.UTF-8", "LC_ALL": "C"}
    want.update({"LC_" + chr(65 + i // 26) + chr(65 + i % 26): "v%d" % i for i in range(30)})
    want["LC_AA"] = "changed"
    assert launch[0]["environment"] == want


def test_env_after_launch_and_second_start_are_refused(peers, relay):
    port = relay()

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            assert await sshkit.request(chan, "exec", "read x; echo got $x")
            late_env = await sshkit.request(chan, "env", "LANG", "C")
            second = await sshkit.request(chan, "exec", "echo second")
            shell = await sshkit.request(chan, "shell")
            chan.write(b"line\n")
            chan.write_eof()
            await chan.wait_closed()
            return late_env, second, shell, s.out
    late_env, second, shell, out = arun(go())
    assert (late_env, second, shell) == (False, False, False)
    assert out == b"got line\n"


# ---- terminal ----

def test_terminal_modes_and_window_changes(peers, relay):
    import asyncssh
    port = relay()

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            p = await conn.create_process("stty -a | tr '\\r\\n' '  '; echo; read go; stty size; echo TERM=$TERM",
                                          term_type="xterm-256color",
                                          term_size=(80, 24),
                                          term_modes={asyncssh.PTY_ECHO: 0, asyncssh.PTY_VINTR: 0x118})
            rest = await p.stdout.readline()
            p.change_terminal_size(132, 43)
            await asyncio.sleep(0.3)
            p.stdin.write("go\n")
            out = await p.stdout.read()
            await p.wait()
            return rest, out, p.exit_status
    stty, out, status = arun(go())
    assert status == 0
    assert "-echo " in stty and "intr = ^X;" in stty
    assert "43 132" in out and "TERM=xterm-256color" in out
    assert "go" not in out  # echo is off


def test_terminal_request_checks(peers, relay):
    port = relay()
    mode = bytes([53, 0, 0, 0, 0])

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            truncated = await sshkit.request(chan, "pty-req", "xterm", 80, 24, 0, 0, mode + bytes([53, 0, 0]))
            bad_term = await sshkit.request(chan, "pty-req", "x term", 80, 24, 0, 0, mode)
            empty_term = await sshkit.request(chan, "pty-req", "", 80, 24, 0, 0, mode + bytes([200]) + b"junk")
            again = await sshkit.request(chan, "pty-req", "xterm", 80, 24, 0, 0, b"")
            assert await sshkit.request(chan, "exec", "echo $TERM; stty -a | grep -o -- -echo | head -1")
            await chan.wait_closed()
            return truncated, bad_term, empty_term, again, s.out
    truncated, bad_term, empty_term, again, out = arun(go())
    assert (truncated, bad_term, empty_term, again) == (False, False, True, False)
    assert out.replace(b"\r", b"") == b"dumb\n-echo\n"


def test_a_background_job_holding_the_terminal_does_not_keep_the_session(peers):
    pidfile = os.path.join(peers.b.home.path, "bg.pid")
    start = time.monotonic()
    r = peers.ssh("-tt", 'trap "" HUP; sleep 60 & echo $! > %s; echo started; exit 0' % pidfile, timeout=30)
    took = time.monotonic() - start
    try:
        assert r.returncode == 0, r.stderr
        assert b"started" in r.stdout
        assert took < 20, took
        assert os.path.exists(pidfile)
    finally:
        try:
            with open(pidfile) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


# ---- sftp ----

def test_sftp_put_and_get(peers):
    data = os.urandom(3 << 20)
    local = peers.write("sftp-up", data)
    back = os.path.join(peers.dir, "sftp-back")
    os.chmod(peers.dir, 0o777)
    try:
        batch = "put %s up.bin\nget up.bin %s\n" % (local, back)
        argv = peers.ssh_argv(prog="sftp", options=["-b", "-"]) + [peers.user.name + "@" + sshkit.NAME]
        r = velkit.run(argv, env={"PATH": "/usr/bin:/bin", "HOME": peers.dir}, input=batch.encode(), timeout=120,
                       user=peers.user)
        assert r.returncode == 0, r.stderr
        with open(back, "rb") as f:
            got = f.read()
        assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest()
        with open(os.path.join(peers.b.home.path, "up.bin"), "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
    finally:
        os.chmod(peers.dir, 0o755)
    assert peers.launches()[-1]["kind"] == "sftp"


def test_unsupported_subsystem(peers, relay):
    port = relay()

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            ok = await sshkit.request(chan, "subsystem", "x\n\"y")
            await asyncio.sleep(0.2)
            chan.close()
            return ok, s.err
    ok, err = arun(go())
    assert ok is False
    assert err == b'vel: subsystem "x\\n\\"y" is not supported\r\n'


# ---- rules ----

def test_a_stopped_command_never_reaches_the_core(peers, lease):
    lease(rules=RULES, record={"notice": NOTICE})
    before = len(peers.launches())
    for command in ["rm -rf /tmp/x", "$'\\x72m' -rf /tmp/x", "echo a; rm x"]:
        r = peers.ssh(command, app="RulesApp")
        assert r.returncode == 126, (command, r.stderr)
        assert r.stdout == b""
        assert r.stderr.endswith(STOP), r.stderr
    assert len(peers.launches()) == before
    recs = peers.wait_records(lambda rs: sum(x["type"] == "block" for x in rs) >= 3)
    blocks = [strip(x) for x in recs if x["type"] == "block"][-3:]
    assert [b["rule"] for b in blocks] == ["Deleting files"] * 3
    assert blocks[0]["command"] == "rm -rf /tmp/x" and blocks[0]["kind"] == "exec"
    # the block is the session's only record: no end
    assert all(len(session_records(recs, b["session"])) == 1 for b in blocks)


def test_a_piped_script_is_held_and_checked(peers, lease):
    lease(rules=RULES)
    before = len(peers.launches())
    r = peers.ssh("bash", input=b"echo before\nrm -rf /tmp/nothing\n")
    assert r.returncode == 126 and r.stderr == STOP and r.stdout == b""
    assert len(peers.launches()) == before
    # a passing script arrives whole, however long
    script = b"".join(b"echo line-%05d-%s\n" % (i, b"x" * 40) for i in range(1000))  # 57 KB
    r = peers.ssh("bash", input=script)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"".join(b"line-%05d-%s\n" % (i, b"x" * 40) for i in range(1000))
    # input still open after the hold is checked as an interactive shell, and none of it is lost
    slow = peers.write("slow.sh", "printf 'echo a\\n'; sleep 1; printf 'echo b\\n'\n", 0o755)
    r = velkit.run(["/bin/sh", "-c", "/bin/sh %s | \"$@\"" % slow, "sh"] + peers.ssh_argv(sshkit.NAME, "bash"),
                   env={"PATH": "/usr/bin:/bin", "HOME": peers.dir}, user=peers.user)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"a\nb\n"
    # a shell without a terminal holds its input the same way
    r = peers.ssh(input=b"rm -f x\n", options=["-T"])
    assert r.returncode == 126 and r.stderr == STOP


# ---- refusals ----

def assert_refused_with(r, reason):
    """A refusal during authentication: ssh shows the banner's reason once and only OpenSSH's own note that the
    connection closed after it, with no second, generic reason."""
    assert r.returncode == 255, r.stderr
    lines = r.stderr.replace(b"\r\r", b"\r").split(b"\r\n")
    assert lines[0] == reason.encode(), r.stderr
    assert r.stderr.count(reason.encode()) == 1, r.stderr
    assert b"too many authentication failures" not in r.stderr, r.stderr
    assert all(line.startswith(b"Connection closed by ") for line in lines[1:] if line), r.stderr


def test_another_ssh_user_is_refused(peers):
    r = peers.ssh("true", user="root")
    assert_refused_with(r, "vel: log in as %s; other users are refused" % peers.user.name)


def test_channel_refusals(peers, relay):
    import asyncssh
    from asyncssh.packet import String, UInt32
    port = relay()

    async def refusal(conn, kind, extra=b""):
        try:
            chan = await sshkit.raw_open(conn, kind, extra)
        except asyncssh.ChannelOpenError as e:
            return e.code, e.reason
        chan.close()
        return None

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            x11 = await refusal(conn, "x11", String("127.0.0.1") + UInt32(6010))
            chans = [await sshkit.raw_session(conn) for _ in range(32)]
            over = await refusal(conn, "session")
            chans[0][0].close()
            await chans[0][0].wait_closed()
            again = None
            for _ in range(50):
                again = await refusal(conn, "session")
                if again is None:
                    break
                await asyncio.sleep(0.1)
            invalid = await refusal(conn, "direct-tcpip", String("127.0.0.1") + UInt32(70000) +
                                    String("127.0.0.1") + UInt32(1))
            # the connection is still usable
            r = await conn.run("echo still")
            return x11, over, again, invalid, r.stdout
    x11, over, again, invalid, still = arun(go())
    assert x11 == (3, "vel: x11 channels are not supported")
    assert over == (4, "vel: too many channels on this connection")
    assert again is None
    assert invalid == (2, "vel: invalid forward")
    assert still == "still\n"


def upper_echo_server():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)

    def run():
        import threading
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return

            def serve(c=c):
                with c:
                    while True:
                        b = c.recv(65536)
                        if not b:
                            break
                        c.sendall(b.upper())
            threading.Thread(target=serve, daemon=True).start()
    import threading
    threading.Thread(target=run, daemon=True).start()
    return ls


@pytest.mark.parametrize("policy,want", [
    ({"mode": "full_access"}, None),
    ({"mode": "workspace", "folders": ["/tmp"]}, "vel: ports need Full access on this machine"),
    ({"mode": "read_only"}, "vel: ports need Full access on this machine"),
    ({"mode": "full_access", "limit": "models"}, "vel: only AI models on this machine"),
    ({"mode": "full_access", "rules": {"lock": {"title": "Locked by the owner", "note": "", "allow": [["git"]]}}},
     "Locked by the owner"),
])
def test_forward_per_policy(peers, lease, policy, want):
    lease(record={}, **policy)
    ls = upper_echo_server()
    port = ls.getsockname()[1]
    try:
        r = peers.ssh("-W", "127.0.0.1:%d" % port, input=b"forwarded bytes")
        if want is None:
            assert r.returncode == 0, r.stderr
            assert r.stdout == b"FORWARDED BYTES"
            kind = "forward"
        else:
            assert r.returncode == 255
            assert ("open failed: administratively prohibited: %s" % want).encode() in r.stderr, r.stderr
            kind = "block"
        recs = peers.wait_records(lambda rs: any(x["type"] == kind and x.get("port") == port for x in rs))
        rec = [x for x in recs if x["type"] == kind and x.get("port") == port][-1]
        assert rec["host"] == "127.0.0.1"
        if want is not None:
            assert rec["kind"] == "forward" and rec["rule"] == ("lock" if "Locked" in want else "access")
    finally:
        ls.close()


def test_a_dropped_connection_closes_its_forwards(peers):
    import threading
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    closed = threading.Event()

    def serve():
        c, _ = ls.accept()
        with c:
            c.sendall(b"hello\n")
            while c.recv(65536):
                pass
        closed.set()
    threading.Thread(target=serve, daemon=True).start()
    argv = peers.ssh_argv("-W", "127.0.0.1:%d" % ls.getsockname()[1], sshkit.NAME)
    p = velkit.Process(argv, env={"PATH": "/usr/bin:/bin", "HOME": peers.dir}, user=peers.user,
                       stdin=subprocess.PIPE)
    try:
        p.wait_for("hello", stream="stdout", timeout=30)
        assert not closed.is_set()
        os.killpg(p.pid, signal.SIGKILL)  # ssh and its ProxyCommand go; B's connection ends
        assert closed.wait(30)
    finally:
        p.kill()
        ls.close()


def test_forward_to_a_closed_port(peers):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    r = peers.ssh("-W", "127.0.0.1:%d" % port)
    assert r.returncode == 255
    assert b"open failed: connect failed: vel: dial tcp 127.0.0.1:%d: connect: Connection refused" % port in r.stderr


def test_a_source_that_left_the_lease_is_refused(peers):
    lease = sshkit.target_lease(peers.ka, revision="gone")
    lease["sources"] = []
    lease["hosts"] = [{"device_id": "dev_a", "node_key": peers.ka, "key": "ssh-ed25519 AAAA", "user": "u",
                       "aliases": ["mac-a"]}]
    peers.cloud.control(peers.b.device_id, lease=lease, changed=True)
    try:
        def refused():
            r = peers.ssh("true")
            return r if b"vel: the connecting computer may not reach the target\r\n" in r.stderr else None
        r = velkit.poll(refused, 30, 0.3)
        assert r is not None
        assert_refused_with(r, "vel: the connecting computer may not reach the target")
    finally:
        peers.set_lease()


def test_a_lease_without_the_source_cuts_a_running_session(peers, lease):
    lease(record={"notice": NOTICE})
    argv = peers.ssh_argv(sshkit.NAME, "echo running; sleep 60", app="CutApp")
    p = velkit.Process(argv, env={"PATH": "/usr/bin:/bin", "HOME": peers.dir}, user=peers.user)
    try:
        p.wait_for("running", stream="stdout", timeout=30)
        gone = sshkit.target_lease(peers.ka, revision="cut", record={"notice": NOTICE})
        gone["sources"] = []
        peers.cloud.control(peers.b.device_id, lease=gone, changed=True)
        rc = p.wait(timeout=30)
        assert rc == 255
        recs = peers.wait_records(lambda rs: any(x["type"] == "disconnect" and x.get("app") == "CutApp" or
                                                 (x["type"] == "disconnect" and x.get("reason") == "access")
                                                 for x in rs))
        connect = [x for x in recs if x["type"] == "connect" and x.get("app") == "CutApp"][-1]
        ended = [x for x in recs if x["type"] == "disconnect" and x["visit"] == connect["visit"]]
        assert len(ended) == 1 and ended[0]["reason"] == "access"
    finally:
        p.kill()
        peers.set_lease()


# ---- models ----

def models_call(peers, port, wire):
    t = sshkit.paramiko_transport(peers, port)
    try:
        ch = t.open_channel(sshkit.MODELS)
        ch.sendall(wire)
        out = b""
        while True:
            b = ch.recv(65536)
            if not b:
                break
            out += b
        return out
    finally:
        t.close()


def test_models_channel_answers(peers, relay):
    port = relay("Models")
    out = models_call(peers, port, b"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n")
    # Discovery runs for real: model servers of other tests that run as the same user may be listed.
    head, _, body = out.partition(b"\r\n\r\n")
    assert head == (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                    b"Connection: close" % len(body)), out
    listing = json.loads(body)
    assert list(listing) == ["data", "object"] and listing["object"] == "list", body
    assert isinstance(listing["data"], list) and all(isinstance(m.get("id"), str) for m in listing["data"]), body
    cases = [
        (b"POST /v1/models HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 404, "Not found."),
        (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 23\r\n\r\n{\"model\":1,\"model\":\"a\"}",
         400, "Send a JSON object with one \"model\", a string."),
        (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n{\"model\":\"q<1>\"}",
         404, "This machine has no model \"q<1>\"."),
    ]
    for wire, status, message in cases:
        out = models_call(peers, port, wire)
        head, _, body = out.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status), out
        assert json.loads(body) == {"error": {"message": message}}
        assert b"\\u003c" in body or "<" not in message


def test_models_request_over_32_mib(peers, relay):
    port = relay("Models")
    size = (32 << 20) + 1
    t = sshkit.paramiko_transport(peers, port)
    try:
        ch = t.open_channel(sshkit.MODELS)
        ch.sendall(b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        chunk = b"x" * 65536
        left = size
        while left:
            n = min(left, len(chunk))
            ch.sendall(chunk[:n])
            left -= n
        out = b""
        while True:
            b = ch.recv(65536)
            if not b:
                break
            out += b
    finally:
        t.close()
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 "), out[:200]
    assert json.loads(body) == {"error": {"message": "A request can be at most 32 MiB."}}


def test_models_need_the_sources_permission(peers, lease, relay):
    import asyncssh
    lease(allow=())
    port = relay("Models")

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            with pytest.raises(asyncssh.ChannelOpenError) as e:
                await sshkit.raw_open(conn, sshkit.MODELS)
            return e.value.code, e.value.reason
    assert arun(go()) == (1, "vel: AI models are off for you on this machine")


# ---- bad input ----

def test_an_oversized_or_empty_exec_is_refused_and_nothing_launches(peers, relay):
    port = relay()
    before = len(peers.launches())

    async def go():
        async with sshkit.asyncssh_connect(peers, port) as conn:
            chan, s = await sshkit.raw_session(conn)
            big = await sshkit.request(chan, "exec", "#" * 65537)
            empty = await sshkit.request(chan, "exec", "")
            chan.close()
            chan2, s2 = await sshkit.raw_session(conn)
            fits = await sshkit.request(chan2, "exec", "true #" + "x" * (65536 - 6))
            await chan2.wait_closed()
            return big, empty, fits, chan2.get_exit_status()
    big, empty, fits, status = arun(go())
    assert (big, empty, fits, status) == (False, False, True, 0)
    assert len(peers.launches()) == before + 1


# ---- the log ----

def test_every_record_verifies_with_openssl(peers, lease):
    lease(rules=RULES, record={"notice": NOTICE})
    assert peers.ssh("echo signed; exit 2", app="SignedApp").returncode == 2
    assert peers.ssh("rm x", app="SignedApp").returncode == 126
    recs = peers.wait_records(lambda rs: any(r["type"] == "block" and r.get("command") == "rm x" for r in rs))
    types = {r["type"] for r in recs}
    assert {"connect", "start", "end", "block"} <= types, types
    pem = peers.public_key_pem()
    bad = []
    for i, r in enumerate(recs):
        import base64
        text = peers.write("signed-%d" % i, signed_text(json.loads(r["_line"])))
        sig = peers.write("sig-%d" % i, base64.urlsafe_b64decode(r["sig"] + "=="))
        v = velkit.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-in", text,
                        "-sigfile", sig], as_user=False)
        if v.returncode != 0 or b"Signature Verified Successfully" not in v.stdout:
            bad.append(strip(r))
    assert not bad, bad
