"""The move onto the in-app connector: a signed bundle in the home's Applications folder carrying the fake
core payload and connector v2, the installed connector v1 in the versions folder as the selection, and the
core installed and attached. The fake payload's upgrade machine prepares, reports and completes the upgrade;
its call log shows the selection record as it was at every call."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

import velkit
from runtimekit import (Tool, chown_tree, companion, connector_calls, core_commands, make_connector_app,
                        make_connector_payload, make_payload, manifest, versions_dir, write_fake, write_manifest)

FULL_ACCESS = {"mode": "full_access", "folders": [], "revision": 3}


def device(**changes):
    d = {"status": "verified", "revoked_at": None, "principal_id": "prn_1", "device_id": "dev_1",
         "grant_id": "grant_1", "grant_revision": 7, "key_fingerprint": "f" * 64, "policy": dict(FULL_ACCESS)}
    d.update(changes)
    return d


def entry(home, **changes):
    """The fake payload's scenario: a signed-in, verified device (changes replace members)."""
    s = {"device": device()}
    s.update(changes)
    write_fake(home, "connector-entry.json", s)


class Machine:
    """The bundle (core 1.9.0 or `core`, connector v2), v1 installed and selected, the core attached."""

    def __init__(self, home, v1="1.0.0", v2="2.0.0", core="1.9.0", broken_v2_python=False, options=(),
                 v1_extra=None):
        self.home = home
        staging = os.path.join(home.path, ".staging")
        shutil.rmtree(staging, ignore_errors=True)
        self.core_digest = make_payload(staging, manifest(version=core))
        runtime = os.path.join(staging, "runtime")
        _, self.v2 = make_connector_app(runtime, version=v2)
        if broken_v2_python:
            root = os.path.join(runtime, "connector.app", "Contents", "Resources", "bundle")
            with open(os.path.join(root, "python", "bin", "python3"), "w") as f:
                f.write("#!/nonexistent/python3\n")
            self.v2 = write_manifest(root, version=v2)
        os.makedirs(os.path.join(home.path, "Applications"), exist_ok=True)
        self.bundle = os.path.join(home.path, "Applications", "Velmora.app")
        r = subprocess.run([velkit.binary("velmora-bundle"), "--out=" + self.bundle, "--resources=" + staging],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        shutil.rmtree(staging)
        self.app = os.path.join(self.bundle, "Contents", "Resources", "runtime", "connector.app")
        self.D = os.path.join(self.app, "Contents", "Resources", "bundle")
        # Connector v1, installed under its digest.
        scratch = os.path.join(home.path, ".v1")
        self.v1 = make_connector_payload(scratch, extra=v1_extra, version=v1)
        for rel in v1_extra or {}:
            os.chmod(os.path.join(scratch, rel), 0o755)
        os.makedirs(versions_dir(home), exist_ok=True)
        os.rename(scratch, os.path.join(versions_dir(home), self.v1))
        chown_tree(home.user, home.path)
        write_fake(home, "core.json", {"installed": True, "current": self.core_digest})
        write_fake(home, "manage.json", {"current": self.core_digest})
        entry(home)
        self.options = list(options)
        self.tool = self.start()
        assert self.tool.ok("prepare_at_launch") is None
        assert self.tool.ok("observer_snapshot")["attachment"] is not None
        self.select({"app": self.app, "manifest": self.v1, "pending": []})

    def start(self):
        return Tool(self.home, app=self.bundle, options=self.options)

    def restart(self):
        self.tool.kill()
        self.tool = self.start()

    def select(self, selection):
        """Writes the selection record as it is (a plain save would keep the stored sign-out)."""
        rel = os.path.relpath(companion(self.home, "connector-reference.json"), self.home.path)
        self.home.mkdir(os.path.dirname(rel))
        self.home.write(rel, json.dumps(selection, separators=(",", ":")))

    def selection(self):
        return json.loads(self.reference_bytes())

    def reference_bytes(self):
        with open(companion(self.home, "connector-reference.json"), "rb") as f:
            return f.read()

    def move(self):
        return self.tool.call("move_to_bundled")

    def upgrade_calls(self):
        """The upgrade machine's calls: (argv, selection record at that moment)."""
        return [(c["argv"], json.loads(c["reference"]) if c["reference"] else None)
                for c in connector_calls(self.home) if c["argv"][:1] in (["upgrade"], ["inspect"])]


def steps(calls):
    """Each call as its verb and step: "inspect", "--bundle", "--status", "--continue"."""
    out = []
    for argv, _ in calls:
        if argv[0] == "inspect":
            out.append("inspect")
        else:
            out.append(next(a for a in argv if a in ("--bundle", "--status", "--continue")))
    return out


@pytest.fixture
def machine(home):
    m = Machine(home)
    yield m
    m.tool.kill()


def test_move_records_then_dispatches_then_continues_on_the_next_run(home, machine):
    m = machine
    first = m.move()
    # The run that dispatched does not continue what it prepared.
    assert first == {"error": "connector_upgrade_unverified"}
    calls = m.upgrade_calls()
    assert steps(calls) == ["inspect", "--bundle", "--status", "inspect"]
    # The original's inspect ran while nothing was recorded; "--bundle" saw the record marked dispatched.
    assert "bundle_update" not in calls[0][1]
    argv, at_dispatch = calls[1]
    record = at_dispatch["bundle_update"]
    assert record["dispatched"] is True
    assert argv == ["upgrade", "--operation-id", record["id"], "--bundle", os.path.realpath(m.D),
                    "--expected-current", m.v1, "--expected-target", m.v2]
    assert record["target"] == {"version": "2.0.0", "manifestSha256": m.v2, "companionProtocol": 1}
    assert record["original"]["manifest"] == m.v1 and record["original"]["version"] == "1.0.0"
    assert record["original"]["binding"] == "b" * 64 and len(record["original"]["authorization"]) == 64
    # Between the first store and the dispatch, the record was on disk undispatched.
    snapshots = [json.loads(c["reference"]) for c in connector_calls(home) if c["argv"] == ["companion", "snapshot"]]
    assert any(s.get("bundle_update", {}).get("dispatched") is False for s in snapshots)
    assert m.selection()["bundle_update"]["dispatched"] is True

    # The next move skips the check, asks for the status, continues once and finishes.
    before = len(m.upgrade_calls())
    assert m.move() == {"ok": None}
    later = m.upgrade_calls()[before:]
    assert steps(later) == ["--status", "inspect", "--continue", "--status", "inspect"]
    assert all(argv[argv.index("--operation-id") + 1] == record["id"] for argv, _ in later if argv[0] == "upgrade")
    assert m.selection() == {"app": m.app, "manifest": m.v2, "pending": []}
    assert os.path.isdir(os.path.join(versions_dir(home), m.v2))

    # A third move asks no payload anything: the selected payload is the in-app one, and that is remembered.
    n = len(connector_calls(home))
    assert m.move() == {"ok": None}
    assert m.tool.ok("in_app_confirmed") is True
    assert m.move() == {"ok": None}
    assert len(connector_calls(home)) == n
    # finish_update once more after success: the selection already points at the target.
    assert m.tool.ok("finish_update", original=record["original"], target=record["target"]) is None


def wait_for(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def prepared(home):
    try:
        with open(os.path.join(home.path, "fake", "connector-upgrade.json")) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return False
    return any(o["status"] == "prepared" for o in state["operations"].values())


@pytest.mark.parametrize("how", ["killed", "timed_out"])
def test_a_dispatched_move_is_never_sent_again(home, how):
    m = Machine(home, options=["--update-timeout=2s"] if how == "timed_out" else [])
    try:
        entry(home, script={"upgrade --bundle": {"hold": True}})
        if how == "killed":
            m.tool.send({"op": "move_to_bundled"})
            wait_for(lambda: "--bundle" in steps(m.upgrade_calls()), "--bundle sent")
            m.tool.kill()
        else:
            # The detached command outlives its time: the outcome is unknown and the mark stays.
            assert m.move() == {"error": "outcome_unknown"}
        assert m.selection()["bundle_update"]["dispatched"] is True
        home.write("fake/release", "")
        wait_for(lambda: prepared(home), "the held upgrade prepared")
        m.restart()
        before = len(m.upgrade_calls())
        assert m.move() == {"ok": None}
        assert steps(m.upgrade_calls()[before:]) == ["--status", "inspect", "--continue", "--status", "inspect"]
        assert steps(m.upgrade_calls()).count("--bundle") == 1
        assert m.selection()["manifest"] == m.v2 and "bundle_update" not in m.selection()
    finally:
        m.tool.kill()


def test_a_bundle_command_that_cannot_start_takes_the_mark_back(home):
    m = Machine(home, broken_v2_python=True)
    try:
        r = m.move()
        assert "error" in r and r["error"] not in ("connector_upgrade_unverified", "outcome_unknown")
        record = m.selection()["bundle_update"]
        assert record["dispatched"] is False
        assert "--bundle" not in steps(m.upgrade_calls())
        # The next move dispatches the same record again (and fails to start again).
        assert m.move() == r
        assert m.selection()["bundle_update"] == record
    finally:
        m.tool.kill()


def refused(m, code):
    before = m.reference_bytes()
    n = len(m.upgrade_calls())
    assert m.move() == {"error": code}
    assert m.reference_bytes() == before
    assert "--bundle" not in steps(m.upgrade_calls()[n:])


def test_an_older_in_app_connector_is_refused(home):
    m = Machine(home, v1="1.3.0", v2="1.2.9")
    try:
        refused(m, "newer_connector_installed")
    finally:
        m.tool.kill()


def test_an_intent_changed_during_the_decision_stops_the_move(home, machine):
    m = machine
    assert m.tool.ok("change_intent_at", enabled=True, expected=None, force=False)["revision"] == 1
    entry(home, script={"inspect": {"hold": True}})
    before = m.reference_bytes()
    m.tool.send({"op": "move_to_bundled"})
    wait_for(lambda: "inspect" in steps(m.upgrade_calls()), "the original inspected")
    writer = Tool(home, app=m.bundle)
    try:
        assert writer.ok("change_intent_at", enabled=False, expected=1, force=False)["revision"] == 2
    finally:
        writer.close()
    home.write("fake/release", "")
    assert m.tool.read() == {"error": "remote_access_superseded"}
    assert m.reference_bytes() == before


def test_a_record_for_another_application_is_refused(home, machine):
    m = machine
    m.select({"app": m.app, "manifest": m.v1, "pending": [], "bundle_update": {
        "id": "1" * 32, "original": {"manifest": m.v1, "version": "1.0.0", "binding": "b" * 64},
        "target": {"version": "2.0.0", "manifestSha256": "e" * 64, "companionProtocol": 1},
        "revision": 0, "dispatched": False}})
    refused(m, "connector_binding_changed")
    assert m.upgrade_calls() == []


def test_a_recorded_sign_out_is_refused(home, machine):
    m = machine
    m.select({"app": m.app, "manifest": m.v1, "pending": [], "sign_out": {
        "id": "2" * 32, "binding": "b" * 64, "session_id": "s" * 43, "principal_id": "prn_1",
        "dispatched": True, "settled": False}})
    refused(m, "connector_sign_in_required")


def test_a_newer_installed_core_is_not_replaced(home, machine):
    m = machine
    write_fake(home, "manage.json", {"current": "c" * 64, "product_version": "2.0.0"})
    n = len(core_commands(home))
    refused(m, "newer_runtime_installed")
    assert len(core_commands(home)) == n  # no setup step asked the in-app core anything
    assert not os.path.exists(companion(home, "setup.json"))
    assert m.upgrade_calls() == []


def test_no_selection_and_a_missing_attachment(home, machine):
    m = machine
    os.unlink(companion(home, "connector-reference.json"))
    assert m.tool.call("maintain_bundled") == {"ok": None}
    assert m.move() == {"ok": None}
    assert connector_calls(home) == []
    # update_binding without a selection asks the in-app payload whether a connector is installed.
    assert m.tool.call("update_binding", app=None) == {"error": "connector_contract_unavailable"}
    assert m.tool.ok("update_binding", app=m.app) is None
    m.select({"app": m.app, "manifest": m.v1, "pending": []})
    assert m.tool.call("update_binding", app=m.app) == {"ok": {
        "manifest": m.v1, "version": "1.0.0", "binding": "b" * 64,
        "authorization": m.tool.ok("update_authorization", snapshot=snapshot())}}


# ---- the update binding and authority ----

def snapshot(**changes):
    s = {"protocol": 1, "binding": "b" * 64, "key_fingerprint": "f" * 64,
         "account": {"status": "active", "session_id": "s" * 43,
                     "account": {"principal_id": "prn_1", "login": "ada", "provider": "github"}},
         "device": device(), "errors": {}}
    for path, value in changes.items():
        obj = s
        keys = path.split("__")
        for k in keys[:-1]:
            obj = obj[k]
        if value is DROP:
            obj.pop(keys[-1])
        else:
            obj[keys[-1]] = value
    return s


DROP = object()
REQUIRED = "update_authorization_required"
POLICY = "cloud_device_policy_unavailable"


@pytest.mark.parametrize("changes,code", [
    ({"local_signed_out": True}, REQUIRED),
    ({"device__revoked_at": DROP}, REQUIRED),
    ({"device__revoked_at": "2024-01-01"}, REQUIRED),
    ({"errors": {"device": "revoked"}}, REQUIRED),
    ({"account__status": "signed_out"}, REQUIRED),
    ({"account__session_id": ""}, REQUIRED),
    ({"device__principal_id": "prn_2"}, REQUIRED),
    ({"device__grant_id": DROP}, REQUIRED),
    ({"device__key_fingerprint": "F" + "f" * 63}, REQUIRED),
    ({"key_fingerprint": "e" * 64}, REQUIRED),
    ({"device__grant_revision": 0}, REQUIRED),
    ({"device__grant_revision": -1}, REQUIRED),
    ({"device__grant_revision": 1.0}, REQUIRED),
    ({"device__grant_revision": 2 ** 53}, REQUIRED),
    ({"device__policy__revision": 0}, POLICY),
    ({"device__policy__revision": -1}, POLICY),
    ({"device__policy__revision": 1.0}, POLICY),
    ({"device__policy__revision": 2 ** 53}, POLICY),
    ({"device__policy__mode": "everything"}, POLICY),
    ({"device__policy": DROP}, POLICY),
    ({"local_signed_out": False, "device__grant_revision": 2 ** 53 - 1}, None),
])
def test_update_authorization(home, changes, code):
    tool = Tool(home)
    try:
        r = tool.call("update_authorization", snapshot=snapshot(**changes))
        if code:
            assert r == {"error": code}
        else:
            assert len(r["ok"]) == 64 and r["ok"] != tool.ok("update_authorization", snapshot=snapshot())
    finally:
        tool.close()


def test_update_authorization_digest(home):
    tool = Tool(home)
    try:
        s = snapshot()
        got = tool.ok("update_authorization", snapshot=s)
        d = s["device"]
        want = json.dumps([s["binding"], s["account"]["session_id"], "prn_1", d["device_id"], d["key_fingerprint"],
                           d["grant_id"], d["grant_revision"], d["policy"]], sort_keys=True, separators=(",", ":"))
        assert got == hashlib.sha256(want.encode()).hexdigest()
        # The policy's members in another order: the same authorization.
        reordered = snapshot(device__policy={"revision": 3, "folders": [], "mode": "full_access"})
        assert tool.ok("update_authorization", snapshot=reordered) == got
        assert tool.ok("update_authorization", snapshot=snapshot(device__grant_revision=8)) != got
    finally:
        tool.close()


def test_update_binding_polls_unfinished_operations_and_authority_rechecks(home, machine):
    m = machine
    login, pair = "3" * 32, "4" * 32
    m.select({"app": m.app, "manifest": m.v1, "pending": [
        {"id": pair, "action": "pair-start", "settled": False},
        {"id": login, "action": "login", "settled": True}]})
    entry(home, operations={login: {"operation_id": login, "action": "login", "status": "dispatched"}})
    assert m.tool.call("update_binding", app=m.app) == {"error": "connector_original_required"}
    asked = [json.loads(c["stdin"])["operation_id"] for c in connector_calls(home)
             if c["argv"] == ["companion", "operation"]]
    assert asked == [login]
    entry(home, operations={login: {"operation_id": login, "action": "login", "status": "verified"}})
    b = m.tool.ok("update_binding", app=m.app)
    assert m.tool.ok("require_update_authority", binding=b) is None
    m.select({"app": m.app, "manifest": m.v1, "pending": []})
    # The grant moved on: the authority no longer holds.
    entry(home, device=device(grant_revision=8))
    assert m.tool.call("require_update_authority", binding=b) == {"error": "update_authorization_changed"}
    entry(home, binding="c" * 64)
    assert m.tool.call("require_update_authority", binding=b) == {"error": "update_authorization_changed"}
    # Signed out: the binding carries no authorization and holds only while there is no usable account.
    entry(home, account=None)
    b = m.tool.ok("update_binding", app=m.app)
    assert "authorization" not in b
    assert m.tool.ok("require_update_authority", binding=b) is None
    entry(home)
    assert m.tool.call("require_update_authority", binding=b) == {"error": "update_authorization_required"}
    # A stale observation is refused by the view's checks.
    entry(home, account=None, observed_at_ms=1)
    assert m.tool.call("require_update_authority", binding=b) == {"error": "connector_observation_stale"}
