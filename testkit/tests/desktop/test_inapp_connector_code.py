"""The code-service task over the in-app connector's machine: the agent file written from the selected
payload's `vel` and the attached core, the fingerprint that spares unchanged passes, and a failure logged once
and retried no sooner than 60 whole seconds later (the tool's monotonic clock moved by the test)."""

import json
import os
import subprocess
import time

import pytest

import velkit

from runtimekit import companion, connection_log
from test_code_agent_launch import Systemctl, agent_json
from test_inapp_connector import Machine

VEL = b"#!/bin/sh\nexit 0\n"


@pytest.fixture
def running():
    """A live process the fake service manager reports as the agent's main process."""
    p = subprocess.Popen(["sleep", "600"])
    yield p.pid
    p.kill()
    p.wait()


def machine(home, running, vel=True):
    ctl = Systemctl(home)
    # Started after any agent.json this test writes: no restart is asked for.
    ctl.set(pid=running, started_us=(time.time_ns() // 1000 + 10 * 365 * 86400 * 10 ** 6))
    m = Machine(home, v1_extra={"vel": VEL} if vel else None, options=["--systemctl=" + ctl.program])
    return m, ctl


def attachment(home):
    with open(companion(home, "attachment.json")) as f:
        return json.load(f)


def failures(home):
    return [line.split(" ", 2)[2] for line in connection_log(home) if " code_service_failed " in line]


def test_a_payload_without_vel_succeeds_without_an_agent(home, running):
    m, ctl = machine(home, running, vel=False)
    try:
        key = m.tool.ok("ensure_code")
        assert json.loads(key) == [m.app, m.v1, attachment(home), m.tool.ok("app_identity")]
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": None}
        assert not os.path.exists(agent_json(home)) and ctl.calls() == []
    finally:
        m.tool.kill()


def test_the_agent_file_follows_the_payload_and_the_attachment(home, running):
    m, ctl = machine(home, running)
    try:
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": None}
        with open(agent_json(home)) as f:
            agent = json.load(f)
        att = attachment(home)
        assert agent == {"app": m.tool.ok("app_identity"),
                         "daemon": os.path.join(os.path.realpath(os.path.join(
                             velkit.places.connector_versions(home), m.v1)), "vel"),
                         "python": att["access_python"], "config": att["config"], "state": att["state"]}
        # Unchanged inputs: the next passes touch neither the file nor the service manager.
        n = len(ctl.calls())
        assert n > 0
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": None}
        assert len(ctl.calls()) == n
    finally:
        m.tool.kill()


def test_a_failure_is_logged_once_and_retried_after_60_seconds(home, running):
    m, ctl = machine(home, running)
    try:
        code_dir = os.path.dirname(velkit.places.agent_file(home))
        home.mkdir(velkit.places.relative(home, code_dir), mode=0o775)
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": "code_agent_unsafe_path"}
        assert failures(home) == ["code_service_failed code_agent_unsafe_path"]
        assert m.tool.ok("code_service_pass") == {"ran": False, "result": None}
        m.tool.ok("clock", wall_ms=None, mono_offset_ms=50000)
        assert m.tool.ok("code_service_pass") == {"ran": False, "result": None}
        m.tool.ok("clock", wall_ms=None, mono_offset_ms=60000)
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": "code_agent_unsafe_path"}
        assert failures(home) == ["code_service_failed code_agent_unsafe_path"]  # the same code: one line
        os.chmod(code_dir, 0o700)
        m.tool.ok("clock", wall_ms=None, mono_offset_ms=120000)
        assert m.tool.ok("code_service_pass") == {"ran": True, "result": None}
        assert os.path.exists(agent_json(home))
    finally:
        m.tool.kill()


def test_a_selection_in_setup_stops_every_pass(home, running):
    m, ctl = machine(home, running)
    try:
        m.select({"app": m.app, "manifest": m.v1, "pending": [], "setup_id": "5" * 32})
        assert m.tool.ok("ensure_code") is None
        for _ in range(2):
            assert m.tool.ok("code_service_pass") == {"ran": True, "result": None}
        assert not os.path.exists(agent_json(home)) and ctl.calls() == []
    finally:
        m.tool.kill()
