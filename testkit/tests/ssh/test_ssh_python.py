"""lib/ssh against paramiko and asyncssh, both directions: our example server with their clients, our example
client with their servers."""

import asyncio
import os
import re
import socket
import sys
import threading
import time
import warnings

import pytest

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", module="asyncssh")
warnings.filterwarnings("ignore", module="paramiko")

import asyncssh  # noqa: E402
import paramiko  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import ssh_support as S  # noqa: E402
from ssh_support import d, identity, server  # noqa: E402,F401  (module fixtures)


# ---- paramiko client, our server ----

@pytest.fixture
def pclient(server, identity):
    t = paramiko.Transport(("127.0.0.1", server.port))
    t.start_client(timeout=S.WAIT)
    assert t.get_remote_server_key().get_base64() == server.host_pub_blob
    t.auth_publickey(S.me(), paramiko.Ed25519Key.from_private_key_file(identity))
    assert t.is_authenticated()
    yield t
    t.close()


def recv_all(recv):
    """Everything a paramiko channel's recv or recv_stderr gives until its end."""
    out = b""
    while True:
        b = recv(65536)
        if not b:
            return out
        out += b


def pexec(t, cmd, stdin=b""):
    ch = t.open_session(timeout=S.WAIT)
    ch.exec_command(cmd)
    if stdin:
        ch.sendall(stdin)
    ch.shutdown_write()
    out = recv_all(ch.recv)
    err = recv_all(ch.recv_stderr)
    status = ch.recv_exit_status()
    ch.close()
    return status, out, err


def test_paramiko_exec_and_algorithms(pclient):
    status, out, err = pexec(pclient, "cat; echo e >&2; exit 4", b"in")
    assert (status, out, err) == (4, b"in", b"e\n")
    # paramiko has no authenticated ciphers: the CTR and encrypt-then-MAC path is used. Its only Curve25519
    # exchange is the libssh name, so getting here also checks that alias.
    assert pclient.remote_cipher in ("aes256-ctr", "aes128-ctr")
    assert pclient.remote_mac == "hmac-sha2-256-etm@openssh.com"


def test_paramiko_custom_channel_and_refusal(pclient):
    ch = pclient.open_channel("echo@example.com", timeout=S.WAIT)
    ch.sendall(b"x" * 300000)
    ch.shutdown_write()
    assert recv_all(ch.recv) == b"x" * 300000
    with pytest.raises(paramiko.ChannelException) as e:
        pclient.open_channel("models@example.com", timeout=S.WAIT)
    assert e.value.code == 3  # paramiko replaces the message with its own text for the code


def test_paramiko_keepalive_reply_and_rekey(pclient):
    reply = pclient.global_request("keepalive@openssh.com", wait=True)
    assert reply is not None  # success
    assert pclient.global_request("no-such-request@example.com", wait=True) is None  # failure
    pclient.renegotiate_keys()
    assert pexec(pclient, "echo after")[1] == b"after\n"


def test_paramiko_direct_tcpip_and_sftp(pclient, d):
    port = S.serve_one(lambda c: c.sendall(c.recv(100)[::-1]))
    ch = pclient.open_channel("direct-tcpip", ("127.0.0.1", port), ("127.0.0.1", 1), timeout=S.WAIT)
    ch.sendall(b"abc")
    assert ch.recv(10) == b"cba"
    ch.close()
    sftp = paramiko.SFTPClient.from_transport(pclient)
    data = os.urandom(1 << 20)
    with sftp.open(d("paramiko_put"), "wb") as f:
        f.write(data)
    with open(d("paramiko_put"), "rb") as f:
        assert f.read() == data
    sftp.close()


def test_peer_that_stops_reading_does_not_grow_server_memory(server, pclient):
    before = server.rss_kib()
    ch = pclient.open_session(timeout=S.WAIT)
    ch.exec_command("head -c 2000000000 /dev/zero")
    # Read nothing for a while: the server may hold one window and socket buffers, not the output.
    time.sleep(3)
    grown = server.rss_kib() - before
    assert grown < 32 * 1024, "server grew by %d KiB" % grown
    # The connection still serves other channels.
    assert pexec(pclient, "echo fine")[1] == b"fine\n"
    ch.close()


# ---- asyncssh client, our server ----

def run_async(coro):
    return asyncio.run(asyncio.wait_for(coro, S.WAIT * 2))


def aconnect(server, identity, **kw):
    known = asyncssh.import_known_hosts("[127.0.0.1]:%d ssh-ed25519 %s\n" % (server.port, server.host_pub_blob))
    return asyncssh.connect("127.0.0.1", server.port, username=S.me(), client_keys=[identity], known_hosts=known,
                            **kw)


@pytest.mark.parametrize("cipher", S.CIPHERS)
def test_asyncssh_each_cipher_exit_status_and_signal(server, identity, cipher):
    async def go():
        async with aconnect(server, identity, encryption_algs=[cipher]) as conn:
            r = await conn.run("cat; exit 6", input="hello")
            assert (r.exit_status, r.stdout) == (6, "hello")
            r = await conn.run("kill -USR1 $$")
            assert r.exit_signal[0] == "USR1"
            assert conn.get_extra_info("send_cipher") == cipher
    run_async(go())


def test_asyncssh_pty_size_env_and_direct_tcpip(server, identity):
    port = S.serve_one(lambda c: c.sendall(b"hi " + c.recv(100)))

    async def go():
        async with aconnect(server, identity) as conn:
            r = await conn.run("stty size; echo $FOO", term_type="xterm", term_size=(91, 27),
                               env={"FOO": "bar"})
            assert "27 91" in r.stdout
            assert "bar" in r.stdout
            reader, writer = await conn.open_connection("127.0.0.1", port)
            writer.write(b"there")
            assert await reader.read(100) == b"hi there"
            writer.close()
    run_async(go())


def test_asyncssh_window_change_and_signal(server, identity):
    async def go():
        async with aconnect(server, identity) as conn:
            proc = await conn.create_process("echo ready; while read x; do stty size; done", term_type="xterm",
                                             term_size=(80, 24))
            out = ""
            while "ready" not in out:
                out += await proc.stdout.read(100)
            proc.change_terminal_size(120, 33)
            # The size request and the data travel separately on the server; ask until the new size shows,
            # each time waiting for `stty size` to answer (the echoed newline comes first).
            while "33 120" not in out:
                answers = len(re.findall(r"\d+ \d+", out))
                proc.stdin.write("\n")
                while len(re.findall(r"\d+ \d+", out)) == answers:
                    out += await proc.stdout.read(100)
            proc.send_signal("INT")
            done = await proc.wait()
            assert done.exit_signal[0] == "INT"
    run_async(go())


def test_asyncssh_sftp(server, identity, d):
    data = os.urandom(1 << 20)
    with open(d("async_src"), "wb") as f:
        f.write(data)

    async def go():
        async with aconnect(server, identity) as conn:
            async with conn.start_sftp_client() as sftp:
                await sftp.put(d("async_src"), d("async_dst"))
    run_async(go())
    with open(d("async_dst"), "rb") as f:
        assert f.read() == data


# ---- our client, paramiko's and asyncssh's servers ----

class ParamikoServer(paramiko.ServerInterface):
    def __init__(self):
        self.channels = {}

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        if kind == "echo@example.com":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_RESOURCE_SHORTAGE


def test_our_client_custom_channel_to_paramiko_server(d, identity):
    host_key = paramiko.Ed25519Key.from_private_key_file(S.keygen(d("paramiko_host")))
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(2)
    port = ls.getsockname()[1]
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                c, _ = ls.accept()
            except OSError:
                return
            t = paramiko.Transport(c)
            t.add_server_key(host_key)
            t.start_server(server=ParamikoServer())
            ch = t.accept(S.WAIT)
            if ch is None:
                continue
            ch.sendall(recv_all(ch.recv).upper())
            ch.shutdown_write()
            ch.close()

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    argv = S.client_argv(port, d("paramiko_host.pub"), identity=identity)
    r = S.run(argv + ["--channel", "echo@example.com"], input=b"quiet")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"QUIET"
    r = S.run(argv + ["--channel", "other@example.com"])
    assert r.returncode == 255
    assert r.stderr == b"open failed: 4 \n"  # paramiko's servers send the code without a message
    done.set()
    ls.close()


def test_our_client_on_asyncssh_server_each_cipher(d, identity):
    host = S.keygen(d("asyncssh_host"))

    async def handle(process):
        data = await process.stdin.read()
        process.stdout.write(data[::-1])
        process.stderr.write("cmd=" + process.command + "\n")
        process.exit(11)

    async def go():
        for cipher in S.CIPHERS:
            # One listener per cipher keeps the algorithm choice explicit.
            server = await asyncssh.create_server(
                lambda: asyncssh.SSHServer(), "127.0.0.1", 0, server_host_keys=[host],
                authorized_client_keys=identity + ".pub", process_factory=handle, encryption_algs=[cipher])
            try:
                port = server.sockets[0].getsockname()[1]
                argv = S.client_argv(port, host + ".pub", identity=identity) + ["--exec", "reverse it"]
                proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.PIPE,
                                                            stdout=asyncio.subprocess.PIPE,
                                                            stderr=asyncio.subprocess.PIPE)
                out, err = await proc.communicate(b"abcdef" * 10000)
                assert proc.returncode == 11, err
                assert out == (b"abcdef" * 10000)[::-1]
                assert b"cmd=reverse it\n" in err
            finally:
                server.close()
                await server.wait_closed()
    run_async(go())
