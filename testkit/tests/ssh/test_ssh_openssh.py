"""lib/ssh against OpenSSH: our example server with ssh, scp and sftp; our example client with sshd."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import ssh_support as S  # noqa: E402
from ssh_support import d, identity, server  # noqa: E402,F401  (module fixtures)

GIB = 1 << 30


def ssh(server, identity, *args, **kw):
    return S.run(server.ssh_argv(identity, *args), **kw)


# ---- our server, OpenSSH's ssh/scp/sftp ----

@pytest.mark.parametrize("cipher", S.CIPHERS)
def test_exec_each_cipher(server, identity, cipher):
    r = ssh(server, identity, "-c", cipher, "-vvv", "127.0.0.1", "echo out; echo err >&2; exit 7")
    assert r.returncode == 7
    assert r.stdout == b"out\n"
    assert b"err\n" in r.stderr
    assert ("server->client cipher: %s" % cipher).encode() in r.stderr
    assert b"will use strict KEX ordering" in r.stderr


@pytest.mark.parametrize("kex", ["curve25519-sha256", "curve25519-sha256@libssh.org"])
def test_kex_names_and_stdin(server, identity, kex):
    r = ssh(server, identity, "-o", "KexAlgorithms=" + kex, "127.0.0.1", "tr a-z A-Z", input=b"hello\n")
    assert r.returncode == 0 and r.stdout == b"HELLO\n"


def test_shell_with_pty(server, identity):
    # -tt asks for a pty without a local terminal; the remote shell sees a terminal of the asked size.
    r = ssh(server, identity, "-tt", "127.0.0.1", "tty; echo TERM=$TERM; exit 3",
            env=dict(os.environ, TERM="xterm-test"))
    assert r.returncode == 3
    assert b"/dev/pts/" in r.stdout
    assert b"TERM=xterm-test" in r.stdout


def test_interactive_shell(server, identity):
    r = ssh(server, identity, "-tt", "127.0.0.1", input=b"echo $((6*7)); exit 5\n")
    assert r.returncode == 5
    assert b"42" in r.stdout


def test_sftp_and_scp(server, identity, d):
    data = os.urandom(3 << 20)
    with open(d("up"), "wb") as f:
        f.write(data)
    base = ["-P", str(server.port), "-o", "UserKnownHostsFile=" + server.known_hosts, "-o", "BatchMode=yes",
            "-F", "/dev/null", "-i", identity]
    r = S.run(["scp", *base, d("up"), "127.0.0.1:" + d("scp_copy")])
    assert r.returncode == 0, r.stderr
    r = S.run(["sftp", *base, "-b", "-", "127.0.0.1"],
              input=("get %s %s\n" % (d("scp_copy"), d("sftp_copy"))).encode())
    assert r.returncode == 0, r.stderr
    with open(d("sftp_copy"), "rb") as f:
        assert f.read() == data


def upper_echo(c):
    """Echoes the connection's bytes back in upper case until it ends."""
    while True:
        b = c.recv(65536)
        if not b:
            break
        c.sendall(b.upper())


def test_direct_tcpip(server, identity):
    port = S.serve_one(upper_echo)
    r = ssh(server, identity, "-W", "127.0.0.1:%d" % port, "127.0.0.1", input=b"forwarded bytes")
    assert r.returncode == 0
    assert r.stdout == b"FORWARDED BYTES"


def test_direct_tcpip_refused_reason_seen_by_ssh(server, identity):
    closed = S.free_port()
    r = ssh(server, identity, "-W", "127.0.0.1:%d" % closed, "127.0.0.1")
    assert r.returncode != 0
    assert b"open failed: connect failed: connect to 127.0.0.1:%d" % closed in r.stderr


def test_keepalives_answered(server, identity):
    # ssh gives up after 2 unanswered keep-alives 1 s apart; the command outlives that.
    r = ssh(server, identity, "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2", "127.0.0.1",
            "sleep 4; echo alive")
    assert r.returncode == 0 and r.stdout == b"alive\n"


def test_rekey_small_limit_from_client(server, identity):
    n = 32 << 20
    r = ssh(server, identity, "-o", "RekeyLimit=1M", "-v", "127.0.0.1", S.pattern_command(n))
    assert r.returncode == 0
    assert S.sha256_hex(r.stdout) == S.pattern_sha256(n)
    # ssh logs each key exchange; 32 MiB with a 1 MiB limit makes many.
    assert r.stderr.count(b"SSH2_MSG_NEWKEYS received") > 10


def test_1gib_upload_sha256_intact(server, identity):
    cmd = S.pattern_command(GIB) + " | " + " ".join(server.ssh_argv(identity, "127.0.0.1", "sha256sum"))
    r = S.run(["sh", "-c", cmd], timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0].decode() == S.pattern_sha256(GIB)


def test_example_client_custom_channel_and_refusal(server):
    pub = server.host_pub
    r = S.run(S.client_argv(server.port, pub) + ["--channel", "echo@example.com"], input=b"ping" * 50000)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ping" * 50000
    r = S.run(S.client_argv(server.port, pub) + ["--channel", "nope@example.com"])
    assert r.returncode == 255
    assert r.stderr == b"open failed: 3 nope@example.com channels are not supported\n"


def test_example_client_exit_signal(server):
    pub = server.host_pub
    r = S.run(S.client_argv(server.port, pub) + ["--exec", "kill -TERM $$"])
    assert r.returncode == 128 + 15


def test_example_client_wrong_host_key(server, d):
    other = S.keygen(d("other_key"))
    r = S.run(S.client_argv(server.port, other + ".pub") + ["--exec", "true"])
    assert r.returncode == 255
    assert b"host key" in r.stderr


# ---- our client, OpenSSH's sshd ----

@pytest.fixture(scope="module")
def sshd(d, identity):
    s = S.Sshd(identity + ".pub", extra=["ClientAliveInterval 1", "ClientAliveCountMax 1"])
    yield s
    s.stop()


def run_client(sshd, identity, *args, **kw):
    return S.run(S.client_argv(sshd.port, sshd.host_pub, identity=identity, user=S.me()) + list(args), **kw)


def test_client_exec_on_sshd(sshd, identity):
    r = run_client(sshd, identity, "--exec", "cat; echo done; exit 9", input=b"from stdin\n")
    assert r.returncode == 9, r.stderr
    assert r.stdout == b"from stdin\ndone\n"


def test_client_keepalive_and_signal_on_sshd(sshd, identity):
    # sshd sends a keep-alive request every second and drops a client that misses one; the command runs 3 s.
    r = run_client(sshd, identity, "--exec", "sleep 3; kill -KILL $$")
    assert r.returncode == 128 + 9, r.stderr


def test_client_refusal_from_sshd(sshd, identity):
    r = run_client(sshd, identity, "--channel", "custom@example.com")
    assert r.returncode == 255
    # sshd refuses channel types it does not know with code 2 and this text.
    assert r.stderr == b"open failed: 2 open failed\n"


def test_client_refused_without_key(sshd):
    r = run_client(sshd, None, "--exec", "true")
    assert r.returncode == 255
    assert b"authentication failed" in r.stderr


@pytest.mark.parametrize("cipher", S.CIPHERS + ["aes256-ctr"])
def test_client_each_cipher_and_rekey_on_sshd(identity, cipher):
    s = S.Sshd(identity + ".pub", extra=["Ciphers " + cipher, "RekeyLimit 1M"])
    try:
        n = 16 << 20
        r = run_client(s, identity, "--exec", S.pattern_command(n))
        assert r.returncode == 0, r.stderr
        assert S.sha256_hex(r.stdout) == S.pattern_sha256(n)
        log = s.log_text()
        assert "cipher: %s" % cipher in log
        assert log.count("SSH2_MSG_NEWKEYS received") > 5
    finally:
        s.stop()


def test_client_1gib_download_from_sshd(sshd, identity):
    argv = S.client_argv(sshd.port, sshd.host_pub, identity=identity, user=S.me())
    cmd = " ".join("'%s'" % a for a in argv) + " --exec '%s' | sha256sum" % S.pattern_command(GIB)
    r = S.run(["sh", "-c", cmd], timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0].decode() == S.pattern_sha256(GIB)
