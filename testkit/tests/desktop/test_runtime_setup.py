"""Launch preparation, setup records, the runtime observer and the login item, with a signed bundle in the
home's Applications folder carrying the fake core payload."""

import json
import os
import signal
import stat

import pytest

import velkit
from runtimekit import (IDENTIFIER, Tool, companion, connection_log, core_commands, fake_lines, make_bundle,
                        write_fake)


def record(home):
    with open(companion(home, "setup.json")) as f:
        return json.load(f)


def installed_interpreter(home):
    return os.path.join(home.path, ".local/state/velmora/service/payloads/core/bin/python3")


def test_first_launch_installs_settles_and_attaches(home):
    bundle, digest = make_bundle(home)
    write_fake(home, "core.json", {"polls_to_complete": 1})
    tool = Tool(home, app=bundle, settle_limit="30s")
    try:
        assert tool.ok("trusted_app") == bundle
        assert tool.ok("prepare_at_launch") is None
        assert core_commands(home) == [
            ["status"], ["status"], ["configure"],
            ["install", "--operation-id", record(home)["operation_id"], "--payload",
             os.path.realpath(bundle + "/Contents/Resources/runtime/payload"), "--sha256", digest],
            ["operation", "--operation-id", record(home)["operation_id"]],
            ["operation", "--operation-id", record(home)["operation_id"]], ["status"]]
        # The record was on disk, in the phase the core could reach, before each command acting on it.
        calls = fake_lines(home, "core-calls.jsonl")
        phases = [json.loads(c["setup_json"])["phase"] if c["setup_json"] else None for c in calls]
        assert phases == [None, None, "configuring", "submitting", "submitting", "submitting", "submitting"]
        # Every call ran sealed.
        for c in calls:
            assert c["cwd"] == "/" and c["fds"] == []
            # The payload's wrapper shell adds PWD and Python its locale coercion (LC_CTYPE); nothing else.
            assert set(c["env"]) - {"PWD", "LC_CTYPE"} == {"HOME", "LANG", "PATH", "PYTHONDONTWRITEBYTECODE",
                                                            "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}
            assert (c["env"]["HOME"], c["env"]["PATH"], c["env"]["LANG"]) == (
                home.path, "/usr/bin:/bin:/usr/sbin:/sbin", "en_US.UTF-8")
            assert c["argv"][:4] == ["--config", os.path.join(home.path, ".config/velmora/config.toml"),
                                     "--state-dir", os.path.join(home.path, ".local/state/velmora")]
        rec = record(home)
        assert rec == {"operation_id": rec["operation_id"], "payload_sha256": digest,
                       "config": os.path.join(home.path, ".config/velmora/config.toml"),
                       "state": os.path.join(home.path, ".local/state/velmora"), "phase": "completed"}
        assert stat.S_IMODE(os.stat(companion(home, "setup.json")).st_mode) == 0o600
        view = tool.ok("setup_view")
        assert view == {"operation": rec["operation_id"], "status": "completed", "error": None,
                        "awaiting_continuation": False, "installing": False, "require_idle": None,
                        "connection_pending": False}
        snap = tool.ok("observer_snapshot")
        assert snap["status"] == "checking" and snap["reason"] is None
        att = snap["attachment"]
        assert att["cli"] == installed_interpreter(home)
        assert att["management"]["path"] == os.path.join(home.path, ".local/state/velmora/service/manage.py")
        with open(companion(home, "attachment.json")) as f:
            assert list(json.load(f)) == ["cli", "access_python", "config", "state", "cli_sha256", "management"]

        # The observer: fresh, then stale past 90,000 ms, then a changed interpreter.
        assert tool.ok("observer_refresh", min_interval_ms=0) is None
        snap = tool.ok("observer_snapshot")
        assert (snap["status"], snap["product_version"], snap["reason"]) == ("installed", "1.0.0", None)
        manage = fake_lines(home, "manage-calls.jsonl")[-1]
        assert manage["argv"] == ["--contract", "1", "status"] and manage["cwd"] == "/"
        write_fake(home, "manage.json", {"observed_offset_ms": -90001})
        tool.ok("observer_refresh", min_interval_ms=0)
        assert tool.ok("observer_snapshot")["status"] == "stale"
        write_fake(home, "manage.json", {"status": "busy", "reason": "core_upgrading"})
        tool.ok("observer_refresh", min_interval_ms=0)
        snap = tool.ok("observer_snapshot")
        assert (snap["status"], snap["reason"]) == ("busy", "core_upgrading")
        # A second refresh within the interval does nothing.
        write_fake(home, "manage.json", {})
        tool.ok("observer_refresh", min_interval_ms=3600000)
        assert tool.ok("observer_snapshot")["status"] == "busy"
        with open(installed_interpreter(home), "a") as f:
            f.write("# changed\n")
        calls_before = len(fake_lines(home, "manage-calls.jsonl"))
        tool.ok("observer_refresh", min_interval_ms=0)
        snap = tool.ok("observer_snapshot")
        assert (snap["status"], snap["reason"]) == ("unknown", "cli_changed")
        assert len(fake_lines(home, "manage-calls.jsonl")) == calls_before  # nothing was run
    finally:
        tool.kill()
    # After a restart the changed interpreter keeps the attachment out.
    again = Tool(home, app=bundle)
    try:
        snap = again.ok("observer_snapshot")
        assert (snap["status"], snap["reason"], snap["attachment"]) == ("unknown", "cli_changed", None)
        assert again.ok("prepare_at_launch") is None  # a completed record: nothing happens at launch
        assert core_commands(home)[-1] == ["status"] and len(core_commands(home)) == 7
    finally:
        again.kill()


def test_installed_core_is_only_attached(home):
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    tool = Tool(home, app=bundle)
    try:
        assert tool.ok("observer_snapshot")["status"] == "not_attached"
        tool.ok("prepare_at_launch")
        assert core_commands(home) == [["status"]]
        assert not os.path.exists(companion(home, "setup.json"))
        snap = tool.ok("observer_snapshot")
        assert snap["status"] == "checking" and snap["attachment"]["cli"] == installed_interpreter(home)
        assert tool.ok("setup_view")["require_idle"] is None
    finally:
        tool.kill()


def test_invalid_record_stops_launch_preparation(home):
    bundle, _ = make_bundle(home)
    rel = velkit.places.relative(home, companion(home, "setup.json"))
    home.mkdir(os.path.dirname(rel))
    home.write(rel, json.dumps({"operation_id": "A" * 32, "payload_sha256": "0" * 64, "config": "/c",
                                "state": "/s", "phase": "configuring"}))
    tool = Tool(home, app=bundle)
    try:
        tool.ok("prepare_at_launch")
        assert core_commands(home) == []
        view = tool.ok("setup_view")
        assert (view["error"], view["require_idle"], view["operation"]) == (
            "setup_record_unavailable", "original_setup_required", None)
        assert tool.ok("refresh", interval_ms=0) is False
    finally:
        tool.kill()


def test_killed_while_submitting_is_resumed_by_restore(home):
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"install_sleep": 60})
    tool = Tool(home, app=bundle)
    tool.send({"op": "prepare_at_launch"})
    assert velkit.poll(lambda: any(c[:1] == ["install"] for c in core_commands(home)), 30)
    tool.kill()
    install = [c for c in fake_lines(home, "core-calls.jsonl") if "install" in c["argv"]][0]
    os.kill(install["pid"], signal.SIGKILL)
    assert record(home)["phase"] == "submitting"

    write_fake(home, "core.json", {"polls_to_complete": 0})
    again = Tool(home, app=bundle, settle_limit="30s")
    try:
        view = again.ok("setup_view")
        assert (view["operation"], view["status"], view["installing"]) == (record(home)["operation_id"], None,
                                                                          False)
        again.ok("prepare_at_launch")  # a record exists: nothing at launch
        assert again.ok("refresh", interval_ms=0) is False  # nothing proven in this run yet
        assert again.ok("restore", interval_ms=0) is None
        view = again.ok("setup_view")
        assert view["error"] is None and view["installing"] is True
        assert again.ok("settle", limit_ms=30000) is None
        assert record(home)["phase"] == "completed"
        assert again.ok("observer_snapshot")["status"] == "checking"
        assert [c[0] for c in core_commands(home)].count("install") == 1
    finally:
        again.kill()


def test_changed_payload_interpreter(home):
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"polls_to_complete": 1000})
    tool = Tool(home, app=bundle, settle_limit="1500ms")
    try:
        tool.ok("prepare_at_launch")
        assert record(home)["phase"] == "submitting"
        assert tool.ok("setup_view")["installing"] is True
        python = bundle + "/Contents/Resources/runtime/payload/python/bin/python3"
        with open(python, "a") as f:
            f.write("# changed\n")
        calls = len(core_commands(home))
        assert tool.ok("settle", limit_ms=5000) == "payload_changed"
        assert len(core_commands(home)) == calls  # nothing was started
        view = tool.ok("setup_view")
        assert (view["status"], view["error"], view["installing"]) == ("unknown", "payload_changed", False)
    finally:
        tool.kill()


def test_unplaced_or_unsigned_copy_logs_the_failure(home):
    for where, signed, code in [("Downloads", True, "move_to_applications"),
                                ("Applications", False, "app_signature_unverified")]:
        bundle, _ = make_bundle(home, where=where, signed=signed)
        tool = Tool(home, app=bundle)
        try:
            assert tool.call("trusted_app") == {"error": code}
            tool.ok("prepare_at_launch")
        finally:
            status, err = tool.close()
        assert "setup_at_launch_failed: " + code + "\n" in err
        line = connection_log(home)[-1].split(" ")
        assert line[1:] == ["0.3.2", "setup_at_launch_failed", code]
        assert core_commands(home) == []
        velkit.run(["rm", "-rf", bundle], as_user=False)


@pytest.mark.parametrize("config", ["default", "XDG_CONFIG_HOME"])
def test_login_item(home, config):
    # The entry goes to $XDG_CONFIG_HOME/autostart when the variable is set (absolute), as XDG autostart says.
    env = {}
    config_home = os.path.join(home.path, ".config")
    if config == "XDG_CONFIG_HOME":
        config_home = home.mkdir("xdg-config")
        env = {"XDG_CONFIG_HOME": config_home}
    bundle, _ = make_bundle(home)
    entry = os.path.join(config_home, "autostart", IDENTIFIER + ".desktop")
    tool = Tool(home, app=bundle, env=env)
    try:
        assert tool.call("set_login", enable=True) == {"ok": "enabled"}
        text = open(entry).read()
        assert 'Exec="%s/Contents/MacOS/Velmora"' % bundle in text.splitlines()
        assert tool.call("set_login", enable=True) == {"ok": "enabled"}
        assert tool.call("set_login", enable=False) == {"ok": "not_registered"}
        assert not os.path.exists(entry)
        # Turned off by the person: left as it is, whatever is asked.
        for line in ("Hidden=true", "X-GNOME-Autostart-enabled=false"):
            mine = "[Desktop Entry]\nType=Application\nName=Velmora\nExec=/bin/true\n" + line + "\n"
            home.write(os.path.relpath(entry, home.path), mine, 0o644)
            for enable in (True, False):
                assert tool.call("set_login", enable=enable) == {"ok": "requires_approval"}
                assert open(entry).read() == mine
    finally:
        tool.kill()
    if config != "default":
        assert not os.path.exists(os.path.join(home.path, ".config", "autostart"))
    os.unlink(entry)
    unplaced, _ = make_bundle(home, where="Downloads")
    other = Tool(home, app=unplaced, env=env)
    try:
        assert other.call("set_login", enable=True) == {"error": "move_to_applications"}
        assert not os.path.exists(entry)
    finally:
        other.kill()
