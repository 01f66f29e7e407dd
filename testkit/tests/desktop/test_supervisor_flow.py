"""The supervisor's passes with the native driver against this build's signed bundle (the fake core payload
attached by launch preparation, and the in-app connector with the fake connector payload)."""

import json
import os
import shutil
import subprocess

import velkit
from runtimekit import (IDENTIFIER, Tool, chown_tree, companion, connector_calls, make_connector_app, make_payload,
                        write_fake)


def make_full_bundle(home):
    staging = os.path.join(home.path, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    make_payload(staging)
    make_connector_app(os.path.join(staging, "runtime"))
    parent = os.path.join(home.path, "Applications")
    os.makedirs(parent, exist_ok=True)
    bundle = os.path.join(parent, "Velmora.app")
    r = subprocess.run([velkit.binary("velmora-bundle"), "--out=" + bundle, "--resources=" + staging],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    shutil.rmtree(staging)
    chown_tree(home.user, home.path)
    return bundle


def remote_access_calls(home):
    return [json.loads(c["stdin"]) for c in connector_calls(home) if c["argv"] == ["companion", "remote-access"]]


def test_switching_on_reaches_the_connector_once(home):
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    tool = Tool(home, app=bundle)
    try:
        tool.ok("prepare_at_launch")
        snap = tool.ok("set_remote_access", enabled=True, expected_revision=None)
        assert (snap["state"], snap["revision"]) == ("starting", 1)
        assert tool.ok("supervise", passes=1) is None
        # The login item was registered on the requested pass.
        assert os.path.exists(os.path.join(home.path, ".config", "autostart", IDENTIFIER + ".desktop"))
        sent = remote_access_calls(home)
        assert len(sent) == 1, sent
        assert sent[0]["intent_path"] == companion(home, "remote-access.json")
        assert sent[0]["revision"] == 1
        owner = json.load(open(companion(home, "remote-access-owner.json")))
        assert owner["connector_revision"] == 1 and owner["pending"] == []
        assert tool.ok("supervise", passes=2) in (None,)
        assert len(remote_access_calls(home)) == 1
    finally:
        tool.kill()


def test_a_new_process_asks_about_an_interrupted_apply_and_sends_nothing_new(home):
    bundle = make_full_bundle(home)
    write_fake(home, "core.json", {"installed": True})
    write_fake(home, "connector-entry.json", {"script": {"companion remote-access": {"hold": True}}})
    tool = Tool(home, app=bundle)
    try:
        tool.ok("prepare_at_launch")
        tool.ok("set_remote_access", enabled=True, expected_revision=None)
        tool.send({"op": "supervise", "passes": 1})
        assert velkit.poll(lambda: len(remote_access_calls(home)) == 1, 60)
    finally:
        tool.kill()
    owner = json.load(open(companion(home, "remote-access-owner.json")))
    [pending] = owner["pending"]
    assert remote_access_calls(home)[0]["operation_id"] == pending

    # The payload still runs that operation.
    write_fake(home, "connector-entry.json", {"operations": {
        pending: {"operation_id": pending, "action": "remote-access", "status": "unknown"}}})
    again = Tool(home, app=bundle)
    try:
        again.ok("prepare_at_launch")
        assert again.ok("supervise", passes=2) == "remote_access_original_required"
        polls = [json.loads(c["stdin"]) for c in connector_calls(home) if c["argv"] == ["companion", "operation"]]
        assert {"operation_id": pending} in polls
        assert len(remote_access_calls(home)) == 1
        snap = again.ok("observe")
        assert (snap["state"], snap["error"], snap["operation_id"]) == (
            "error", "remote_access_original_required", pending)
    finally:
        again.kill()
        # The held payload process ends once it is let go.
        open(os.path.join(home.path, "fake", "release"), "w").close()
