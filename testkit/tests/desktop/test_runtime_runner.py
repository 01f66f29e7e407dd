"""The sealed process runner and the private files and codes, driven through velmora-runtime."""

import hashlib
import json
import os
import stat
import subprocess
import threading
import time

import pytest

import velkit
from runtimekit import Tool, run

FD_PROBE = ("import os\nfds=[]\nfor fd in range(3, 1024):\n    try:\n        os.fstat(fd); fds.append(fd)\n"
            "    except OSError: pass\nprint(fds)")


@pytest.fixture
def tool(home):
    # A descriptor without close-on-exec in the tool itself must still not reach its children.
    r, w = os.pipe()
    os.set_inheritable(r, True)
    t = Tool(home, pass_fds=(r,))
    yield t
    t.kill()
    os.close(r)
    os.close(w)


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def exists(pid):
    return os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize("piped", [True, False])
def test_sealed_start(tool, home, piped):
    env = run(tool, ["/usr/bin/env"], piped=piped)["ok"]
    assert sorted(env["stdout"].decode().splitlines()) == sorted([
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home.path, "LANG=en_US.UTF-8",
        "PYTHONDONTWRITEBYTECODE=1", "XDG_DATA_HOME=" + velkit.places.data_home(home),
        "XDG_STATE_HOME=" + velkit.places.base(home, "XDG_STATE_HOME"),
        "XDG_CACHE_HOME=" + velkit.places.base(home, "XDG_CACHE_HOME")])
    assert run(tool, ["/bin/pwd"], piped=piped)["ok"]["stdout"] == b"/\n"
    fds = run(tool, ["/usr/bin/python3", "-I", "-c", FD_PROBE], piped=piped)["ok"]
    assert fds["stdout"] == b"[]\n", fds
    # Without input, standard input is the null device.
    probe = "import os,stat;st=os.fstat(0);print(stat.S_ISCHR(st.st_mode), st.st_rdev == os.stat('/dev/null').st_rdev)"
    assert run(tool, ["/usr/bin/python3", "-I", "-c", probe], piped=piped)["ok"]["stdout"] == b"True True\n"


def test_home_empty_when_the_application_has_none(home):
    t = Tool(home)
    t.popen.kill()
    # The tool started with an environment without HOME gives its children HOME set to the empty string.
    import subprocess
    p = subprocess.Popen(home.user.wrap([velkit.binary("velmora-runtime")]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "SECRET": "x"}, cwd="/")
    out, _ = p.communicate(json.dumps({"op": "run", "argv": ["/usr/bin/env"], "input_b64": None,
                                       "timeout_ms": 5000, "piped": True}).encode() + b"\n", timeout=30)
    import base64
    env = base64.b64decode(json.loads(out)["ok"]["stdout_b64"]).decode().splitlines()
    assert "HOME=" in env and not any(e.startswith(("SECRET=", "XDG_")) for e in env)


@pytest.mark.parametrize("xdg, want", [
    ({}, {}),
    ({"XDG_DATA_HOME": "/tmp/vx-data", "XDG_STATE_HOME": "state", "XDG_CACHE_HOME": ""},
     {"XDG_DATA_HOME": "/tmp/vx-data"}),
    ({"XDG_DATA_HOME": "/tmp/vx-data", "XDG_STATE_HOME": "/tmp/vx-state", "XDG_CACHE_HOME": "/tmp/vx-cache"},
     {"XDG_DATA_HOME": "/tmp/vx-data", "XDG_STATE_HOME": "/tmp/vx-state", "XDG_CACHE_HOME": "/tmp/vx-cache"}),
])
def test_children_get_the_resolved_xdg_places(home, xdg, want):
    # An absolute variable passes as it is; an unset, empty or relative one as its default under HOME.
    t = Tool(home, env=xdg)
    try:
        env = dict(e.split("=", 1) for e in run(t, ["/usr/bin/env"])["ok"]["stdout"].decode().splitlines())
    finally:
        t.kill()
    for var in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        assert env[var] == want.get(var, velkit.places.base(home, var)), var


@pytest.mark.parametrize("piped", [True, False])
def test_input_limits_and_forms(tool, piped):
    probe = "import os,stat,sys;st=os.fstat(0);print(stat.S_ISREG(st.st_mode), len(sys.stdin.buffer.read()))"
    argv = ["/usr/bin/python3", "-I", "-c", probe]
    assert run(tool, argv, input=b"x" * 40960, piped=piped)["ok"]["stdout"] == b"True 40960\n"
    assert run(tool, argv, input=b"", piped=piped)["ok"]["stdout"] == b"True 0\n"
    assert run(tool, argv, input=b"x" * 40961, piped=piped) == {"error": "management_input_limit", "started": False}


@pytest.mark.parametrize("piped", [True, False])
@pytest.mark.parametrize("stream,limit", [("stdout", 65536), ("stderr", 16384)])
def test_output_limits(tool, piped, stream, limit):
    redirect = "" if stream == "stdout" else " >&2"
    exact = run(tool, ["/bin/sh", "-c", f"head -c {limit} /dev/zero{redirect}"], piped=piped)["ok"]
    assert exact[stream] == b"\0" * limit and exact["code"] == 0
    over = run(tool, ["/bin/sh", "-c", f"head -c {limit + 1} /dev/zero{redirect}"], piped=piped)
    assert over == {"error": "output_limit", "started": True}


@pytest.mark.parametrize("piped,signaled", [(True, "status_exit"), (False, "outcome_unknown")])
def test_exit_codes_signals_and_missing_programs(tool, piped, signaled):
    three = run(tool, ["/bin/sh", "-c", "echo out; echo err >&2; exit 3"], piped=piped)["ok"]
    assert (three["code"], three["stdout"], three["stderr"]) == (3, b"out\n", b"err\n")
    assert run(tool, ["/bin/sh", "-c", "kill -TERM $$"], piped=piped) == {"error": signaled, "started": True}
    assert run(tool, ["/nonexistent/python3"], piped=piped) == {"error": "management_unavailable",
                                                                 "started": False}


def test_piped_timeout_kills_the_child(tool, home):
    pidfile = os.path.join(home.path, "pid")
    began = time.monotonic()
    r = run(tool, ["/bin/sh", "-c", f"echo $$ > {pidfile}; exec sleep 30"], timeout_ms=500, piped=True)
    elapsed = time.monotonic() - began
    assert r == {"error": "status_timeout", "started": True}
    assert elapsed < 0.5 + 2.0
    pid = int(open(pidfile).read())
    assert not exists(pid)  # killed and reaped


def test_detached_timeout_leaves_the_child_running_then_reaps_it(tool, home):
    pidfile = os.path.join(home.path, "pid")
    r = run(tool, ["/bin/sh", "-c", f"echo $$ > {pidfile}; exec sleep 2"], timeout_ms=300, piped=False)
    assert r == {"error": "outcome_unknown", "started": True}
    pid = int(open(pidfile).read())
    assert alive(pid)
    assert os.getpgid(pid) == pid  # a process group of its own
    # Once it ends it is reaped while the tool runs on: no zombie remains.
    assert velkit.poll(lambda: not exists(pid), 10)
    assert tool.popen.poll() is None


def test_private_files_and_codes(home):
    tool = Tool(home, umask=0o000)
    d = home.mkdir("files")
    try:
        # bounded_file: the limit itself is accepted, one byte more is refused; only regular files are read.
        home.write("files/16k", b"a" * 16384)
        home.write("files/16k1", b"a" * 16385)
        os.mkfifo(os.path.join(d, "fifo"))
        os.symlink(os.path.join(d, "16k"), os.path.join(d, "link"))
        cases = [("16k", {"ok": {"length": 16384, "sha256": hashlib.sha256(b"a" * 16384).hexdigest()}}),
                 ("link", {"ok": {"length": 16384, "sha256": hashlib.sha256(b"a" * 16384).hexdigest()}}),
                 ("16k1", {"error": "output_limit"}), ("missing", {"error": "attachment_unavailable"}),
                 ("fifo", {"error": "attachment_unavailable"}), (".", {"error": "attachment_unavailable"})]
        for name, want in cases:
            assert tool.call("bounded_file", path=os.path.join(d, name), limit=16384) == want, name

        # save_private: a private parent only; the record's members in the order given; 0600; no leftovers.
        shared = home.mkdir("files/shared", 0o755)
        home.write("files/shared/r.json", b"old", 0o644)
        assert tool.call("save_private", path=os.path.join(shared, "r.json"), record={"a": 1}) == {
            "error": "attachment_unavailable"}
        assert open(os.path.join(shared, "r.json"), "rb").read() == b"old"
        private = home.mkdir("files/private", 0o700)
        home.write("files/private/r.json", b"old", 0o644)
        target = os.path.join(private, "r.json")
        assert tool.call("save_private", path=target, record={"z": 1, "a": [1, "x"], "m": None}) == {"ok": None}
        assert open(target, "rb").read() == b'{"z":1,"a":[1,"x"],"m":null}'
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
        assert sorted(os.listdir(private)) == ["r.json"]
        os.symlink(private, os.path.join(d, "private-link"))
        assert tool.call("save_private", path=os.path.join(d, "private-link", "x.json"), record={}) == {
            "error": "attachment_unavailable"}
        deep = os.path.join(d, "new", "deeper", "r.json")
        assert tool.call("save_private", path=deep, record={"k": "v"}) == {"ok": None}
        for p in (os.path.join(d, "new"), os.path.join(d, "new", "deeper")):
            assert stat.S_IMODE(os.stat(p).st_mode) == 0o700
        assert tool.call("save_private", path="relative.json", record={}) == {"error": "attachment_unavailable"}

        # executable_hash: absolute, regular, executable, not writable by group or others, at most 128 MiB.
        for name, mode in [("x755", 0o755), ("x775", 0o775), ("x757", 0o757), ("x644", 0o644)]:
            home.write("files/" + name, b"#!/bin/sh\n", mode)
        os.symlink(os.path.join(d, "x755"), os.path.join(d, "xlink"))
        big = os.path.join(d, "big")
        with open(big, "wb") as f:
            f.truncate(134217728)
        os.chmod(big, 0o755)
        digest = hashlib.sha256(b"#!/bin/sh\n").hexdigest()
        cases = [(os.path.join(d, "x755"), {"ok": digest}), (os.path.join(d, "xlink"), {"ok": digest}),
                 (os.path.join(d, "x775"), {"error": "invalid_cli"}),
                 (os.path.join(d, "x757"), {"error": "invalid_cli"}),
                 (os.path.join(d, "x644"), {"error": "invalid_cli"}), (d, {"error": "invalid_cli"}),
                 (os.path.join(d, "fifo"), {"error": "invalid_cli"}),
                 (os.path.relpath(os.path.join(d, "x755"), "/"), {"error": "invalid_cli"}),
                 (os.path.join(d, "missing"), {"error": "cli_unavailable"})]
        for path, want in cases:
            assert tool.call("executable_hash", path=path) == want, path
        h = hashlib.sha256()
        with open(big, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        assert tool.call("executable_hash", path=big) == {"ok": h.hexdigest()}
        with open(big, "ab") as f:
            f.write(b"\0")
        assert tool.call("executable_hash", path=big) == {"error": "output_limit"}
        os.unlink(big)

        # executable_hash against sha256sum, on contents that differ in every piece read: empty, one byte,
        # 64 MiB, the 128 MiB limit itself, and one byte past it.
        sized = os.path.join(d, "sized")
        seed = os.urandom(1 << 20)
        for size in (0, 1, 64 << 20, 128 << 20, (128 << 20) + 1):
            with open(sized, "wb") as f:
                left, n = size, 0
                while left:
                    piece = (n.to_bytes(4, "big") + seed)[:min(left, 1 << 20)]
                    f.write(piece)
                    left -= len(piece)
                    n += 1
            os.chmod(sized, 0o755)
            got = tool.call("executable_hash", path=sized)
            if size > 134217728:
                assert got == {"error": "output_limit"}, size
            else:
                want = subprocess.run(["sha256sum", sized], check=True, capture_output=True).stdout.split()[0]
                assert got == {"ok": want.decode()}, size
        os.unlink(sized)

        # safe_code
        for value, want in [("busy", "busy"), ("a" * 80, "a" * 80), ("x_1", "x_1"), ("", None), ("a" * 81, None),
                            ("Busy", None), ("a-b", None), (5, None), (None, None)]:
            assert tool.call("safe_code", value=value) == {"ok": want}, value
        assert tool.call("nonsense") == {"error": "unknown_op"}
    finally:
        tool.kill()


def test_executable_hash_of_a_file_that_grows_while_read(home):
    # Read to the end as the file stands while it is read: the answer is the digest of what the file held at
    # some moment during the call (never less than at its start), or output_limit once it grew past 128 MiB.
    tool = Tool(home)
    d = home.mkdir("grow")
    path = os.path.join(d, "x")
    piece = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(piece * 32)
    os.chmod(path, 0o755)
    start = os.path.getsize(path)
    done = threading.Event()

    def grow():
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            n = 0
            while not done.is_set() and os.fstat(fd).st_size < (200 << 20):
                n += 1
                os.write(fd, n.to_bytes(4, "big") + piece[4:])
        finally:
            os.close(fd)

    writer = threading.Thread(target=grow)
    try:
        writer.start()
        got = tool.call("executable_hash", path=path)
    finally:
        done.set()
        writer.join()
        tool.kill()
    end = os.path.getsize(path)
    if got == {"error": "output_limit"}:
        assert end > 134217728
        return
    assert "ok" in got, got
    # Appends of whole pages become visible a page at a time: the digest is one of a prefix at a 4 KiB step.
    h = hashlib.sha256()
    seen = set()
    with open(path, "rb") as f:
        h.update(f.read(start))
        if start <= 134217728:
            seen.add(h.hexdigest())
        at = start
        while at < min(end, 134217728):
            h.update(f.read(4096))
            at += 4096
            seen.add(h.hexdigest())
    assert got["ok"] in seen
