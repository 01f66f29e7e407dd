"""Connector payload verification on real trees: the manifest's contract, the tree matching it file by file
and link by link, the stamp cache, and the four ways to reach a payload (an application's, the in-app one,
the selected one, an update target's)."""

import hashlib
import json
import os
import shutil

import pytest

from runtimekit import (Tool, chown_tree, companion, make_bundle, make_connector_app, make_connector_bundle,
                        make_connector_payload, versions_dir)

BIG = 4 * 1024 * 1024


def rewrite(root, change):
    """Applies change(manifest dict) and writes the manifest back; returns its new SHA-256."""
    p = os.path.join(root, "manifest.json")
    with open(p) as f:
        m = json.load(f)
    change(m)
    data = json.dumps(m).encode()
    with open(p, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def read_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


@pytest.fixture
def root(home):
    r = os.path.join(home.path, "payload")
    make_connector_payload(r, extra={"lib/big.bin": b"x" * BIG, "lib/a.py": b"print(1)\n"},
                           links={"lib/link.py": "a.py"})
    os.makedirs(os.path.join(r, "empty", "deeper"))
    return r


def verify(tool, root, expected=None):
    return tool.call("verify_payload", path=root, expected=expected)


def test_verifies_then_serves_from_cache_until_a_file_changes(home, tool, root):
    chown_tree(home.user, root)
    with open(os.path.join(root, "manifest.json"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    pid = tool.popen.pid
    before = read_bytes(pid)
    assert verify(tool, root, digest) == {"ok": {"root": root, "manifest": digest}}
    first = read_bytes(pid) - before
    assert first >= BIG
    before = read_bytes(pid)
    assert verify(tool, root) == {"ok": {"root": root, "manifest": digest}}
    assert read_bytes(pid) - before < BIG // 8
    # A cached proof still answers a wrong expectation with "changed".
    assert verify(tool, root, "0" * 64) == {"error": "connector_changed"}
    # Touching one file moves its change time: everything is hashed again.
    os.utime(os.path.join(root, "lib", "a.py"))
    before = read_bytes(pid)
    assert verify(tool, root) == {"ok": {"root": root, "manifest": digest}}
    assert read_bytes(pid) - before >= BIG
    # A root reached through a linked parent verifies under its canonical path.
    os.symlink(home.path, os.path.join(home.path, "via"))
    assert verify(tool, os.path.join(home.path, "via", "payload"))["ok"]["root"] == root
    # The root itself given as a link is refused.
    os.symlink(root, os.path.join(home.path, "rootlink"))
    assert verify(tool, os.path.join(home.path, "rootlink")) == {"error": "connector_invalid"}


def _extra_file(r):
    with open(os.path.join(r, "lib", "extra.py"), "w") as f:
        f.write("x")


def _fifo(r):
    os.mkfifo(os.path.join(r, "lib", "pipe"))


def _link(target):
    def make(r):
        os.unlink(os.path.join(r, "lib", "link.py"))
        os.symlink(target, os.path.join(r, "lib", "link.py"))
    return make


def _manifest(change):
    return lambda r: rewrite(r, change)


def _pad(m):
    m["pad"] = ""
    size = len(json.dumps(m).encode())
    m["pad"] = "p" * (4194305 - size)


def _python_folder(r):
    # A listed link that resolves to a folder inside the root.
    py = os.path.join(r, "python", "bin", "python3")
    os.unlink(py)
    os.symlink(".", py)
    rewrite(r, lambda m: (m["files"].pop("python/bin/python3"), m["links"].__setitem__("python/bin/python3", ".")))


def _python_link(r):
    py = os.path.join(r, "python", "bin", "python3")
    os.rename(py, os.path.join(r, "python", "bin", "python3.11"))
    os.symlink("python3.11", py)
    rewrite(r, lambda m: (m["files"].__setitem__("python/bin/python3.11", m["files"].pop("python/bin/python3")),
                          m["links"].__setitem__("python/bin/python3", "python3.11")))


def _listed(n):
    def change(m):
        for i in range(n - len(m["files"]) - len(m["links"])):
            m["files"]["nothing/%d" % i] = "0" * 64
    return change


@pytest.mark.parametrize("damage,code", [
    (_extra_file, "connector_changed"),
    (lambda r: os.unlink(os.path.join(r, "lib", "a.py")), "connector_changed"),
    (lambda r: open(os.path.join(r, "lib", "a.py"), "a").write("#"), "connector_changed"),
    (_manifest(lambda m: m["files"].__setitem__("manifest.json", "0" * 64)), "connector_changed"),
    (_manifest(lambda m: m["files"].__setitem__("empty", "0" * 64)), "connector_changed"),
    (_manifest(lambda m: m["links"].__setitem__("lib/link.py", "a.py/")), "connector_changed"),
    (_link("a.py/"), "connector_changed"),
    (_link("/tmp"), "connector_invalid"),
    (_link("../../.."), "connector_invalid"),
    (_link("missing.py"), "connector_changed"),
    (_fifo, "connector_changed"),
    (_manifest(_pad), "output_limit"),
    (_manifest(lambda m: m.__setitem__("format", 1.0)), "connector_contract_unavailable"),
    (_manifest(lambda m: m.__setitem__("companion_protocol", "1")), "connector_contract_unavailable"),
    (_manifest(lambda m: m.__setitem__("product", "velmora-core")), "connector_contract_unavailable"),
    (_manifest(lambda m: m.__setitem__("platform", "linux")), "connector_incompatible_payload"),
    (_manifest(lambda m: m.__setitem__("architecture", "x86_64")), "connector_incompatible_payload"),
    (_manifest(lambda m: m.pop("links")), "connector_invalid"),
    (_manifest(lambda m: m["files"].__setitem__("lib/a.py", 1)), "connector_invalid"),
    (_manifest(_listed(20001)), "connector_invalid"),
    (_python_folder, "connector_invalid"),
    (lambda r: open(os.path.join(r, "manifest.json"), "w").write("{"), "connector_invalid"),
    (_python_link, None),
])
def test_damaged_trees(home, tool, root, damage, code):
    damage(root)
    chown_tree(home.user, root)
    r = verify(tool, root)
    if code is None:
        assert "ok" in r, r
    else:
        assert r == {"error": code}


def test_entry_limit_and_listed_limit_edges(home, tool):
    root = os.path.join(home.path, "many")
    files = {"f/%d" % i: b"" for i in range(19997)}
    make_connector_payload(root, extra=files)
    # 19,997 extra + entry.py + python3 = 20,000 listed: the most a manifest may hold.
    chown_tree(home.user, root)
    assert "ok" in verify(tool, root)
    # Entries: 20,000 files with manifest.json, the folders f, python, python/bin and g, and g's files.
    os.makedirs(os.path.join(root, "g"))
    for i in range(40000 - 20004):
        open(os.path.join(root, "g", str(i)), "w").close()
    chown_tree(home.user, root)
    assert verify(tool, root) == {"error": "connector_changed"}  # 40,000 entries walk; g is not listed
    open(os.path.join(root, "g", "last"), "w").close()
    home.user.chown(os.path.join(root, "g", "last"))
    assert verify(tool, root) == {"error": "connector_invalid"}


def test_file_hash_never_blocks_on_a_pipe(home, tool):
    p = os.path.join(home.path, "pipe")
    os.mkfifo(p)
    home.user.chown(p)
    assert tool.call("file_hash", path=p) == {"error": "connector_changed"}
    f = os.path.join(home.path, "f")
    with open(f, "wb") as out:
        out.write(b"a" * 200000)
    assert tool.ok("file_hash", path=f) == hashlib.sha256(b"a" * 200000).hexdigest()
    assert tool.call("file_hash", path=os.path.join(home.path, "none")) == {"error": "connector_changed"}


def test_application_payload_selected_and_update_payloads(home, tool):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    bundle = os.path.join(app, "Contents", "Resources", "bundle")
    assert tool.ok("payload", app=app, expected=digest) == {"root": bundle, "manifest": digest}
    assert tool.call("payload", app=os.path.join(home.path, "apps")) == {"error": "connector_contract_unavailable"}
    # A payload folder that leads out of its application.
    other, _ = make_connector_app(os.path.join(home.path, "other"))
    shutil.rmtree(bundle)
    os.symlink(os.path.join(other, "Contents", "Resources", "bundle"), bundle)
    assert tool.call("payload", app=app) == {"error": "connector_invalid"}
    os.unlink(bundle)
    shutil.rmtree(os.path.join(home.path, "apps"))
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)

    target = {"version": "1.0.0", "manifestSha256": digest, "companionProtocol": 1}
    assert tool.ok("update_payload", app=app, target=target) == os.path.join(app, "Contents/Resources/bundle")
    assert tool.call("update_payload", app=app, target=dict(target, companionProtocol=2)) == {
        "error": "update_payload_mismatch"}
    assert tool.call("update_payload", app=app, target=dict(target, version="1.0.1")) == {
        "error": "update_payload_mismatch"}

    # The selected payload: the application's own, then the installed copy under the versions folder.
    sel = {"app": app, "manifest": digest.upper(), "pending": []}
    tool.ok("save", selection=sel)
    assert tool.call("selected_payload") == {"error": "connector_reference_invalid"}
    tool.ok("save", selection=dict(sel, manifest=digest))
    assert tool.ok("selected_payload")["root"] == os.path.join(app, "Contents/Resources/bundle")
    installed = os.path.join(versions_dir(home), digest)
    shutil.copytree(os.path.join(app, "Contents/Resources/bundle"), installed, symlinks=True)
    chown_tree(home.user, home.path)
    assert tool.ok("selected_payload") == {"root": installed, "manifest": digest}
    open(os.path.join(installed, "stray"), "w").close()
    assert tool.call("selected_payload") == {"error": "connector_changed"}


@pytest.mark.parametrize("link", [False, True])
def test_bundled_inside_a_signed_bundle(home, link):
    bundle, connector_app, digest = make_connector_bundle(home, link=link)
    tool = Tool(home, app=bundle)
    try:
        if link:
            assert tool.call("bundled") == {"error": "connector_invalid"}
        else:
            assert tool.ok("bundled") == connector_app
            assert tool.ok("payload", app=connector_app, expected=digest)["manifest"] == digest
    finally:
        tool.close()


def test_bundled_absent_and_untrusted(home):
    bundle, _ = make_bundle(home)
    tool = Tool(home, app=bundle)
    try:
        assert tool.ok("bundled") is None
    finally:
        tool.close()
    shutil.rmtree(os.path.join(home.path, "Applications"))
    bundle, _, _ = make_connector_bundle(home, where="Desktop")
    tool = Tool(home, app=bundle)
    try:
        assert tool.call("bundled") == {"error": "move_to_applications"}
    finally:
        tool.close()
