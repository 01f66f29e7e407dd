"""The activity log's stored records, checked from outside: every line's signature verifies with the openssl
command-line tool over a signed text rebuilt here from the JSON line, and a writer killed at random points
never leaves a bad record, a gap or a repeated number."""

import base64
import json
import os
import random
import signal
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import velkit

# The members a signature covers, in order ("sig" itself is not covered).
SIGNED_KEYS = [
    "queue", "n", "at", "type", "device", "visit", "source", "session", "app", "access", "folder", "grant",
    "source_grant", "policy", "reason", "last", "stage", "message", "kind", "terminal", "command", "script",
    "cut", "exit", "signal", "error", "rule", "host", "port", "version",
]
ALWAYS = ["queue", "n", "at", "type", "device"]


def signed_text(rec):
    out = "vel-log-v1\n"
    for k in SIGNED_KEYS:
        if k not in rec:
            continue
        v = rec[k]
        if k != "exit" and v in ("", 0):
            continue
        t = str(v)
        out += "%s:%d:%s\n" % (k, len(t.encode()), t)
    return out.encode()


class Device:
    """A device key: a random seed file and its public key as PEM, both made with openssl."""

    def __init__(self, root):
        self.seed = os.urandom(32)
        self.seed_path = os.path.join(root, "seed")
        with open(self.seed_path, "wb") as f:
            f.write(self.seed)
        der = os.path.join(root, "key.der")
        with open(der, "wb") as f:
            f.write(bytes.fromhex("302e020100300506032b657004220420") + self.seed)
        self.pub = os.path.join(root, "pub.pem")
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", der, "-pubout", "-out", self.pub], check=True)
        os.unlink(der)
        self.root = root

    def verify(self, line, tag):
        """True when openssl verifies the stored line's "sig" over the rebuilt signed text."""
        rec = json.loads(line)
        sig = rec["sig"]
        assert len(sig) == 86 and "=" not in sig
        raw = base64.urlsafe_b64decode(sig + "==")
        text_path = os.path.join(self.root, "signed-%s.txt" % tag)
        sig_path = os.path.join(self.root, "sig-%s.bin" % tag)
        with open(text_path, "wb") as f:
            f.write(signed_text(rec))
        with open(sig_path, "wb") as f:
            f.write(raw)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", self.pub, "-rawin",
                            "-in", text_path, "-sigfile", sig_path], capture_output=True)
        return r.returncode == 0 and b"Signature Verified Successfully" in r.stdout

    def verify_all(self, lines):
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda il: self.verify(il[1], il[0]), enumerate(lines)))
        return [l for l, ok in zip(lines, results) if not ok]


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="vel-actlog-")
    os.chmod(d, 0o700)
    yield d
    subprocess.run(["rm", "-rf", d])


def writer(log_dir, dev, count, script_bytes=None):
    args = [velkit.binary("actlog-writer"), "--dir", log_dir, "--key", dev.seed_path, "--device", "dev_test",
            "--count", str(count)]
    if script_bytes is not None:
        args += ["--script-bytes", str(script_bytes)]
    return args


def numbered(log_dir):
    if not os.path.isdir(log_dir):
        return []
    return sorted(int(n) for n in os.listdir(log_dir) if n.isdigit())


def read_log(log_dir, allow_tail):
    """The complete lines of every numbered file in order, and their records; checks the layout on the way."""
    files = numbered(log_dir)
    lines, recs = [], []
    for i, n in enumerate(files):
        with open(os.path.join(log_dir, str(n)), "rb") as f:
            data = f.read()
        *complete, tail = data.split(b"\n")
        if tail:
            # only the current file can end in a line cut short by the crash, and only before reopening
            assert allow_tail and i == len(files) - 1, "partial line in file %d" % n
        file_recs = [json.loads(l) for l in complete]
        if file_recs:
            assert file_recs[0]["n"] == n, "file %d starts with record %d" % (n, file_recs[0]["n"])
        lines += [l.decode() for l in complete]
        recs += file_recs
    ns = [r["n"] for r in recs]
    if lines:
        assert ns == list(range(files[0], files[0] + len(ns))), "numbers not contiguous"
        assert len({r["queue"] for r in recs}) == 1
    return files, lines, recs


def test_stored_lines_verify_with_openssl(tmp):
    dev = Device(tmp)
    log_dir = os.path.join(tmp, "log")
    r = subprocess.run(writer(log_dir, dev, 6, script_bytes=60000), capture_output=True, check=True)
    assert r.stdout.decode().split() == [str(n) for n in range(2, 8)]
    r = subprocess.run(writer(log_dir, dev, 8), capture_output=True, check=True)
    assert r.stdout.decode().split() == [str(n) for n in range(9, 17)]
    files, lines, recs = read_log(log_dir, allow_tail=False)
    assert files == [1]
    assert [r["type"] for r in recs] == ["boot"] + ["session"] * 6 + ["boot"] + ["session"] * 8
    # the oversize scripts were halved, and the markup and non-ASCII text are stored as they are
    for line, rec in zip(lines[1:7], recs[1:7]):
        assert rec["cut"] == 1 and len(line) + 1 < 49153 and len(rec["script"].encode()) <= 30000
    assert any("<" in l and "&" in l and ">" in l for l in lines[9:])
    assert any("Проекты" in l for l in lines)
    assert all("\\u003c" not in l and "\\u0026" not in l for l in lines)
    assert recs[1]["exit"] == 0 and "exit" not in recs[2]  # record i has "exit" 0 when i % 3 == 0
    assert dev.verify_all(lines) == []
    # the check can fail: a changed member, or another key, does not verify
    forged = dict(recs[3])
    forged["command"] += " "
    assert not dev.verify(json.dumps(forged, ensure_ascii=False), "forged")
    other = Device(tempfile.mkdtemp(dir=tmp))
    assert not other.verify(lines[0], "other")


def test_writer_killed_at_random_points(tmp):
    seed = int(os.environ.get("VEL_TEST_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    print("seed", seed)
    dev = Device(tmp)
    log_dir = os.path.join(tmp, "log")
    printed = []  # every number any writer reported as written, in order
    runs_with_records = 0
    for it in range(60):
        script = rng.choice([None, None, 3000, 60000])
        p = subprocess.Popen(writer(log_dir, dev, 1000000, script_bytes=script), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        # let it write a random number of records, then kill it at a random moment
        want = rng.randrange(0, 12)
        got = []
        while len(got) < want:
            line = p.stdout.readline()
            if not line:
                break
            got.append(int(line))
        time.sleep(rng.random() * 0.004)
        p.send_signal(signal.SIGKILL)
        rest, err = p.communicate()
        assert p.returncode == -signal.SIGKILL, err
        got += [int(x) for x in rest.split()]
        printed += got
        runs_with_records += bool(got)
        # a writer killed before its first opening finished may have left no numbered file yet
        _, _, recs = read_log(log_dir, allow_tail=True)
        stored = {r["n"]: r for r in recs}
        # a reported number is never given twice, and each is on disk as a session record
        assert printed == sorted(set(printed)), "iteration %d: repeated number" % it
        for n in got:
            assert stored[n]["type"] == "session", "iteration %d: record %d missing" % (it, n)
    # reopening cuts any half-written line; then every stored line verifies
    subprocess.run(writer(log_dir, dev, 0), check=True, capture_output=True)
    files, lines, recs = read_log(log_dir, allow_tail=False)
    assert len(files) > 1, "the test should cross a file roll-over"
    assert set(printed) <= {r["n"] for r in recs}
    # every run that wrote a record opened the log with a boot record first (a run killed early may not have)
    boots = sum(r["type"] == "boot" for r in recs)
    assert runs_with_records + 1 <= boots <= 61
    assert dev.verify_all(lines) == []


@pytest.mark.parametrize("manifest,version", [
    ('{"name":"vel","version":"2.4.1-beta <&>"}', "2.4.1-beta <&>"),
    ('{"version":7}', "unknown"),
    ("not json", "unknown"),
    (None, "unknown"),
])
def test_boot_record_carries_the_version_beside_the_executable(tmp, manifest, version):
    dev = Device(tmp)
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    exe = os.path.join(bindir, "actlog-writer")
    subprocess.run(["cp", velkit.binary("actlog-writer"), exe], check=True)
    if manifest is not None:
        with open(os.path.join(bindir, "manifest.json"), "w") as f:
            f.write(manifest)
    # through a symbolic link: the version is read beside the resolved executable
    link = os.path.join(tmp, "writer-link")
    os.symlink(exe, link)
    log_dir = os.path.join(tmp, "log")
    args = writer(log_dir, dev, 0)
    args[0] = link
    subprocess.run(args, check=True, capture_output=True)
    files, lines, recs = read_log(log_dir, allow_tail=False)
    boot = recs[0]
    assert boot["type"] == "boot" and boot["version"] == version
    assert dev.verify_all(lines) == []
