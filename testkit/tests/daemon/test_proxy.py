# ctest: HEAVY (two daemons at once)
"""`vel proxy` against a scripted control socket: the request it sends, how it reads the daemon's answer line,
the app line that follows "ok", the relay with its half-close, and the texts and exit statuses it ends with."""

import fcntl
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import velkit
from peerkit import app_chain

NO_SERVICE = b"vel: the Velmora Code service is not running on this computer\n"
NO_ANSWER = b"vel: the Velmora Code service did not answer\n"


class Scripted:
    """daemon.sock in a fresh directory, served by `script(conn, seen)` for its one connection. `seen` collects
    every byte the proxy sends, until the proxy closes its side."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="vp-", dir="/tmp")
        self.path = os.path.join(self.dir, "daemon.sock")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.seen = bytearray()
        self.error = None
        self.thread = threading.Thread(target=self._serve, args=(script,), daemon=True)
        self.thread.start()

    def _serve(self, script):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(20)
            with conn:
                script(conn, self.seen)
                try:
                    while True:
                        b = conn.recv(65536)
                        if not b:
                            break
                        self.seen += b
                except OSError:
                    pass
        except Exception as e:  # reported by finish()
            self.error = e

    def finish(self):
        self.thread.join(20)
        self.listener.close()
        if self.error:
            raise self.error
        return bytes(self.seen)

    def cleanup(self):
        self.listener.close()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)


def read_exactly(conn, seen, n):
    while len(seen) < n:
        b = conn.recv(n - len(seen))
        if not b:
            raise EOFError("the proxy closed after %r" % bytes(seen))
        seen += b
    return bytes(seen[:n])


def proxy_argv(state, host="Mac-B.VEL"):
    return [velkit.binary("vel"), "proxy", "-state", state, host]


def run_proxy(state, host="Mac-B.VEL", input=b"", chain=9):
    """Runs `vel proxy` under `chain` shells, so the app it names is "Terminal" whatever runs these tests."""
    argv = app_chain(proxy_argv(state, host), depth=chain)
    return subprocess.run(argv, input=input, capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin"})


def answers(text, close=True):
    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(text)
        if close:
            conn.shutdown(socket.SHUT_WR)
    return script


ANSWERS = [
    (b"error Mac-B.VEL is not a machine this computer can use\n",
     b"vel: Mac-B.VEL is not a machine this computer can use\n"),
    (b"error  \t spaced out \t \r\n", b"vel: spaced out\n"),
    (b"error \xc2\xa0no-break spaces\xc2\xa0\n", b"vel: no-break spaces\n"),
    (b"error \n", b"vel: \n"),
    (b"error    \t\n", b"vel: \n"),
    (b"error cut off before its newline", b"vel: cut off before its newline\n"),
    (b"error\n", NO_ANSWER),
    (b"OK\n", NO_ANSWER),
    (b"Ok\n", NO_ANSWER),
    (b"ok", NO_ANSWER),
    (b"ok\r\n", NO_ANSWER),
    (b"okay\n", NO_ANSWER),
    (b" ok\n", NO_ANSWER),
    (b"", NO_ANSWER),
    (b"x" * 5000 + b"\n", NO_ANSWER),
]


@pytest.mark.parametrize("answer,stderr", ANSWERS, ids=[repr(a[:40]) for a, _ in ANSWERS])
def test_an_answer_other_than_ok_ends_the_proxy_with_255(answer, stderr):
    s = Scripted(answers(answer))
    try:
        r = run_proxy(s.dir)
        assert (r.returncode, r.stderr, r.stdout) == (255, stderr, b"")
        # The request carried the host exactly as given, and no app line followed a refusal.
        assert s.finish() == b"dial Mac-B.VEL\n"
    finally:
        s.cleanup()


def test_without_a_listening_daemon_the_service_is_not_running(tmp_path):
    state = str(tmp_path)
    r = run_proxy(state)
    assert (r.returncode, r.stderr, r.stdout) == (255, NO_SERVICE, b"")
    stale = socket.socket(socket.AF_UNIX)  # a socket file left by a daemon that is gone
    stale.bind(os.path.join(state, "daemon.sock"))
    stale.close()
    r = run_proxy(state)
    assert (r.returncode, r.stderr) == (255, NO_SERVICE)
    os.unlink(os.path.join(state, "daemon.sock"))
    open(os.path.join(state, "daemon.sock"), "w").close()
    r = run_proxy(state)
    assert (r.returncode, r.stderr) == (255, NO_SERVICE)


def test_after_ok_the_app_line_then_a_relay_that_half_closes():
    payload = os.urandom(3 << 20)
    got = {}

    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        # Nothing may follow the request before the answer: no app line ahead of "ok".
        conn.settimeout(0.5)
        try:
            early = conn.recv(100)
        except socket.timeout:
            early = None
        got["early"] = early
        conn.settimeout(20)
        conn.sendall(b"ok\nSSH-2.0-peer\r\n")  # the peer's first bytes ride with the answer
        del seen[:]
        got["app"] = read_exactly(conn, seen, len(b"VEL-APP Terminal\r\n"))
        del seen[:]
        while True:  # the proxy's input, up to its half-close
            b = conn.recv(65536)
            if not b:
                break
            seen += b
        got["input"] = bytes(seen)
        del seen[:]
        conn.sendall(b"answered after the end of input")  # the socket is still open the other way

    s = Scripted(script)
    try:
        r = run_proxy(s.dir, input=payload)
        s.finish()
        assert got["early"] is None
        assert got["app"] == b"VEL-APP Terminal\r\n"
        assert got["input"] == payload
        assert (r.returncode, r.stderr) == (0, b"")
        assert r.stdout == b"SSH-2.0-peer\r\nanswered after the end of input"
    finally:
        s.cleanup()


def test_large_streams_both_ways_at_once_arrive_whole():
    """ssh gives its ProxyCommand pipes: both directions at once, each more than the pipes and socket hold. The
    daemon ends its side only after the proxy's input has ended (the end of the daemon's side ends the proxy)."""
    up, down = os.urandom(9 << 20), os.urandom(7 << 20)
    got = {}

    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(b"ok\n")
        del seen[:]
        read_exactly(conn, seen, len(b"VEL-APP Terminal\r\n"))
        del seen[:]

        t = threading.Thread(target=conn.sendall, args=(down,))
        t.start()
        while True:
            b = conn.recv(1 << 16)
            if not b:
                break
            seen += b
        t.join()
        conn.shutdown(socket.SHUT_WR)
        got["input"] = bytes(seen)

    s = Scripted(script)
    try:
        r = run_proxy(s.dir, input=up)
        s.finish()
        assert (r.returncode, r.stderr) == (0, b"")
        assert len(got["input"]) == len(up) and got["input"] == up
        assert len(r.stdout) == len(down)
        assert r.stdout == down
    finally:
        s.cleanup()


def test_the_app_line_names_the_app_that_started_the_ssh_client(tmp_path):
    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(b"ok\n")
        del seen[:]
        read_exactly(conn, seen, len(b"VEL-APP Codex\r\n"))
        conn.shutdown(socket.SHUT_WR)

    s = Scripted(script)
    try:
        # codex -> sh (the ssh client's place) -> vel proxy
        argv = app_chain(proxy_argv(s.dir), depth=1, top="codex", scratch=str(tmp_path))
        r = subprocess.run(argv, input=b"", capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        assert (r.returncode, r.stderr) == (0, b"")
        assert s.finish() == b"VEL-APP Codex\r\n"
    finally:
        s.cleanup()


def test_the_end_of_the_peers_stream_ends_the_proxy_while_its_input_stays_open():
    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(b"ok\n")
        del seen[:]
        read_exactly(conn, seen, len(b"VEL-APP Terminal\r\n"))
        conn.sendall(b"bye")
        conn.shutdown(socket.SHUT_WR)

    s = Scripted(script)
    p = subprocess.Popen(app_chain(proxy_argv(s.dir)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
    try:
        rc = p.wait(timeout=20)  # standard input is still open
        assert (rc, p.stdout.read(), p.stderr.read()) == (0, b"bye", b"")
    finally:
        p.stdin.close()
        p.kill()
        p.wait()
        s.cleanup()


def test_a_relay_error_from_the_socket_is_reported():
    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(b"ok\n")
        del seen[:]
        read_exactly(conn, seen, len(b"VEL-APP Terminal\r\n"))
        conn.sendall(b"partial")
        time.sleep(0.5)  # the proxy's input arrives and stays unread
        conn.close()  # closing over unread bytes resets the proxy's side

    s = Scripted(script)
    try:
        r = run_proxy(s.dir, input=b"unread input")
    finally:
        s.cleanup()
    assert (r.returncode, r.stdout, r.stderr) == (255, b"partial", b"vel: read: Connection reset by peer\n")


@pytest.mark.parametrize("out", ["pipe", "file"])
def test_the_pipe_to_the_caller_grows_and_other_outputs_stay_as_they_are(out, tmp_path):
    """A pipe on standard output is widened to 1 MiB (the system's limit applies) before the relay starts, so
    a download is not stopped every 64 KiB; a file there is written as before. The bytes arrive whole."""
    down = os.urandom(3 << 20)

    def script(conn, seen):
        read_exactly(conn, seen, len(b"dial Mac-B.VEL\n"))
        conn.sendall(b"ok\n")
        del seen[:]
        read_exactly(conn, seen, len(b"VEL-APP Terminal\r\n"))
        conn.sendall(down)
        conn.shutdown(socket.SHUT_WR)

    s = Scripted(script)
    try:
        if out == "pipe":
            r, w = os.pipe()
            before = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ)
            p = subprocess.Popen(app_chain(proxy_argv(s.dir)), stdin=subprocess.DEVNULL, stdout=w,
                                 stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
            os.close(w)
            got = bytearray()
            while len(got) < 1:
                got += os.read(r, 1)
            # The relay has started, so the pipe has its final size.
            size = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ)
            limit = int(open("/proc/sys/fs/pipe-max-size").read())
            while True:
                b = os.read(r, 1 << 16)
                if not b:
                    break
                got += b
            os.close(r)
            rc = p.wait(timeout=20)
            assert (rc, p.stderr.read()) == (0, b"")
            assert before == 65536
            assert size == (1 << 20 if limit >= 1 << 20 else before)
            assert bytes(got) == down
        else:
            path = tmp_path / "out"
            with open(path, "wb") as f:
                rc = subprocess.run(app_chain(proxy_argv(s.dir)), stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"}, timeout=60)
            assert (rc.returncode, rc.stderr) == (0, b"")
            assert path.read_bytes() == down
        s.finish()
    finally:
        s.cleanup()
