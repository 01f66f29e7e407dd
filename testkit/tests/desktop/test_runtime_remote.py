"""Remote access's intent file, operation records, requests and published connection state, driven through
velmora-runtime with this home's data folder as the application would; and the real `vel daemon` reading the
intent file the application writes."""

import json
import os
import stat

import pytest

import velkit
from runtimekit import Tool, companion, connection_log

MAX = 2 ** 53 - 1
T0 = 1_700_000_000_000
ID_A = "0123456789abcdef0123456789abcdef"
ID_B = "fedcba9876543210fedcba9876543210"
VALID = b'{"format":1,"enabled":true,"revision":7}'


def companion_dir(home):
    return home.mkdir(velkit.places.relative(home, velkit.places.companion(home)))


def put(home, name, data, mode=0o600):
    """Writes `data` to companion/<name> as the home's user would have, with `mode`."""
    d = companion_dir(home)
    p = os.path.join(d, name)
    os.makedirs(os.path.dirname(p), 0o700, exist_ok=True)
    home.user.chown(os.path.dirname(p))
    with open(p, "wb") as f:
        f.write(data)
    home.user.chown(p)
    os.chmod(p, mode)
    return p


def read(home, name):
    with open(companion(home, name), "rb") as f:
        return f.read()


def listing(home):
    return sorted(os.listdir(companion_dir(home)))


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def raw_call(tool, op, **members):
    """The answer line exactly as the tool wrote it."""
    tool.send(dict(op=op, **members))
    line = tool.popen.stdout.readline()
    assert line, tool.popen.stderr.read()
    return line.rstrip(b"\n").decode()


# ---- the intent file ----

def _mode(m):
    return lambda home, p: os.chmod(p, m)


def _dir_mode(m):
    return lambda home, p: os.chmod(os.path.dirname(p), m)


def _second_link(home, p):
    os.link(p, p + ".link")


def _as_link(home, p):
    os.rename(p, p + ".real")
    os.symlink(os.path.basename(p) + ".real", p)
    home.user.chown(p)


def _content(data):
    def change(home, p):
        with open(p, "wb") as f:
            f.write(data)
    return change


INTENT_CASES = [
    ("valid", None, {"format": 1, "enabled": True, "revision": 7}),
    ("mode 0644", _mode(0o644), "remote_access_intent_invalid"),
    ("mode 0400", _mode(0o400), "remote_access_intent_invalid"),
    ("mode 0700", _mode(0o700), "remote_access_intent_invalid"),
    ("mode 4600", _mode(0o4600), {"format": 1, "enabled": True, "revision": 7}),
    ("folder 0750", _dir_mode(0o750), "remote_access_intent_invalid"),
    ("folder 0755", _dir_mode(0o755), "remote_access_intent_invalid"),
    ("two links", _second_link, "remote_access_intent_invalid"),
    ("a link", _as_link, "remote_access_intent_invalid"),
    ("4,096 bytes", _content(VALID + b" " * (4096 - len(VALID))), {"format": 1, "enabled": True, "revision": 7}),
    ("4,097 bytes", _content(VALID + b" " * (4097 - len(VALID))), "remote_access_intent_invalid"),
    ("white space after", _content(VALID + b" \t\r\n"), {"format": 1, "enabled": True, "revision": 7}),
    ("text after", _content(VALID + b"x"), "remote_access_intent_invalid"),
    ("revision 0", _content(b'{"format":1,"enabled":true,"revision":0}'), "remote_access_intent_invalid"),
    ("revision 2^53-1", _content(b'{"format":1,"enabled":false,"revision":%d}' % MAX),
     {"format": 1, "enabled": False, "revision": MAX}),
    ("revision 2^53", _content(b'{"format":1,"enabled":true,"revision":%d}' % (MAX + 1)),
     "remote_access_intent_invalid"),
    ("revision 2^64", _content(b'{"format":1,"enabled":true,"revision":18446744073709551616}'),
     "remote_access_intent_invalid"),
    ("revision -1", _content(b'{"format":1,"enabled":true,"revision":-1}'), "remote_access_intent_invalid"),
    ("revision 1.0", _content(b'{"format":1,"enabled":true,"revision":1.0}'), "remote_access_intent_invalid"),
    ("revision 7e0", _content(b'{"format":1,"enabled":true,"revision":7e0}'), "remote_access_intent_invalid"),
    ("revision as text", _content(b'{"format":1,"enabled":true,"revision":"7"}'), "remote_access_intent_invalid"),
    ("format 2", _content(b'{"format":2,"enabled":true,"revision":7}'), "remote_access_intent_invalid"),
    ("format 1.0", _content(b'{"format":1.0,"enabled":true,"revision":7}'), "remote_access_intent_invalid"),
    ("an extra member", _content(b'{"format":1,"enabled":true,"revision":7,"x":1}'), "remote_access_intent_invalid"),
    ("a member twice", _content(b'{"format":1,"enabled":true,"revision":7,"revision":8}'),
     "remote_access_intent_invalid"),
    ("a missing member", _content(b'{"format":1,"enabled":true}'), "remote_access_intent_invalid"),
    ("a name in capitals", _content(b'{"format":1,"Enabled":true,"revision":7}'), "remote_access_intent_invalid"),
    ("enabled 1", _content(b'{"format":1,"enabled":1,"revision":7}'), "remote_access_intent_invalid"),
    ("an array", _content(b'[1,true,7]'), "remote_access_intent_invalid"),
    ("empty", _content(b''), "remote_access_intent_invalid"),
]


@pytest.mark.parametrize("name,change,want", INTENT_CASES, ids=[c[0] for c in INTENT_CASES])
def test_intent_file_checks(home, name, change, want):
    p = put(home, "remote-access.json", VALID)
    if change:
        change(home, p)
    tool = Tool(home)
    try:
        answer = tool.call("intent")
        if isinstance(want, dict):
            assert answer == {"ok": want}
        else:
            assert answer == {"error": want}
        # The comparison reads the same way: true only for a valid intent newer than the revision given.
        newer = isinstance(want, dict) and want["revision"] > 6
        assert tool.ok("newer_revision_at", path=p, revision=6) is newer
    finally:
        tool.close()


def test_an_intent_of_another_owner_is_refused(home):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file to another user")
    p = put(home, "remote-access.json", VALID)
    os.lchown(p, 0, 0)
    tool = Tool(home)
    try:
        assert tool.call("intent") == {"error": "remote_access_intent_invalid"}
    finally:
        tool.close()


def test_the_data_folder_through_a_link_is_canonicalised_once(home):
    """HOME given as a symbolic link: the tool resolves it when it starts, so the intent is read and written
    on the real path; a path handed in through the link is refused."""
    put(home, "remote-access.json", VALID)
    link = home.path + "-link"
    os.symlink(home.path, link)
    tool = Tool(link, user=home.user)
    try:
        assert tool.ok("intent") == {"format": 1, "enabled": True, "revision": 7}
        assert tool.ok("change_intent_at", enabled=False, expected=7, force=False)["revision"] == 8
        linked = os.path.join(link, os.path.relpath(companion(home, "remote-access.json"), home.path))
        assert tool.ok("newer_revision_at", path=linked, revision=1) is False
        assert tool.ok("newer_revision_at", path=companion(home, "remote-access.json"), revision=1) is True
    finally:
        tool.close()
        os.unlink(link)


def test_change_intent_at(tool, home):
    # Never used: the default intent, and the first change is written even when it is "off".
    assert tool.ok("intent") == {"format": 1, "enabled": False, "revision": 0}
    assert not os.path.exists(companion(home, "remote-access.json"))
    assert tool.ok("change_intent_at", enabled=False, expected=None, force=False) == {
        "format": 1, "enabled": False, "revision": 1}
    assert read(home, "remote-access.json") == b'{"format":1,"enabled":false,"revision":1}'
    st = os.stat(companion(home, "remote-access.json"))
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert stat.S_IMODE(os.stat(companion_dir(home)).st_mode) == 0o700

    assert tool.ok("change_intent_at", enabled=True, expected=1, force=False)["revision"] == 2
    before = os.stat(companion(home, "remote-access.json"))
    # The same choice again is not written; with force it is.
    assert tool.ok("change_intent_at", enabled=True, expected=2, force=False) == {
        "format": 1, "enabled": True, "revision": 2}
    assert os.stat(companion(home, "remote-access.json")).st_ino == before.st_ino
    assert tool.ok("change_intent_at", enabled=True, expected=2, force=True) == {
        "format": 1, "enabled": True, "revision": 3}
    assert os.stat(companion(home, "remote-access.json")).st_ino != before.st_ino
    for enabled in (True, False):
        assert tool.call("change_intent_at", enabled=enabled, expected=2, force=False) == {
            "error": "remote_access_superseded"}
    assert tool.ok("intent")["revision"] == 3
    # Nothing but the intent in the folder: no temporary file stays behind.
    assert listing(home) == ["remote-access.json"]


def test_revisions_run_out_at_2_53_minus_1(tool, home):
    put(home, "remote-access.json", b'{"format":1,"enabled":false,"revision":%d}' % (MAX - 1))
    assert tool.ok("change_intent_at", enabled=True, expected=None, force=False)["revision"] == MAX
    for enabled, force in ((False, False), (True, True)):
        assert tool.call("change_intent_at", enabled=enabled, expected=None, force=force) == {
            "error": "remote_access_revision_exhausted"}
    assert read(home, "remote-access.json") == b'{"format":1,"enabled":true,"revision":%d}' % MAX


@pytest.mark.parametrize("record", ["owner", "operations"])
def test_a_lost_intent_with_records_left(home, record):
    if record == "owner":
        put(home, "remote-access-owner.json", b'{"connector_revision":0,"last_connector_attempt":0,"pending":[]}')
    else:
        os.mkdir(os.path.join(companion_dir(home), "remote-access-operations"), 0o700)
    tool = Tool(home)
    try:
        assert tool.call("intent") == {"error": "remote_access_intent_missing"}
        assert tool.call("change_intent_at", enabled=True, expected=None, force=False) == {
            "error": "remote_access_intent_missing"}
        assert not os.path.exists(companion(home, "remote-access.json"))
    finally:
        tool.close()


def test_a_folder_open_to_others_refuses_reads_and_writes(tool, home):
    p = put(home, "remote-access.json", VALID)
    os.chmod(os.path.dirname(p), 0o755)
    assert tool.call("intent") == {"error": "remote_access_intent_invalid"}
    os.unlink(p)
    assert tool.call("change_intent_at", enabled=True, expected=None, force=False) == {
        "error": "attachment_unavailable"}
    assert listing(home) == []


# ---- operation records ----

def owner_bytes(pending, pairing=True, pad=0):
    text = '{"connector_revision":3,"last_connector_attempt":10,%s"pending":%s}' % (
        '"last_pairing_attempt":20,' if pairing else "", json.dumps(pending, separators=(",", ":")))
    return text.encode() + b" " * pad


def test_ownership_record(tool, home):
    assert tool.ok("ownership") == {"connector_revision": 0, "last_connector_attempt": 0,
                                    "last_pairing_attempt": 0, "pending": []}
    assert not os.path.exists(companion(home, "remote-access-owner.json"))
    owner = {"connector_revision": 5, "last_connector_attempt": T0, "last_pairing_attempt": 0, "pending": [ID_A]}
    assert tool.ok("save_owner", ownership=owner) is None
    assert read(home, "remote-access-owner.json") == (
        b'{"connector_revision":5,"last_connector_attempt":1700000000000,"last_pairing_attempt":0,'
        b'"pending":["0123456789abcdef0123456789abcdef"]}')
    assert stat.S_IMODE(os.stat(companion(home, "remote-access-owner.json")).st_mode) == 0o600
    assert tool.ok("ownership") == owner


OWNER_CASES = [
    ("no last_pairing_attempt", owner_bytes([ID_A], pairing=False), 0),
    ("8 pending", owner_bytes([ID_A] * 8), 20),
    ("9 pending", owner_bytes([ID_A] * 9), "remote_access_original_required"),
    ("an upper-case id", owner_bytes([ID_A.upper()]), "remote_access_original_required"),
    ("an id of 31 digits", owner_bytes([ID_A[:31]]), "remote_access_original_required"),
    ("a pending number", owner_bytes([1]), "remote_access_intent_invalid"),
    ("no connector_revision", b'{"last_connector_attempt":0,"pending":[]}', "remote_access_intent_invalid"),
    ("an extra member", b'{"connector_revision":0,"last_connector_attempt":0,"pending":[],"x":0}',
     "remote_access_intent_invalid"),
    ("16,384 bytes", owner_bytes([ID_A], pad=16384 - len(owner_bytes([ID_A]))), 20),
    ("16,385 bytes", owner_bytes([ID_A], pad=16385 - len(owner_bytes([ID_A]))), "remote_access_intent_invalid"),
]


@pytest.mark.parametrize("name,data,want", OWNER_CASES, ids=[c[0] for c in OWNER_CASES])
def test_ownership_checks(home, name, data, want):
    put(home, "remote-access.json", VALID)
    put(home, "remote-access-owner.json", data)
    tool = Tool(home)
    try:
        answer = tool.call("ownership")
        if isinstance(want, int):
            assert answer["ok"]["last_pairing_attempt"] == want, answer
        else:
            assert answer == {"error": want}
    finally:
        tool.close()


def operation(id_=ID_A, **changes):
    op = {"id": id_, "revision": 4, "effect": {"kind": "connector"}, "outcome": "submitted", "result": None}
    op.update(changes)
    return op


def test_operation_records(tool, home):
    assert tool.ok("operation_path", id=ID_A) == os.path.join(companion_dir(home), "remote-access-operations",
                                                               ID_A + ".json")
    for bad in (ID_A.upper(), ID_A[:31], ID_A + "0", "../" + ID_A[3:]):
        assert tool.call("operation_path", id=bad) == {"error": "remote_access_original_required"}
        assert tool.call("original", id=bad) == {"error": "remote_access_original_required"}
        assert tool.call("save_operation", operation=operation(bad)) == {"error": "remote_access_original_required"}
    assert tool.call("original", id=ID_A) == {"error": "remote_access_original_required"}

    # Written in declared order; members of objects inside result and the observation sorted by name.
    op = operation(outcome="verified", result={"z": 1, "a": {"y": [{"b": 2, "a": 1}], "x": None}},
                   recovery_observation={"source": "connector_original", "operation": {"status": "done"}})
    assert tool.ok("save_operation", operation=op) is None
    d = os.path.join(companion_dir(home), "remote-access-operations")
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert read(home, "remote-access-operations/" + ID_A + ".json") == (
        b'{"id":"0123456789abcdef0123456789abcdef","revision":4,"effect":{"kind":"connector"},'
        b'"outcome":"verified","result":{"a":{"x":null,"y":[{"a":1,"b":2}]},"z":1},'
        b'"recovery_observation":{"operation":{"status":"done"},"source":"connector_original"}}')
    assert tool.ok("original", id=ID_A) == op

    # A null observation reads as absent and is written back without the member.
    path = put(home, "remote-access-operations/" + ID_B + ".json",
               json.dumps(operation(ID_B, effect={"kind": "login", "other": 1}, recovery_observation=None)).encode())
    back = tool.ok("original", id=ID_B)
    assert back == operation(ID_B, effect={"kind": "login"})
    assert tool.ok("save_operation", operation=back) is None
    with open(path, "rb") as f:
        assert b"recovery_observation" not in f.read()

    # A file copied under another id's name is not that operation.
    os.unlink(path)
    put(home, "remote-access-operations/" + ID_B + ".json", read(home, "remote-access-operations/" + ID_A + ".json"))
    assert tool.call("original", id=ID_B) == {"error": "remote_access_original_required"}


def _op_text(**changes):
    return json.dumps(operation(**changes), separators=(",", ":")).encode()


OPERATION_CASES = [
    ("32,768 bytes", _op_text() + b" " * (32768 - len(_op_text())), None),
    ("32,769 bytes", _op_text() + b" " * (32769 - len(_op_text())), "remote_access_intent_invalid"),
    ("kind Login", _op_text(effect={"kind": "Login"}), "remote_access_intent_invalid"),
    ("no kind", _op_text(effect={}), "remote_access_intent_invalid"),
    ("an extra member note", _op_text(note="x"), "remote_access_intent_invalid"),
    ("no result", b'{"id":"%s","revision":4,"effect":{"kind":"login"},"outcome":"submitted"}' % ID_A.encode(),
     "remote_access_intent_invalid"),
    ("a member twice in result", _op_text()[:-len(b"null}")] + b'{"a":1,"a":2}}', "remote_access_intent_invalid"),
]


@pytest.mark.parametrize("name,data,want", OPERATION_CASES, ids=[c[0] for c in OPERATION_CASES])
def test_operation_checks(home, name, data, want):
    put(home, "remote-access-operations/" + ID_A + ".json", data)
    tool = Tool(home)
    try:
        answer = tool.call("original", id=ID_A)
        assert answer == ({"error": want} if want else {"ok": operation()})
    finally:
        tool.close()


def test_saving_the_owner_prunes_settled_operation_files_beyond_64(tool, home):
    ids = ["%032x" % (i + 1) for i in range(70)]
    for i, id_ in enumerate(ids):
        assert tool.ok("save_operation", operation=operation(id_, outcome="verified")) is None
        # Ages set apart, the first the oldest (file times can be coarser than these writes).
        os.utime(companion(home, "remote-access-operations/%s.json" % id_), (T0 / 1000 + i, T0 / 1000 + i))
    pending = [ids[0], ids[3]]  # open operations stay whatever their age
    other = put(home, "remote-access-operations/notes.txt", b"x")
    assert tool.ok("save_owner", ownership={"connector_revision": 1, "last_connector_attempt": 0,
                                            "last_pairing_attempt": 0, "pending": pending}) is None
    left = sorted(os.listdir(os.path.dirname(other)))
    settled = [i for i in ids if i not in pending]
    assert left == sorted([i + ".json" for i in pending + settled[-64:]] + ["notes.txt"])
    for id_ in pending:
        assert tool.ok("original", id=id_)["id"] == id_


# ---- requests and the published state ----

def status(revision, state="connected", enabled=True, observed=T0, **changes):
    s = {"enabled": enabled, "revision": revision, "state": state, "connected": state == "connected",
         "admission_blocked": False, "connector_stopped": False, "next_action": None, "error": None,
         "operation_id": None, "observed_at_ms": observed}
    s.update(changes)
    return s


SNAPSHOT_KEYS = ["enabled", "revision", "state", "connected", "admission_blocked", "connector_stopped",
                 "next_action", "error", "operation_id", "stopped", "observed_at_ms", "sequence", "presentation"]


def snapshot_of(line):
    """The snapshot of an answer line, after checking that it is compact JSON with the keys in order."""
    answer = json.loads(line)
    snap = answer["ok"]
    assert line == json.dumps(answer, separators=(",", ":"), ensure_ascii=False)
    assert list(snap) == SNAPSHOT_KEYS
    assert list(snap["presentation"]) == ["text", "enabled", "online", "actionable"]
    return snap


def published(tool):
    return tool.ok("published")


def test_switching_on_when_on_and_fresh_changes_nothing(tool, home):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    on = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    first = snapshot_of(raw_call(tool, "acknowledge_request", intent=on))
    assert (first["state"], first["sequence"], first["observed_at_ms"]) == ("starting", 1, T0)
    assert first["presentation"] == {"text": "Connecting...", "enabled": True, "online": False, "actionable": True}
    assert tool.ok("supervisor_take") == {"woken": True, "request": on}
    assert tool.ok("supervisor_take") == {"woken": False, "request": None}
    connected = snapshot_of(raw_call(tool, "publish_status", status=status(1)))
    assert (connected["sequence"], connected["presentation"]["text"]) == (2, "Connected")

    # At 90,000 ms the connected snapshot is still fresh: returned unchanged, the supervisor woken all the same.
    tool.ok("clock", wall_ms=T0 + 90000, mono_offset_ms=0)
    again = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    assert again == on
    assert snapshot_of(raw_call(tool, "acknowledge_request", intent=again)) == connected
    assert tool.ok("supervisor_take") == {"woken": True, "request": on}
    assert published(tool)["notifications"] == 2

    # At 90,001 ms it is stale: a new "starting" snapshot.
    tool.ok("clock", wall_ms=T0 + 90001, mono_offset_ms=0)
    late = snapshot_of(raw_call(tool, "acknowledge_request", intent=again))
    assert (late["state"], late["sequence"], late["observed_at_ms"]) == ("starting", 3, T0 + 90001)
    assert published(tool) == {"snapshot": late, "notifications": 3}


@pytest.mark.parametrize("error,op,kept", [
    ("cloud_unavailable", ID_A, True),
    ("cloud_unavailable", None, False),
    (None, ID_A, False),
])
def test_starting_keeps_the_error_only_with_its_operation(tool, error, op, kept):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    on = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    tool.ok("publish_status", status=status(1, state="error" if error else "starting", error=error,
                                            operation_id=op))
    snap = tool.ok("acknowledge_request", intent=on)
    assert snap["state"] == "starting"
    assert (snap["error"], snap["operation_id"]) == ((error, op) if kept else (None, None))


def test_acknowledgements_keep_the_newest_request_and_read_the_stored_intent(tool):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    one = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    two = tool.ok("change_intent_at", enabled=False, expected=1, force=False)
    assert tool.ok("acknowledge_request", intent=two)["state"] == "stopping"
    # An older acknowledgement keeps the newer pending request, and publishes from the stored intent.
    snap = tool.ok("acknowledge_request", intent=one)
    assert (snap["revision"], snap["enabled"], snap["state"]) == (2, False, "stopping")
    assert tool.ok("supervisor_take") == {"woken": True, "request": two}


def test_request_sign_out_when_already_off(tool, home):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    tool.ok("change_intent_at", enabled=False, expected=None, force=False)
    snap = tool.ok("request_sign_out")
    assert (snap["revision"], snap["enabled"], snap["state"]) == (2, False, "stopping")
    assert snap["presentation"] == {"text": "Disconnecting...", "enabled": False, "online": False,
                                    "actionable": True}
    assert read(home, "remote-access.json") == b'{"format":1,"enabled":false,"revision":2}'


def test_request_at_revision(tool, home):
    put(home, "remote-access.json", b'{"format":1,"enabled":false,"revision":6}')
    assert tool.call("request_at_revision", revision=5) == {"error": "remote_access_superseded"}
    assert published(tool) == {"snapshot": None, "notifications": 0}
    assert tool.ok("supervisor_take") == {"woken": False, "request": None}
    snap = tool.ok("request_at_revision", revision=6)
    assert (snap["revision"], snap["enabled"], snap["state"]) == (7, True, "starting")
    # Already on at that revision: not written again.
    before = os.stat(companion(home, "remote-access.json")).st_ino
    assert tool.ok("request_at_revision", revision=7)["revision"] == 7
    assert os.stat(companion(home, "remote-access.json")).st_ino == before


def test_stop_for_and_current(tool, home):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    on = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    assert tool.ok("current", intent=on) is None
    assert tool.call("current", intent=dict(on, enabled=False)) == {"error": "remote_access_superseded"}
    snap = tool.ok("stop_for", revision=1, code="incompatible_core")
    assert (snap["revision"], snap["enabled"], snap["state"]) == (2, False, "stopping")
    assert tool.call("stop_for", revision=1, code="incompatible_core") == {"error": "remote_access_superseded"}
    assert tool.call("current", intent=on) == {"error": "remote_access_superseded"}
    assert [line.split(" ", 2)[2] for line in connection_log(home)] == ["connection_stopped incompatible_core"]


def test_note_code_records_each_change_once(tool, home):
    for code in ["code_unavailable", "code_unavailable", None, "code_unavailable", "code_timeout", None, None]:
        assert tool.ok("note_code", code=code) is None
    assert [line.split(" ", 2)[2] for line in connection_log(home)] == [
        "code_not_connected code_unavailable", "code_not_connected code_unavailable",
        "code_not_connected code_timeout"]


def test_publish_status_revision_rules_and_error_lines(tool, home):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    for rev in (None, 2, 0):
        assert tool.call("publish_status", status=status(rev, error="cloud_unavailable", state="error")) == {
            "error": "remote_access_superseded"}
    assert published(tool)["notifications"] == 0
    assert connection_log(home) == []
    seqs = []
    for err in ["cloud_unavailable", "cloud_unavailable", None, "cloud_unavailable", "native_clock_skew",
                "native_clock_skew"]:
        snap = tool.ok("publish_status", status=status(1, state="error" if err else "connected", error=err))
        seqs.append(snap["sequence"])
    assert seqs == [1, 2, 3, 4, 5, 6]
    assert [line.split(" ", 2)[2] for line in connection_log(home)] == [
        "connection_error cloud_unavailable", "connection_error cloud_unavailable",
        "connection_error native_clock_skew"]
    assert connection_log(home)[0].split(" ")[:2] == ["2023-11-14T22:13:20.000Z", "0.3.2"]

    # An unreadable intent: only a status without a revision is published, shown with nulls.
    with open(companion(home, "remote-access.json"), "wb") as f:
        f.write(b"{}")
    assert tool.call("publish_status", status=status(1)) == {"error": "remote_access_superseded"}
    snap = snapshot_of(raw_call(tool, "publish_status", status=status(None, enabled=None, state="error",
                                                                      error="remote_access_intent_invalid")))
    assert (snap["enabled"], snap["revision"]) == (None, None)
    assert snap["presentation"] == {"text": "Disconnected", "enabled": False, "online": False, "actionable": False}


# Presentation rows: (status changes, wall clock minus T0, text, online, actionable).
PRESENTATION = [
    ("stale enabled", dict(), 90001, "Disconnected", False, True),
    ("observed at 0", dict(observed=0), 0, "Disconnected", False, True),
    ("1 ms in the future", dict(observed=T0 + 1), 0, "Disconnected", False, True),
    ("off with an error", dict(enabled=False, state="error", error="cloud_busy"), 0, "Disconnected", False, False),
    ("off, stopping", dict(enabled=False, state="stopping"), 0, "Disconnecting...", False, True),
    ("off, settled and fresh", dict(enabled=False, state="off"), 90000, "Disconnected", False, True),
    ("off, settled and stale", dict(enabled=False, state="off"), 90001, "Disconnected", False, False),
    ("off with an operation", dict(enabled=False, state="off", operation_id=ID_A), 0, "Disconnected", False,
     False),
    ("on with an error", dict(state="error", error="cloud_busy"), 0, "Reconnecting...", False, True),
    ("on, healthy, an operation", dict(operation_id=ID_A), 0, "Connecting...", False, True),
    ("on, healthy", dict(), 90000, "Connected", True, True),
    ("on, connected but blocked", dict(admission_blocked=True), 0, "Connecting...", False, True),
    ("on, connected but stopped", dict(connector_stopped=True), 0, "Connecting...", False, True),
    ("on, connected state, not connected", dict(connected=False), 0, "Connecting...", False, True),
    ("on, stopping", dict(state="stopping"), 0, "Disconnecting...", False, True),
    ("on, pairing", dict(state="pairing_required", next_action="pair"), 0, "Connecting...", False, True),
]


@pytest.mark.parametrize("name,changes,after,text,online,actionable", PRESENTATION,
                         ids=[r[0] for r in PRESENTATION])
def test_presentation(tool, name, changes, after, text, online, actionable):
    tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    tool.ok("clock", wall_ms=T0 + after, mono_offset_ms=0)
    changes = dict(changes)
    s = status(1, enabled=changes.pop("enabled", True), state=changes.pop("state", "connected"),
               observed=changes.pop("observed", T0), **changes)
    snap = snapshot_of(raw_call(tool, "publish_status", status=s))
    assert snap["presentation"] == {"text": text, "enabled": s["enabled"], "online": online,
                                    "actionable": actionable}
    assert {k: snap[k] for k in s} == s


def test_expire_turns_a_stale_snapshot_disconnected_once(tool):
    tool.ok("change_intent_at", enabled=True, expected=None, force=False)
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    tool.ok("expire")
    assert published(tool) == {"snapshot": None, "notifications": 0}
    first = tool.ok("publish_status", status=status(1))
    assert tool.ok("publish_status", status=status(1))["sequence"] == 2  # the same status again: notified
    tool.ok("clock", wall_ms=T0 + 90000, mono_offset_ms=0)
    tool.ok("expire")
    now = published(tool)
    assert (now["notifications"], now["snapshot"]["sequence"], now["snapshot"]["presentation"]["text"]) == (
        2, 2, "Connected")
    tool.ok("clock", wall_ms=T0 + 90001, mono_offset_ms=0)
    tool.ok("expire")
    now = published(tool)
    assert now["notifications"] == 3
    assert now["snapshot"] == dict(first, sequence=3, presentation={
        "text": "Disconnected", "enabled": True, "online": False, "actionable": True})
    tool.ok("clock", wall_ms=T0 + 91001, mono_offset_ms=0)
    tool.ok("expire")
    assert published(tool) == now


# ---- the real daemon reads what the application writes ----

def test_the_daemon_agrees_with_every_intent_written(home):
    import daemonkit

    cloud = daemonkit.Cloud()
    machine = daemonkit.Machine(cloud, "dev_remote", home=home)
    tool = Tool(home)
    try:
        intent = tool.ok("change_intent_at", enabled=True, expected=None, force=False)
        machine.conn.name_intent(companion(home, "remote-access.json"))
        machine.start()
        machine.wait_status(lambda s: s["connected"] is True)
        tool.ok("change_intent_at", enabled=False, expected=intent["revision"], force=False)
        # The daemon checks the intent when asked (and once a second besides): offline at once.
        assert machine.wait_status(lambda s: s.get("reason") == "offline", timeout=5)["connected"] is False
        for i in range(50):
            enabled = i % 2 == 0
            written = tool.ok("change_intent_at", enabled=enabled, expected=None, force=False)
            assert written["enabled"] is enabled
            st = machine.status()
            if enabled:
                assert st == {"connected": True, "in_use": False}, (i, st, machine.daemon.log_text())
            else:
                assert st == {"connected": False, "in_use": False, "reason": "offline"}, (i, st)
        assert tool.ok("intent")["revision"] == 52
    finally:
        tool.close()
        machine.daemon and machine.daemon.kill()
        cloud.close()
