"""The update flow against a loopback HTTPS feed: check, download, ready record and notice, the archive
checks, the signature checks (with Debian's minisign as a second signer), and the install over a bundle."""

import base64
import gzip
import json
import os
import shutil
import stat
import subprocess
import tarfile
import threading
import zlib

import pytest

import velkit

from runtimekit import bundle_exe, chown_tree
from updatekit import (Release, Server, Signer, LoopbackCA, bundle_dir, companion, tar_gz, tool, update_config)


@pytest.fixture
def env(tmp_path):
    ca = LoopbackCA(str(tmp_path))
    server = Server(ca)
    yield ca, server, Signer(), tmp_path
    server.close()


def read_record(home):
    with open(companion(home, "updates.json"), "rb") as f:
        return f.read()


def test_forced_check_downloads_stores_and_announces_once(home, env):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    # The tool runs as a bundle's executable, so the ready notice reaches the (recording) notification centre.
    app = os.path.join(home.path, "Applications", "Velmora.app")
    t = tool(home, update_config(server, signer), ca, app=app)
    try:
        assert t.ok("policy") is None
        view = t.ok("check", forced=True, wait=True)
        assert view["state"] == "ready" and view["version"] == "0.4.0" and view["error"] is None
        archive = companion(home, "update/Velmora.app.tar.gz")
        assert stat.S_IMODE(os.stat(archive).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(os.path.dirname(archive)).st_mode) == 0o700
        with open(archive, "rb") as f:
            assert f.read() == rel.archive
        record = json.loads(read_record(home))
        import hashlib
        offer = rel.offer()
        expected = {"checked_at": record["checked_at"], "offer": offer, "intent": None,
                    "ready": {"version": "0.4.0", "sha256": hashlib.sha256(rel.archive).hexdigest()},
                    "notified": "0.4.0"}
        # Byte-exact: compact, keys in declaration order.
        assert read_record(home) == json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode()
        ready = [{"identifier": "update", "title": "Velmora 0.4.0 is ready", "body": "Restart Velmora to update."}]
        assert t.ok("delivered") == ready
        # The same offer again: nothing downloaded, no second notice.
        before = len(server.requests)
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        assert server.requests[before:] == ["/linux/preview/latest.json"]
        assert t.ok("delivered") == ready
    finally:
        t.close()
    # After a restart the notice is not posted again either.
    t2 = tool(home, update_config(server, signer), ca, app=app)
    try:
        assert t2.ok("view")["state"] == "ready"
        assert t2.ok("snapshot")["status"] == "available"
        assert t2.ok("check", forced=True, wait=True)["state"] == "ready"
        assert t2.ok("delivered") == []
    finally:
        t2.close()


def test_forced_check_during_a_download_starts_none(home, env):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    server.hold = threading.Event()
    t = tool(home, update_config(server, signer), ca)
    try:
        first = t.ok("check", forced=True, wait=False)
        assert first["state"] == "downloading"
        # The download holds the check's permit: a second forced check does nothing at all.
        second = t.ok("check", forced=True, wait=False)
        assert second["state"] == "downloading"
        server.hold.set()
        t.ok("update_settle")
        assert t.ok("view")["state"] == "ready"
        assert server.requests.count("/linux/preview/latest.json") == 1
        assert sum(1 for r in server.requests if r.endswith(".tar.gz")) == 1
    finally:
        t.close()


@pytest.mark.parametrize("case,code", [
    ("oversized_length", "update_download_unverified"),
    ("not_found", "update_download_failed"),
    ("bad_signature", "update_signature_invalid"),
])
def test_download_failures(home, env, case, code):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    path = "/linux/preview/releases/Velmora-0.4.0.app.tar.gz"
    if case == "oversized_length":
        server.routes[path] = (200, {"Content-Length": str(2147483649)}, b"")
    elif case == "not_found":
        del server.routes[path]
    else:
        other = Signer(key_id=signer.key_id)
        feed = rel.feed()
        feed["platforms"]["linux-x86_64"]["signature"] = other.sign(rel.archive, "0.4.0")
        server.routes["/linux/preview/latest.json"] = (200, {}, json.dumps(feed).encode())
    t = tool(home, update_config(server, signer), ca)
    try:
        view = t.ok("check", forced=True, wait=True)
        assert view["state"] == "error" and view["error"] == code
        assert not os.path.exists(companion(home, "update/Velmora.app.tar.gz"))
        assert "ready" not in json.loads(read_record(home))
    finally:
        t.close()


def test_an_update_folder_that_is_a_link_is_refused_and_what_it_points_to_is_left_alone(home, env):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    # The update folder is a link to another folder of the user (0755) holding a file named like the archive.
    home.mkdir(os.path.relpath(companion(home, ""), home.path))
    other = home.mkdir("elsewhere", 0o755)
    kept = home.write("elsewhere/Velmora.app.tar.gz", b"not the update", 0o644)
    os.symlink(other, companion(home, "update"))
    t = tool(home, update_config(server, signer), ca)
    try:
        view = t.ok("check", forced=True, wait=True)
        assert view["state"] == "error" and view["error"] == "update_unavailable"
        assert os.path.islink(companion(home, "update"))
        assert stat.S_IMODE(os.stat(other).st_mode) == 0o755
        with open(kept, "rb") as f:
            assert f.read() == b"not the update"
        assert os.listdir(other) == ["Velmora.app.tar.gz"]
        assert "ready" not in json.loads(read_record(home))
        # A later check whose offer differs deletes the stored archive: not through the link either.
        second = os.path.join(str(work), "second")
        os.mkdir(second)
        Release(second, server, signer, notes="Fewer bugs.").publish()
        assert t.ok("check", forced=True, wait=True)["error"] == "update_unavailable"
        with open(kept, "rb") as f:
            assert f.read() == b"not the update"
        assert stat.S_IMODE(os.stat(other).st_mode) == 0o755
    finally:
        t.close()


def test_feed_body_over_one_mib_fails_the_check(home, env):
    ca, server, signer, work = env
    server.routes["/linux/preview/latest.json"] = (200, {}, b" " * (1 << 20) + b"{}")
    t = tool(home, update_config(server, signer), ca)
    try:
        assert t.ok("check", forced=True, wait=True)["error"] == "update_check_failed"
    finally:
        t.close()


@pytest.mark.parametrize("hops,target,ok", [
    (4, "same", True),
    (5, "same", False),
    (1, "plain", False),
    (1, "foreign", False),
])
def test_feed_redirects(home, env, hops, target, ok):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    feed = server.routes["/linux/preview/latest.json"]
    chain = ["/linux/preview/latest.json"] + ["/hop%d" % i for i in range(1, hops)] + ["/feed"]
    for here, nxt in zip(chain, chain[1:]):
        location = nxt
        if target == "plain":
            location = "http://127.0.0.1:%d%s" % (server.port, nxt)
        elif target == "foreign":
            location = "https://localhost:%d%s" % (server.port, nxt)
        server.routes[here] = (302, {"Location": location}, b"")
    server.routes["/feed"] = feed
    t = tool(home, update_config(server, signer), ca)
    try:
        view = t.ok("check", forced=True, wait=True)
        if ok:
            assert view["state"] == "ready", view
        else:
            assert view["error"] == "update_check_failed", view
    finally:
        t.close()


# ---- archive table ----

def _fifo(ti):
    return ti


ARCHIVES = {
    "dot_slash": dict(prefix="./"),
    "slash": dict(prefix="/"),
    "setuid": dict(edit=lambda ti: (setattr(ti, "mode", 0o4755) or ti) if ti.name.endswith("MacOS/Velmora") else ti),
    "no_exec": dict(edit=lambda ti: (setattr(ti, "mode", 0o644) or ti) if ti.name.endswith("MacOS/Velmora") else ti),
}


def _add(kind):
    def extra(tar):
        ti = tarfile.TarInfo("Velmora.app/Contents/x")
        if kind == "hardlink":
            ti.type, ti.linkname = tarfile.LNKTYPE, "Velmora.app/Contents/Info.plist"
        elif kind == "fifo":
            ti.type = tarfile.FIFOTYPE
        elif kind == "abs_link":
            ti.type, ti.linkname = tarfile.SYMTYPE, "/etc/passwd"
        elif kind == "escaping_link":
            ti.type, ti.linkname = tarfile.SYMTYPE, "../../Other.app"
        elif kind == "second_bundle":
            ti = tarfile.TarInfo("Other.app/x")
        elif kind == "below_link":
            ti.type, ti.linkname = tarfile.SYMTYPE, "Resources"
            tar.addfile(ti)
            ti = tarfile.TarInfo("Velmora.app/Contents/x/y")
        tar.addfile(ti, io.BytesIO(b"") if ti.isreg() else None)
    return extra


import io  # noqa: E402


@pytest.mark.parametrize("case", ["ok", "dot_slash", "slash", "setuid", "no_exec", "hardlink", "fifo", "abs_link",
                                  "escaping_link", "second_bundle", "below_link", "nested_link_ok",
                                  "foreign_executable", "v_version", "null_commit", "binary_plist",
                                  "changed_sealed"])
def test_archive_table(home, env, case):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    offer = rel.offer()
    expect = None
    if case in ARCHIVES:
        data = tar_gz(rel.bundle, **ARCHIVES[case])
    elif case in ("hardlink", "fifo", "abs_link", "escaping_link", "second_bundle", "below_link"):
        data = tar_gz(rel.bundle, extra=_add(case))
    elif case == "nested_link_ok":
        def extra(tar):
            ti = tarfile.TarInfo("Velmora.app/Contents/Frameworks/A/Versions/Current")
            ti.type, ti.linkname = tarfile.SYMTYPE, "../../../Resources"
            tar.addfile(ti)
        data = tar_gz(rel.bundle, extra=extra)
    elif case == "foreign_executable":
        exe = bundle_exe(rel.bundle)
        os.chmod(exe, 0o755)
        with open(exe, "r+b") as f:
            f.seek(18)
            f.write(bytes([183, 0]))  # aarch64
        data = tar_gz(rel.bundle)
    elif case == "v_version":
        b = bundle_dir(str(work), "v0.4.0", offer=rel.offer_fields())
        data = tar_gz(b)
    elif case == "null_commit":
        import updatekit
        manifest = json.dumps({"format": 1, "core": {"version": "1.4.0", "commit": None}}).encode()
        over = updatekit.pair(manifest, updatekit.CONNECTOR_MANIFEST)
        offer["pair"] = over
        fields = dict(rel.offer_fields(), pair=over)
        b = bundle_dir(str(work), "0.4.0", offer=fields, core_manifest=manifest)
        data = tar_gz(b)
    elif case == "binary_plist":
        import plistlib
        p = os.path.join(rel.bundle, "Contents", "Info.plist")
        with open(p, "rb") as f:
            value = plistlib.load(f)
        with open(p, "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
        data = tar_gz(rel.bundle)
        expect = None
    elif case == "changed_sealed":
        offer["notes"] = "Other notes."
        data = rel.archive
    else:
        data = rel.archive
    if case not in ("ok", "nested_link_ok", "binary_plist"):
        expect = "update_payload_mismatch"
    path = os.path.join(home.path, "a.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    home.user.chown(path)
    t = tool(home, update_config(server, signer), ca)
    try:
        assert t.ok("verify_download", path=path, offer=offer) == expect
    finally:
        t.close()


@pytest.mark.parametrize("count,expect", [(100000, None), (100001, "update_payload_mismatch")])
def test_archive_entry_limit(home, env, count, expect):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)

    def extra(tar):
        have = len(tar.getmembers())
        for i in range(count - have):
            ti = tarfile.TarInfo("Velmora.app/Contents/d/%d" % i)
            ti.type = tarfile.DIRTYPE
            tar.addfile(ti)
    data = tar_gz(rel.bundle, extra=extra)
    path = os.path.join(home.path, "a.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    home.user.chown(path)
    t = tool(home, update_config(server, signer), ca)
    try:
        assert t.ok("verify_download", path=path, offer=rel.offer()) == expect
    finally:
        t.close()


def _gzip_layers(archive):
    """The release's gzip stream as written, and changed in the ways a gzip reader must notice."""
    tar = gzip.decompress(archive)
    crc = bytearray(archive)
    crc[-8] ^= 0x01  # the member's CRC-32
    size = bytearray(archive)
    size[-4] ^= 0x01  # the member's length modulo 2^32
    half = len(tar) // 2
    return [
        ("as_written", archive, None),
        # Concatenated members are one stream, as gzip(1) reads them.
        ("two_members", gzip.compress(tar[:half]) + gzip.compress(tar[half:]), None),
        ("crc_changed", bytes(crc), "update_payload_mismatch"),
        ("length_changed", bytes(size), "update_payload_mismatch"),
        ("cut_in_the_trailer", archive[:-3], "update_payload_mismatch"),
        ("trailing_bytes", archive + b"\x00junk", "update_payload_mismatch"),
        ("bare_tar", tar, "update_payload_mismatch"),
        ("gzip_twice", gzip.compress(archive), "update_payload_mismatch"),
        ("zlib_stream", zlib.compress(tar), "update_payload_mismatch"),
        ("empty", b"", "update_payload_mismatch"),
    ]


def test_archive_gzip_layer_table(home, env):
    # The archive is read from its file in pieces; every member's checksum and length are checked to the end.
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    t = tool(home, update_config(server, signer), ca)
    try:
        for name, data, expect in _gzip_layers(rel.archive):
            path = os.path.join(home.path, name + ".tar.gz")
            with open(path, "wb") as f:
                f.write(data)
            home.user.chown(path)
            assert t.ok("verify_download", path=path, offer=rel.offer()) == expect, name
    finally:
        t.close()


# ---- signature table ----

def _minisign_signature(work, data, version):
    """A signature made by Debian's minisign, and its public key, both in the feed's base64 form."""
    d = os.path.join(str(work), "ms")
    os.makedirs(d, exist_ok=True)
    sk, pk, f = os.path.join(d, "k.key"), os.path.join(d, "k.pub"), os.path.join(d, "data")
    subprocess.run(["minisign", "-G", "-W", "-f", "-s", sk, "-p", pk], check=True, capture_output=True)
    with open(f, "wb") as out:
        out.write(data)
    subprocess.run(["minisign", "-S", "-s", sk, "-m", f, "-t", "timestamp:1700000000\tversion:" + version],
                   check=True, capture_output=True)
    with open(f + ".minisig", "rb") as s, open(pk, "rb") as p:
        return base64.b64encode(s.read()).decode(), base64.b64encode(p.read()).decode()


@pytest.mark.parametrize("case,expect", [
    ("good", None), ("minisign", None), ("legacy", "update_signature_invalid"),
    ("two_versions", "update_signature_invalid"), ("other_version", "update_signature_invalid"),
    ("space_after_colon", "update_signature_invalid"), ("tampered_comment", "update_signature_invalid"),
    ("other_key_id", "update_signature_invalid"), ("changed_data", "update_signature_invalid"),
])
def test_signature_table(home, env, case, expect):
    ca, server, signer, work = env
    data = os.urandom(4096)
    pubkey_signer = signer
    if case == "good":
        sig = signer.sign(data, "0.4.0")
    elif case == "minisign":
        sig, pub = _minisign_signature(work, data, "0.4.0")
        pubkey_signer = None
    elif case == "legacy":
        sig = signer.sign(data, "0.4.0", legacy=True)
    elif case == "two_versions":
        sig = signer.sign(data, "0.4.0", trusted="version:0.4.0\tversion:0.4.0")
    elif case == "other_version":
        sig = signer.sign(data, "1.3.0")
    elif case == "space_after_colon":
        sig = signer.sign(data, "0.4.0", trusted="timestamp:1\tversion: 0.4.0")
    elif case == "tampered_comment":
        text = base64.b64decode(signer.sign(data, "0.4.0")).decode()
        text = text.replace("timestamp:1700000000", "timestamp:1700000001")
        sig = base64.b64encode(text.encode()).decode()
    elif case == "other_key_id":
        sig = signer.sign(data, "0.4.0", key_id=b"\x01" * 8)
    else:
        sig = signer.sign(data + b"x", "0.4.0")
    config = update_config(server, signer)
    if pubkey_signer is None:
        config["updater"]["pubkey"] = pub
    path = os.path.join(home.path, "data")
    with open(path, "wb") as f:
        f.write(data)
    home.user.chown(path)
    t = tool(home, config, ca)
    try:
        assert t.ok("verify_signature", path=path, signature=sig, version="0.4.0") == expect
    finally:
        t.close()


# ---- install ----

def test_install_swaps_the_bundle_and_a_changed_archive_is_refused(home, env):
    ca, server, signer, work = env
    rel = Release(str(work), server, signer)
    rel.publish()
    apps = os.path.join(home.path, "Applications")
    os.makedirs(apps, exist_ok=True)
    installed = bundle_dir(os.path.join(str(work)), "0.3.2")
    target = os.path.join(apps, "Velmora.app")
    shutil.copytree(installed, target, symlinks=True)
    os.chmod(apps, 0o755)
    chown_tree(home.user, apps)
    t = tool(home, update_config(server, signer), ca, app=target)
    try:
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        # One byte changed after the download: refused before any signature work, and discarded.
        archive = companion(home, "update/Velmora.app.tar.gz")
        with open(archive, "r+b") as f:
            f.seek(100)
            b = f.read(1)
            f.seek(100)
            f.write(bytes([b[0] ^ 1]))
        assert t.call("install_bundle") == {"error": "update_archive_changed"}
        assert not os.path.exists(archive)
        assert t.ok("view")["state"] == "current"
        # A fresh download installs.
        server.routes["/linux/preview/latest.json"] = (200, {}, json.dumps(rel.feed()).encode())
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        answer = t.ok("install_bundle")
        assert answer == {"restart": target + "/Contents/MacOS/Velmora"}
        assert not os.path.exists(archive)
        import plistlib
        with open(os.path.join(target, "Contents", "Info.plist"), "rb") as f:
            assert plistlib.load(f)["CFBundleShortVersionString"] == "0.4.0"
        assert os.stat(answer["restart"]).st_mode & 0o111
        assert sorted(os.listdir(apps)) == ["Velmora.app"]
    finally:
        t.close()


# ---- updates.json as read at start ----

def _record_file(home, case):
    path = companion(home, "updates.json")
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    for d in (os.path.dirname(os.path.dirname(folder)), os.path.dirname(folder), folder):
        os.chmod(d, 0o700)
        home.user.chown(d)
    body = b'{"checked_at":1700000000000}'
    size = {"limit": 65536, "over_limit": 65537}.get(case)
    if size:
        body += b" " * (size - len(body))
    if case == "unknown_key":
        body = b'{"checked_at":1700000000000,"later":1}'
    if case == "repeated_key":
        body = b'{"checked_at":1,"checked_at":2}'
    target = path if case != "link" else os.path.join(folder, "elsewhere.json")
    with open(target, "wb") as f:
        f.write(body)
    os.chmod(target, 0o644 if case == "mode_0644" else 0o600)
    if case != "other_owner":
        home.user.chown(target)
    if case == "link":
        os.symlink(target, path)
        os.lchown(path, home.user.uid, home.user.gid)
    return target


@pytest.mark.parametrize("case,usable", [
    ("plain", True),
    ("limit", True),
    ("over_limit", False),
    ("mode_0644", False),
    ("link", False),
    ("unknown_key", False),
    ("repeated_key", False),
    ("other_owner", False),
])
def test_update_record_file_table(home, env, case, usable):
    ca, server, signer, work = env
    stored = _record_file(home, case)
    with open(stored, "rb") as f:
        before = f.read()
    t = tool(home, update_config(server, signer), ca)
    try:
        view = t.ok("view")
        if usable:
            assert view == {"state": "current", "version": None, "progress": None,
                            "checked_at_ms": 1700000000000, "error": None}
            assert t.ok("require_idle") is None
        else:
            # An unreadable record is never replaced on a guess: the person sees that the update needs them.
            assert view["state"] == "attention"
            assert t.ok("require_idle") == "original_update_required"
            assert t.ok("check", forced=True, wait=True)["state"] == "attention"
            assert server.requests == []
    finally:
        t.close()
    if not usable:
        with open(stored, "rb") as f:
            assert f.read() == before


def test_build_names_this_checkout_s_commit(home, env):
    ca, server, signer, work = env
    t = tool(home, update_config(server, signer), ca, version="0.3.9")
    try:
        build = t.ok("build")
    finally:
        t.close()
    assert build["version"] == "0.3.9" and build["target"] == "linux-x86_64"
    assert build["identifier"] == "co.velmora.desktop.preview"
    # Configured from this checkout: its HEAD when the build was configured, else the fixed forty zeros.
    head = subprocess.run(["git", "-C", velkit.source_dir(), "log", "--format=%H", "-n", "200"],
                          capture_output=True, text=True)
    assert len(build["commit"]) == 40 and all(c in "0123456789abcdef" for c in build["commit"])
    if head.returncode == 0:
        assert build["commit"] in head.stdout.split()
    else:
        assert build["commit"] == "0" * 40
