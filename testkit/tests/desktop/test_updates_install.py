"""The install of a ready release and everything after it: the intent written before the bundle is swapped,
the restart answer, the continuation through the core (the fake core payload inside the new bundle) and the
connector (the fake payload's upgrade machine), the halts a failed step leaves, the recovery asked for from
the menu bar, and crashes at the recorded points picked up without a second submission.

Installed: Velmora 0.3.2 (signed, in the home's Applications folder) with the fake core payload and
connector 1.0.0 in it; with `attached`, the core is installed and attached and connector 1.0.0 is installed
and selected. Offered: Velmora 0.4.0 with core 1.4.0 and connector 2.0.0, from a loopback HTTPS feed."""

import hashlib
import json
import os
import plistlib
import shutil
import subprocess

import pytest

import velkit
from runtimekit import (ScriptedDaemonSock, chown_tree, companion, connector_calls, core_commands,
                        make_connector_app, make_connector_payload, make_payload, manifest, versions_dir,
                        write_fake)
from updatekit import TARGET, IDENTIFIER, LoopbackCA, Server, Signer, tar_gz, tool, update_config

UPDATE_CAPS = ["status", "update", "update:selection_consent", "operation", "continue"]
NO_ACCESS = {"format": 1, "enabled": False, "revision": 0}


def device(**changes):
    d = {"status": "verified", "revoked_at": None, "principal_id": "prn_1", "device_id": "dev_1",
         "grant_id": "grant_1", "grant_revision": 7, "key_fingerprint": "f" * 64,
         "policy": {"mode": "full_access", "folders": [], "revision": 3}}
    d.update(changes)
    return d


def signed_bundle(out, version, staging):
    r = subprocess.run([velkit.binary("velmora-bundle"), "--out=" + out, "--resources=" + staging,
                        "--version=" + version], capture_output=True)
    assert r.returncode == 0, r.stderr


class Rig:
    def __init__(self, home, work, attached, compatible=None, connector_target="2.0.0"):
        self.home = home
        self.work = work
        self.ca = LoopbackCA(work)
        self.server = Server(self.ca)
        self.signer = Signer()
        self.apps = os.path.join(home.path, "Applications")
        os.makedirs(self.apps, exist_ok=True)
        self.bundle = os.path.join(self.apps, "Velmora.app")
        # The installed application: core payload 1.9.0, connector 1.0.0 in it.
        staging = os.path.join(work, "old")
        self.old_core = make_payload(staging, manifest(version="1.9.0"))
        _, self.v1 = make_connector_app(os.path.join(staging, "runtime"), version="1.0.0")
        signed_bundle(self.bundle, "0.3.2", staging)
        chown_tree(home.user, home.path)
        self.commit = None
        self.attached = attached
        if attached:
            self.installed_core = "a" * 64
            write_fake(home, "core.json", {"installed": True, "current": self.installed_core})
            write_fake(home, "manage.json", {"current": self.installed_core, "capabilities": UPDATE_CAPS,
                                             "product_commit": "b" * 40,
                                             "selection_sha256": hashlib.sha256(b"selection").hexdigest()})
            write_fake(home, "connector-entry.json", {"device": device()})
            scratch = os.path.join(home.path, ".v1")
            assert make_connector_payload(scratch, version="1.0.0") == self.v1
            os.makedirs(versions_dir(home), exist_ok=True)
            os.rename(scratch, os.path.join(versions_dir(home), self.v1))
            chown_tree(home.user, home.path)
        # The release.
        staging = os.path.join(work, "new")
        self.new_core = make_payload(staging, manifest(version="1.4.0", commit="c" * 40))
        _, self.v2 = make_connector_app(os.path.join(staging, "runtime"), version=connector_target)
        self.staging = staging
        self.compatible = compatible

    def offer_pair(self, commit):
        p = {"coreVersion": "1.4.0", "payloadSha256": self.new_core, "managementContract": 1, "channel": "preview",
             "desktopCommit": commit, "connectorCommit": "e" * 40, "target": TARGET, "bundleId": IDENTIFIER,
             "coreCommit": "c" * 40,
             "connector": {"version": "2.0.0", "manifestSha256": self.v2, "companionProtocol": 1}}
        if self.compatible is not None:
            p["compatible"] = self.compatible
        elif self.attached:
            p["compatible"] = [
                {"coreVersion": "1.0.0", "coreCommit": "b" * 40, "connectorSha256": self.v1},
                {"coreVersion": "1.4.0", "coreCommit": "c" * 40, "connectorSha256": self.v1},
                {"coreVersion": "1.4.0", "coreCommit": "c" * 40, "connectorSha256": self.v2}]
        else:
            p["compatible"] = [{"coreVersion": None, "coreCommit": None, "connectorSha256": None}]
        return p

    def publish(self, commit):
        """Builds, signs and serves release 0.4.0 for this build's commit."""
        self.pair = self.offer_pair(commit)
        self.notes = "Faster sync."
        sealed = {"format": 1, "version": "0.4.0", "notes": self.notes, "velmora": self.pair}
        with open(os.path.join(self.staging, "update-manifest.json"), "w") as f:
            json.dump(sealed, f)
        out = os.path.join(self.work, "release", "Velmora.app")
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)
        os.makedirs(os.path.dirname(out))
        signed_bundle(out, "0.4.0", self.staging)
        self.archive = tar_gz(out)
        self.url = self.server.origin + "/linux/preview/releases/Velmora-0.4.0.app.tar.gz"
        self.signature = self.signer.sign(self.archive, "0.4.0")
        feed = {"version": "0.4.0", "notes": self.notes, "pub_date": "2025-01-01T00:00:00Z",
                "platforms": {TARGET: {"url": self.url, "signature": self.signature}}, "velmora": self.pair}
        self.server.routes["/linux/preview/latest.json"] = (200, {}, json.dumps(feed).encode())
        self.server.routes["/linux/preview/releases/Velmora-0.4.0.app.tar.gz"] = (200, {}, self.archive)

    def tool(self, version="0.3.2"):
        return tool(self.home, update_config(self.server, self.signer), self.ca, version=version, app=self.bundle)

    def close(self):
        self.server.close()


def select(home, rig):
    app = os.path.join(rig.bundle, "Contents", "Resources", "runtime", "connector.app")
    rel = os.path.relpath(companion(home, "connector-reference.json"), home.path)
    home.mkdir(os.path.dirname(rel))
    home.write(rel, json.dumps({"app": app, "manifest": rig.v1, "pending": []}, separators=(",", ":")))


def record(home):
    with open(companion(home, "updates.json"), "rb") as f:
        return json.loads(f.read())


def ready_and_installed(rig, t):
    """Checks, downloads and installs; the tool answers the restart and ends with status 0."""
    assert t.ok("check", forced=True, wait=True)["state"] == "ready"
    answer = t.call("install", automatic=False)
    assert answer == {"ok": {"restart": rig.bundle + "/Contents/MacOS/Velmora"}}, answer
    status, err = t.close()
    assert status == 0, err


@pytest.fixture
def bare(home, tmp_path):
    rig = Rig(home, str(tmp_path), attached=False)
    yield rig
    rig.close()


@pytest.fixture
def full(home, tmp_path):
    rig = Rig(home, str(tmp_path), attached=True)
    yield rig
    rig.close()


def attach_and_publish(rig):
    """Attaches the installed core, selects connector 1.0.0 and publishes the release; the running tool."""
    t = rig.tool()
    assert t.ok("prepare_at_launch") is None
    assert t.ok("observer_snapshot")["attachment"] is not None
    select(rig.home, rig)
    rig.publish(t.ok("build")["commit"])
    return t


def test_install_without_attachments_then_another_version_halts_and_the_offered_one_finishes(home, bare):
    rig = bare
    t = rig.tool()
    rig.publish(t.ok("build")["commit"])
    ready_and_installed(rig, t)
    r = record(home)
    intent = r["intent"]
    assert intent["phase"] == "desktop" and intent["consent"] == "click" and not intent.get("halted")
    assert intent["access"] == NO_ACCESS
    assert intent["binding"] is None and intent.get("core_consent") is None and intent.get("connector") is None
    assert len(intent["operation_id"]) == 32
    assert r.get("ready") is None
    assert not os.path.exists(companion(home, "update/Velmora.app.tar.gz"))
    with open(os.path.join(rig.bundle, "Contents", "Info.plist"), "rb") as f:
        assert plistlib.load(f)["CFBundleShortVersionString"] == "0.4.0"
    assert os.listdir(rig.apps) == ["Velmora.app"]

    # Started as another version: the intent halts for recovery.
    t = rig.tool(version="0.4.1")
    try:
        assert t.ok("require_idle") == "original_update_required"
        s = t.ok("resume_update")
        assert s["status"] == "recovery_required" and s["error"] == "desktop_update_unverified"
        assert t.ok("view")["state"] == "attention"
        assert record(home)["intent"]["halted"] is True
    finally:
        t.close()
    # The offered version finishes it without touching any component.
    t = rig.tool(version="0.4.0")
    try:
        s = t.ok("resume_update")
        assert s["status"] == "desktop_updated" and s["error"] is None
        assert s["recovery_message"] == "Desktop is updated. No attached components were changed."
        assert record(home)["intent"]["phase"] == "completed"
        assert t.ok("require_idle") is None
        assert core_commands(home) == []
    finally:
        t.close()


def poll_until(t, status, limit=6):
    """Poller cycles (no pause between passes) until the snapshot's status is `status`."""
    seen = []
    for _ in range(limit):
        step = t.ok("poller_step", interval_ms=0, floor_ms=0)
        seen.append(step["snapshot"]["status"])
        if seen[-1] == status:
            return step["snapshot"]
    raise AssertionError("poller statuses: %r" % seen)


def upgrade_steps(home):
    out = []
    for c in connector_calls(home):
        argv = c["argv"]
        if argv[:1] == ["inspect"]:
            out.append("inspect")
        elif argv[:1] == ["upgrade"]:
            out.append(next(a for a in argv if a in ("--bundle", "--status", "--continue")))
    return out


def test_install_carries_the_core_and_the_connector_to_completed(home, full):
    rig = full
    t = attach_and_publish(rig)
    ready_and_installed(rig, t)
    intent = record(home)["intent"]
    assert intent["phase"] == "desktop" and intent["binding"] is not None
    assert intent["core_consent"]["current"] == rig.installed_core
    assert intent["connector"]["manifest"] == rig.v1 and intent["connector"]["authorization"]
    assert intent["access"] == NO_ACCESS
    assert [c for c in core_commands(home) if c[:1] == ["update"]] == []

    t = rig.tool(version="0.4.0")
    try:
        # One poller cycle: the selection checked, the core update submitted and observed to completion.
        s = poll_until(t, "connector_pending", limit=1)
        assert s["error"] is None
        updates = [c for c in core_commands(home) if c[:1] == ["update"]]
        assert len(updates) == 1
        assert updates[0][updates[0].index("--sha256") + 1] == rig.new_core
        assert record(home)["intent"]["phase"] == "connector_pending"
        # The next cycles: the connector upgrade prepared, then continued and verified.
        s = poll_until(t, "connector_deferred", limit=1)
        assert record(home)["intent"]["phase"] == "connector"
        s = poll_until(t, "completed", limit=1)
        assert s["error"] is None and s["continuable"] is False
        assert s["recovery_message"] == "The original update is complete and verified."
        assert record(home)["intent"]["phase"] == "completed"
        with open(companion(home, "connector-reference.json")) as f:
            assert json.load(f)["manifest"] == rig.v2
        assert upgrade_steps(home).count("--bundle") == 1 and upgrade_steps(home).count("--continue") == 1
        assert len([c for c in core_commands(home) if c[:1] == ["update"]]) == 1
        assert t.ok("require_idle") is None
    finally:
        t.close()


def test_a_crash_during_the_core_submission_is_observed_not_submitted_again(home, full):
    rig = full
    t = attach_and_publish(rig)
    ready_and_installed(rig, t)
    write_fake(home, "core.json", {"installed": True, "current": rig.installed_core, "install_sleep": 30})
    t = rig.tool(version="0.4.0")
    t.send({"op": "poller_step", "interval_ms": 0, "floor_ms": 0})
    assert velkit.poll(lambda: any(c[:1] == ["update"] for c in core_commands(home)), 60)
    t.kill()
    assert record(home)["intent"]["phase"] == "core"
    write_fake(home, "core.json", {"installed": True, "current": rig.installed_core})
    t = rig.tool(version="0.4.0")
    try:
        poll_until(t, "completed", limit=4)
        assert len([c for c in core_commands(home) if c[:1] == ["update"]]) == 1
        assert upgrade_steps(home).count("--bundle") == 1
    finally:
        t.close()


def test_a_crashed_connector_upgrade_halts_and_the_recovery_finishes_it_once(home, full):
    rig = full
    t = attach_and_publish(rig)
    ready_and_installed(rig, t)
    write_fake(home, "connector-entry.json",
               {"device": device(), "script": {"upgrade --bundle": {"crash": "after"}}})
    t = rig.tool(version="0.4.0")
    try:
        s = poll_until(t, "connector_pending", limit=1)
        # The upgrade was carried out and the payload died before answering: the step failed and halts.
        s = t.ok("poller_step", interval_ms=0, floor_ms=0)["snapshot"]
        assert s["status"] == "recovery_required" and s["error"]
        intent = record(home)["intent"]
        assert intent["phase"] == "connector" and intent["halted"] is True
        assert t.ok("view")["state"] == "attention"
        write_fake(home, "connector-entry.json", {"device": device()})
        # The poller only observes a halted intent; it never proceeds with it.
        s = t.ok("poller_step", interval_ms=0, floor_ms=0)["snapshot"]
        assert s["status"] == "connector_deferred" and s["continuable"] is True
        assert "--continue" not in upgrade_steps(home)
        assert record(home)["intent"]["halted"] is True
        # The recovery from the menu bar continues it and clears the halt.
        s = t.ok("resume_update")
        assert s["status"] == "completed" and s["error"] is None
        intent = record(home)["intent"]
        assert intent["phase"] == "completed" and not intent.get("halted")
        assert upgrade_steps(home).count("--bundle") == 1 and upgrade_steps(home).count("--continue") == 1
    finally:
        t.close()


@pytest.mark.parametrize("case", ["continuation", "rejected", "reason"])
def test_core_outcomes(home, full, case):
    rig = full
    t = attach_and_publish(rig)
    ready_and_installed(rig, t)
    update = {"continuation": {"outcome": "continuation_required",
                               "operation_reason": "maintenance_launch_unavailable"},
              "rejected": {"outcome": "rejected"},
              "reason": {"outcome": "continuation_required", "reason": "setup_unavailable"}}[case]
    write_fake(home, "core.json", {"installed": True, "current": rig.installed_core, "update": update})
    t = rig.tool(version="0.4.0")
    try:
        if case == "continuation":
            s = poll_until(t, "continuation_required", limit=1)
            assert s["error"] is None and s["continuable"] is True
            assert record(home)["intent"]["phase"] == "core"
            # The next cycle continues the core operation, which completes.
            s = poll_until(t, "connector_pending", limit=1)
            assert [c[0] for c in core_commands(home)].count("continue") == 1
        elif case == "rejected":
            s = poll_until(t, "rejected", limit=1)
            assert record(home)["intent"]["phase"] == "rejected"
            assert s["recovery_message"] == ("The component owner rejected the update and verified the "
                                             "original selection.")
            assert t.ok("require_idle") is None
        else:
            s = poll_until(t, "continuation_required", limit=1)
            assert s["error"] == "setup_unavailable" and s["continuable"] is False
            assert s["continuation"] is None
            assert "continue" not in [c[0] for c in core_commands(home)]
    finally:
        t.close()


def test_install_refusals_change_nothing(home, full):
    rig = full
    t = attach_and_publish(rig)
    try:
        # Nothing ready yet.
        assert t.call("install", automatic=False) == {"error": "update_not_ready"}
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        # The automatic flag with the choices off: withdrawn after "verifying", no intent.
        s = t.ok("install", automatic=True)
        assert s["error"] == "automatic_update_withdrawn" and s["status"] == "failed"
        assert record(home)["intent"] is None
        assert os.path.exists(companion(home, "update/Velmora.app.tar.gz"))
    finally:
        t.close()
    with open(os.path.join(rig.bundle, "Contents", "Info.plist"), "rb") as f:
        assert plistlib.load(f)["CFBundleShortVersionString"] == "0.3.2"


def test_a_newer_release_at_install_time_discards_the_archive(home, full):
    rig = full
    t = attach_and_publish(rig)
    try:
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        feed = json.loads(rig.server.routes["/linux/preview/latest.json"][2])
        feed["version"] = "0.4.1"
        rig.server.routes["/linux/preview/latest.json"] = (200, {}, json.dumps(feed).encode())
        s = t.ok("install", automatic=False)
        assert s["error"] == "update_offer_changed" and s["status"] == "failed"
        assert not os.path.exists(companion(home, "update/Velmora.app.tar.gz"))
        r = record(home)
        assert r["intent"] is None and r.get("ready") is None
    finally:
        t.close()


class DaemonSocket(ScriptedDaemonSock):
    """A daemon.sock in the home that answers every status request with {"connected":true,"in_use":B}; `in_use`
    may be changed between requests."""

    def __init__(self, home):
        self.in_use = True
        self.requests = 0
        super().__init__(home)

    def answer(self, conn, data):
        self.requests += 1
        conn.sendall(json.dumps({"connected": True, "in_use": self.in_use}).encode() + b"\n")


def test_automatic_install_waits_for_the_choices_and_an_idle_daemon(home, bare):
    rig = bare
    daemon = DaemonSocket(home)
    t = rig.tool()
    try:
        rig.publish(t.ok("build")["commit"])
        assert t.ok("check", forced=True, wait=True)["state"] == "ready"
        # Automatic installs are off by default: nothing happens, however idle the daemon is.
        daemon.in_use = False
        t.ok("automatic_pass")
        assert record(home)["intent"] is None and t.ok("view")["state"] == "ready"
        assert t.ok("set_preference", key="auto_install_updates", value=True)
        # Both choices on, the daemon busy: no install.
        daemon.in_use = True
        before = daemon.requests
        t.ok("automatic_pass")
        assert daemon.requests > before
        assert record(home)["intent"] is None and t.ok("view")["state"] == "ready"
        # The daemon idle: the automatic install runs and restarts.
        daemon.in_use = False
        answer = t.call("automatic_pass")
        assert answer == {"ok": {"restart": rig.bundle + "/Contents/MacOS/Velmora"}}, answer
        status, err = t.close()
        assert status == 0, err
    finally:
        t.kill()
        daemon.close()
    intent = record(home)["intent"]
    assert intent["consent"] == "automatic" and intent["phase"] == "desktop"
