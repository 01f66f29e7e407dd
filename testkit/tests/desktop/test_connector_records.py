"""The connector's selection record `connector-reference.json` and its nested records: strict reading, compact
writing, the plain, unchanged and compare-and-swap saves, the binding identity and the sign-in rules."""

import hashlib
import json
import os
import stat

import pytest

from runtimekit import Tool, companion

M = "a" * 64
SIGN_OUT = {"id": "1" * 32, "binding": "b" * 64, "session_id": "s1", "principal_id": "prn_1", "dispatched": False,
            "settled": False}


def selection(**kw):
    s = {"app": "/A/connector.app", "manifest": M, "pending": []}
    s.update(kw)
    return s


def write_record(home, text, mode=0o600):
    d = home.mkdir(os.path.relpath(os.path.dirname(companion(home, "x")), home.path))
    p = os.path.join(d, "connector-reference.json")
    with open(p, "w") as f:
        f.write(text)
    os.chmod(p, mode)
    home.user.chown(p)
    return p


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def test_no_record_then_save_creates_folder_and_drops_the_callers_sign_out(home, tool):
    assert tool.ok("selected") is None
    assert tool.ok("save", selection=selection(sign_out=SIGN_OUT, setup_id="x")) is None
    p = companion(home, "connector-reference.json")
    assert stat.S_IMODE(os.stat(os.path.dirname(p)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    with open(p) as f:
        text = f.read()
    # Compact, keys in declared order, no sign_out: a plain save never writes one.
    assert text == '{"app":"/A/connector.app","manifest":"%s","pending":[],"setup_id":"x"}' % M
    assert tool.ok("selected") == json.loads(text)


@pytest.mark.parametrize("text,mode,answer", [
    (json.dumps(selection()), 0o644, {"error": "connector_reference_invalid"}),
    (json.dumps(selection()), 0o400, {"ok": selection()}),
    (json.dumps(selection(extra=1)), 0o600, {"error": "connector_reference_invalid"}),
    ('{"app":"/A","manifest":"m","pending":[],"app":"/B"}', 0o600, {"error": "connector_reference_invalid"}),
    (json.dumps({"app": "/A", "manifest": M}), 0o600, {"error": "connector_reference_invalid"}),
    (json.dumps(selection(pending=[{"id": "i", "action": "login"}])), 0o600, {"error": "connector_reference_invalid"}),
    (json.dumps(selection(pending=[{"id": "i", "action": "login", "settled": "true"}])), 0o600,
     {"error": "connector_reference_invalid"}),
    (json.dumps(selection(pending=[{"id": "i", "action": "login", "settled": True, "x": 1}])), 0o600,
     {"error": "connector_reference_invalid"}),
    (json.dumps(selection(pending=[["i", "login", True]])), 0o600,
     {"ok": selection(pending=[{"id": "i", "action": "login", "settled": True}])}),
    (json.dumps(selection(setup_id=None, sign_out=None, bundle_update=None)), 0o600, {"ok": selection()}),
    (json.dumps(selection()) + " x", 0o600, {"error": "connector_reference_invalid"}),
    (json.dumps(selection()) + " \n", 0o600, {"ok": selection()}),
    (json.dumps([selection()["app"], M, []]), 0o600, {"error": "connector_reference_invalid"}),
])
def test_reading_table(home, tool, text, mode, answer):
    write_record(home, text, mode)
    assert tool.call("selected") == answer


def test_size_limit_and_links_and_other_kinds(home, tool):
    base = json.dumps(selection(setup_id=""))
    exact = base[:-2] + "x" * (16384 - len(base)) + '"}'
    assert len(exact) == 16384
    p = write_record(home, exact)
    assert tool.ok("selected")["setup_id"] == "x" * (16384 - len(base))
    write_record(home, exact[:-2] + 'x"}')
    assert tool.call("selected") == {"error": "output_limit"}
    # A link to a valid record, a folder and a named pipe are records of the wrong kind.
    os.unlink(p)
    target = os.path.join(os.path.dirname(p), "real.json")
    with open(target, "w") as f:
        f.write(json.dumps(selection()))
    os.chmod(target, 0o600)
    os.symlink(target, p)
    assert tool.call("selected") == {"error": "connector_reference_invalid"}
    # With an invalid record, saves fail and leave the file as it is.
    assert tool.call("save", selection=selection()) == {"error": "connector_reference_invalid"}
    assert tool.call("save_sign_out_transition", next=selection(), expected=SIGN_OUT) == {
        "error": "connector_reference_invalid"}
    assert os.path.islink(p)
    os.unlink(p)
    os.mkfifo(p, 0o600)
    home.user.chown(p)
    assert tool.call("selected") == {"error": "connector_reference_invalid"}
    os.unlink(p)
    os.mkdir(p, 0o700)
    home.user.chown(p)
    assert tool.call("selected") == {"error": "connector_reference_invalid"}


def test_equal_save_leaves_the_file_untouched(home, tool):
    so = dict(SIGN_OUT, login_operation_id="2" * 32)
    p = write_record(home, json.dumps(selection(app="/A//connector.app/", sign_out=so)))
    before = os.stat(p)
    # Equal by path components; the caller's sign_out does not count (the stored one is kept).
    assert tool.ok("save", selection=selection(app="/A/connector.app")) is None
    after = os.stat(p)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert tool.ok("save", selection=selection(pending=[{"id": "3" * 32, "action": "login", "settled": False}]))\
        is None
    assert os.stat(p).st_ino != before.st_ino
    assert tool.ok("selected")["sign_out"] == so


@pytest.mark.parametrize("stored,expected,next_,answer", [
    # The stored sign-out as expected, another pending list: written as given.
    (selection(sign_out=SIGN_OUT), SIGN_OUT,
     selection(pending=[{"id": "i", "action": "sign-out", "settled": False}], sign_out=dict(SIGN_OUT, dispatched=True)),
     None),
    # Another manifest, or setup id, or app: superseded.
    (selection(sign_out=SIGN_OUT), SIGN_OUT, selection(manifest="c" * 64), "connector_sign_out_superseded"),
    (selection(sign_out=SIGN_OUT), SIGN_OUT, selection(setup_id="s"), "connector_sign_out_superseded"),
    (selection(sign_out=SIGN_OUT), SIGN_OUT, selection(app="/B/connector.app"), "connector_sign_out_superseded"),
    # A stored sign-out differing in one field, or none at all.
    (selection(sign_out=dict(SIGN_OUT, settled=True)), SIGN_OUT, selection(), "connector_sign_out_superseded"),
    (selection(), SIGN_OUT, selection(), "connector_sign_out_superseded"),
    (None, SIGN_OUT, selection(), "connector_not_selected"),
])
def test_sign_out_transition(home, tool, stored, expected, next_, answer):
    if stored is not None:
        write_record(home, json.dumps(stored))
    r = tool.call("save_sign_out_transition", next=next_, expected=expected)
    if answer is None:
        assert r == {"ok": None}
        assert tool.ok("selected") == next_
    else:
        assert r == {"error": answer}
        assert tool.ok("selected") == stored


def test_binding_identity_vector(tool):
    def expect(text):
        return hashlib.sha256(text.encode()).hexdigest()

    assert tool.ok("binding_identity", selection=selection(app="/A", manifest="m")) == expect('["/A","m",null]')
    assert len('["/A","m",null]') == 15
    cases = [
        (selection(app="/A/é<&>", manifest="m", setup_id="line\nfeed\t\"\\\x01\x7f"),
         '["/A/é<&>","m","line\\nfeed\\t\\"\\\\\\u0001\x7f"]'),
        (selection(app="/A/", manifest="m"), '["/A/","m",null]'),
    ]
    for sel, text in cases:
        assert tool.ok("binding_identity", selection=sel) == expect(text)
    a, b = selection(app="/A"), selection(app="/A/")
    assert tool.ok("same_binding", a=a, b=b) is True
    assert tool.ok("binding_identity", selection=a) != tool.ok("binding_identity", selection=b)
    assert tool.ok("same_binding", a=a, b=dict(a, setup_id="x")) is False


@pytest.mark.parametrize("kind,text,written", [
    ("update_target", '{"companionProtocol":1,"manifestSha256":"d","version":"1.2.0"}',
     '{"version":"1.2.0","manifestSha256":"d","companionProtocol":1}'),
    ("update_target", '["1.2.0","d",255]', '{"version":"1.2.0","manifestSha256":"d","companionProtocol":255}'),
    ("update_target", '["1.2.0","d",256]', None),
    ("update_target", '["1.2.0","d"]', None),
    ("update_target", '["1.2.0","d",1,1]', None),
    ("update_target", '{"version":"1","manifest_sha256":"d","companionProtocol":1}', None),
    ("update_target", '{"version":"1","manifestSha256":"d","companionProtocol":1.0}', None),
    ("update_binding", '{"manifest":"m","version":"v","binding":"b","authorization":null}',
     '{"manifest":"m","version":"v","binding":"b"}'),
    ("update_binding", '["m","v","b"]', '{"manifest":"m","version":"v","binding":"b"}'),
    ("update_binding", '["m","v","b","a"]', '{"manifest":"m","version":"v","binding":"b","authorization":"a"}'),
    ("bundled_update", '{"id":"i","original":["m","v","b"],"target":["1","d",1],"revision":18446744073709551615,'
     '"dispatched":false}',
     '{"id":"i","original":{"manifest":"m","version":"v","binding":"b"},'
     '"target":{"version":"1","manifestSha256":"d","companionProtocol":1},"revision":18446744073709551615,'
     '"dispatched":false}'),
    ("bundled_update", '{"id":"i","original":["m","v","b"],"target":["1","d",1],"revision":1}', None),
    ("bundled_update", '{"id":"i","original":["m","v","b"],"target":["1","d",1],"revision":-1,"dispatched":true}',
     None),
    ("bundled_update", '{"id":"i","original":["m","v","b"],"target":["1","d",1],"revision":18446744073709551616,'
     '"dispatched":true}', None),
    ("bundled_update", '{"id":"i","original":["m","v","b"],"target":["1","d",1],"revision":1,"dispatched":true,'
     '"x":1}', None),
    ("sign_out", json.dumps(dict(SIGN_OUT, login_session_id=None, sign_in_revision=0)),
     json.dumps(dict(SIGN_OUT, sign_in_revision=0), separators=(",", ":"))),
    ("sign_out", json.dumps(dict(SIGN_OUT, sign_in_revision=1.0)), None),
    ("sign_out", '{"id":"i","id":"i","binding":"b","session_id":"s","principal_id":"p","dispatched":true,'
     '"settled":true}', None),
    ("pending", '["i","login",false]', '{"id":"i","action":"login","settled":false}'),
])
def test_record_table(tool, kind, text, written):
    r = tool.call("record", kind=kind, text=text)
    assert r == ({"ok": written} if written else {"error": "invalid_record"})


def test_sign_in_rules(tool):
    def p(action, settled):
        return {"id": action + str(settled), "action": action, "settled": settled}

    for entry, blocks in [(p("login", True), False), (p("pair-start", False), False), (p("remote-access", False), True),
                          (p("sign-out", False), True), (p("Pair-start", False), True)]:
        assert tool.ok("blocks", pending=entry) is blocks, entry
    for snap, binds in [({"binding": "c" * 64, "key_fingerprint": None}, True), ({"binding": "c" * 64}, False),
                        ({"binding": "c" * 64, "key_fingerprint": ""}, False),
                        ({"binding": "b" * 64, "key_fingerprint": "k"}, True), ([], False)]:
        assert tool.ok("binds", sign_out=SIGN_OUT, snapshot=snap) is binds, snap
    pending = [p("login", True), p("remote-access", True), p("sign-out", False), p("pair-start", True)]
    assert tool.ok("retain_pending", selection=selection(pending=pending))["pending"] == [p("sign-out", False)]
    kept = dict(SIGN_OUT, login_operation_id="loginTrue")
    assert tool.ok("retain_pending", selection=selection(pending=pending, sign_out=kept))["pending"] == [
        p("login", True), p("sign-out", False)]
    assert tool.ok("retain_pending", selection=selection())["pending"] == []
