"""Launch-agent management (`ensure`) with a stand-in for `systemctl --user` that logs its arguments and runs the
unit's ExecStart on `start`: the trusted bundle's Velmora runs as the agent and starts the real `vel daemon`."""

import json
import os
import shutil
import signal
import time

import pytest

import velkit
from daemonkit import Cloud, Machine
from runtimekit import FAKES, Tool, bundle_exe, make_bundle

UNIT = "app.velmora.vel.service"


class Systemctl:
    """The fake's state and log in the home."""

    def __init__(self, home):
        self.home = home
        self.dir = home.mkdir(".fake-systemctl")
        self.program = os.path.join(self.dir, "systemctl")
        shutil.copy(os.path.join(FAKES, "systemctl.py"), self.program)
        os.chmod(self.program, 0o755)
        home.user.chown(self.program)

    def set(self, **state):
        cur = self.state()
        cur.update(state)
        path = os.path.join(self.dir, "state.json")
        with open(path, "w") as f:
            json.dump(cur, f)
        self.home.user.chown(path)

    def state(self):
        try:
            with open(os.path.join(self.dir, "state.json")) as f:
                return json.load(f)
        except OSError:
            return {}

    def calls(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [json.loads(line)[1] if len(json.loads(line)) > 1 else "" for line in f]
        except OSError:
            return []

    def argvs(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def clear_log(self):
        path = os.path.join(self.dir, "log")
        if os.path.exists(path):
            os.unlink(path)

    def stop_unit(self):
        """Stops the unit as systemd would with KillMode=mixed: the agent and the daemon it started, which share
        the session (and process group) the fake's `start` made for the agent."""
        pid = self.state().get("pid")
        if pid:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def agent_json(home, env=None):
    return velkit.places.agent_file(home, env)


def daemon_pid(m):
    with open(os.path.join(m.home.state_dir, "daemon.lock")) as f:
        return int(f.read())


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def test_ensure_from_nothing_to_a_running_daemon_then_current_then_replaced():
    cloud = Cloud()
    m = Machine(cloud, "dev_launch")
    ctl = Systemctl(m.home)
    bundle, _ = make_bundle(m.home)
    tool = Tool(m.home, app=bundle, options=["--systemctl=" + ctl.program])
    try:
        m.conn.set_intent(True)
        app = tool.ok("app_identity")
        st = os.stat(bundle_exe(bundle))
        assert app == "0.3.2:%d:%d" % (st.st_dev, st.st_ino)
        text = tool.ok("definition", app=app, daemon=m.home.place_binary("vel"), python=m.core, config=m.core_config,
                       state=m.core_dir)
        assert tool.ok("ensure", text=text) is None
        with open(agent_json(m.home)) as f:
            assert f.read() == text
        with open(os.path.join(m.home.path, ".config/systemd/user", UNIT)) as f:
            unit = f.read()
        assert ('\nExecStart="%s/Contents/MacOS/Velmora" vel\n' % bundle) in unit
        assert "\nKillMode=mixed\n" in unit
        assert all(a[0] == "--user" for a in ctl.argvs())
        assert ctl.calls() == ["show", "is-enabled", "daemon-reload", "enable", "is-enabled", "show", "show",
                               "show", "start", "show"]
        assert ctl.argvs()[0] == ["--user", "show", "--property=LoadState,MainPID,ExecMainStartTimestamp",
                                  "--timestamp=us+utc", UNIT]
        assert ["--user", "enable", UNIT] in ctl.argvs()
        m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        first = daemon_pid(m)
        assert cmdline(first)[1:] == [b"daemon", b"-core-python", m.core.encode(), b"-core-config",
                                      m.core_config.encode(), b"-core-state", m.core_dir.encode()]

        # Current: four prints and nothing else.
        ctl.clear_log()
        mtime = os.stat(agent_json(m.home)).st_mtime_ns
        assert tool.ok("ensure", text=text) is None
        assert ctl.calls() == ["show", "is-enabled", "show", "show", "show"]
        assert ctl.calls().count("show") == 4
        assert os.stat(agent_json(m.home)).st_mtime_ns == mtime

        # New arguments: the older daemon gets SIGTERM (through the agent) and a new one starts with them.
        other_state = m.home.mkdir("core2")
        shutil.copy(m.core_config, os.path.join(other_state, "config.json"))
        m.home.user.chown(os.path.join(other_state, "config.json"))
        text2 = tool.ok("definition", app=app, daemon=m.home.place_binary("vel"), python=m.core,
                        config=os.path.join(other_state, "config.json"), state=other_state)
        ctl.clear_log()
        assert tool.ok("ensure", text=text2) is None
        calls = ctl.calls()
        assert calls[:5] == ["show", "is-enabled", "show", "show", "kill"], calls
        assert calls[-2:] == ["start", "show"], calls
        assert ["--user", "kill", "--kill-whom=main", "--signal=SIGTERM", UNIT] in ctl.argvs()
        assert not os.path.exists("/proc/%d" % first) or open("/proc/%d/stat" % first).read().split()[2] == "Z"
        m.wait_status(lambda s: s["connected"])
        second = daemon_pid(m)
        assert second != first
        assert cmdline(second)[-4:] == [b"-core-config", os.path.join(other_state, "config.json").encode(),
                                        b"-core-state", other_state.encode()]
    finally:
        tool.close()
        ctl.stop_unit()
        m.close()
        cloud.close()


def test_masked_needs_approval_and_enables_nothing(home):
    ctl = Systemctl(home)
    ctl.set(masked=True)
    bundle, _ = make_bundle(home)
    tool = Tool(home, app=bundle, options=["--systemctl=" + ctl.program])
    try:
        text = tool.ok("definition", app="0.3.2:1:1", daemon="/d/vel", python="/p", config="/c", state="/s")
        assert tool.call("ensure", text=text) == {"error": "code_agent_requires_approval"}
        assert "enable" not in ctl.calls() and "daemon-reload" not in ctl.calls()
        assert os.path.exists(agent_json(home))
    finally:
        tool.close()


def test_enabled_but_not_loaded_registers_once(home):
    ctl = Systemctl(home)
    bundle, _ = make_bundle(home)
    home.mkdir(".config/systemd/user")
    home.write(".config/systemd/user/" + UNIT, "[Service]\nExecStart=/bin/false\n")
    ctl.set(enabled=True, loaded=False)
    tool = Tool(home, app=bundle, options=["--systemctl=" + ctl.program])
    try:
        text = tool.ok("definition", app="0.3.2:1:1", daemon="/d/vel", python="/p", config="/c", state="/s")
        # The unit runs the trusted executable now; its daemon fails (no such vel), so nothing stays running.
        got = tool.call("ensure", text=text)
        assert got == {"error": "code_agent_start_unverified"}
        calls = ctl.calls()
        assert calls[:6] == ["show", "is-enabled", "daemon-reload", "enable", "is-enabled", "show"], calls
    finally:
        tool.close()
        ctl.stop_unit()


def test_a_hanging_systemctl_is_killed_at_15_seconds(home):
    ctl = Systemctl(home)
    ctl.set(hang=["show"])
    bundle, _ = make_bundle(home)
    tool = Tool(home, app=bundle, options=["--systemctl=" + ctl.program])
    try:
        text = tool.ok("definition", app="0.3.2:1:1", daemon="/d/vel", python="/p", config="/c", state="/s")
        start = time.monotonic()
        assert tool.call("ensure", text=text) == {"error": "code_agent_unavailable"}
        took = time.monotonic() - start
        assert 14.5 <= took < 25, took
    finally:
        tool.close()


def test_an_untrusted_copy_writes_and_runs_nothing(home):
    ctl = Systemctl(home)
    bundle, _ = make_bundle(home, where="Downloads")
    tool = Tool(home, app=bundle, options=["--systemctl=" + ctl.program])
    try:
        text = tool.ok("definition", app="0.3.2:1:1", daemon="/d/vel", python="/p", config="/c", state="/s")
        got = tool.call("ensure", text=text)
        assert "error" in got and got["error"] != "code_agent_unavailable", got
        assert not os.path.exists(agent_json(home))
        assert ctl.calls() == []
    finally:
        tool.close()
    unsigned, _ = make_bundle(home, signed=False)
    tool = Tool(home, app=unsigned, options=["--systemctl=" + ctl.program])
    try:
        assert tool.call("ensure", text=text) == {"error": "app_signature_unverified"}
        assert not os.path.exists(agent_json(home)) and ctl.calls() == []
    finally:
        tool.close()


DAEMON = """#!/bin/sh
# Stands in for vel daemon: says what it was started with, then waits to be stopped.
printf '%s\\n' "$@" > "$HOME/daemon.args"
exec /bin/sleep 600
"""


@pytest.mark.parametrize("unit", ["none yet", "written for another data home"])
def test_the_agent_reads_the_agent_file_of_the_applications_data_home(home, unit):
    # The application's data and config homes are not the defaults, and the service manager's environment
    # (the fake's, like a user manager's) has no XDG variable: the unit lies in $XDG_CONFIG_HOME/systemd/user
    # and tells its agent where agent.json is.
    env = {"XDG_DATA_HOME": home.mkdir("xdg data"), "XDG_CONFIG_HOME": home.mkdir("xdg-config")}
    units = os.path.join(env["XDG_CONFIG_HOME"], "systemd", "user")
    ctl = Systemctl(home)
    bundle, _ = make_bundle(home)
    if unit != "none yet":
        home.mkdir(os.path.relpath(units, home.path))
        home.write(os.path.relpath(os.path.join(units, UNIT), home.path),
                   '[Service]\nEnvironment="XDG_DATA_HOME=%s/elsewhere"\nExecStart="%s" vel\n'
                   % (home.path, bundle_exe(bundle)))
        ctl.set(enabled=True, loaded=True)
    home.mkdir("daemon", 0o755)
    daemon = home.write("daemon/vel", DAEMON, 0o755)
    tool = Tool(home, app=bundle, options=["--systemctl=" + ctl.program], env=env)
    try:
        text = tool.ok("definition", app=tool.ok("app_identity"), daemon=daemon, python="/p", config="/c",
                       state="/s")
        assert tool.ok("ensure", text=text) is None
        with open(agent_json(home, env)) as f:
            assert f.read() == text
        with open(os.path.join(units, UNIT)) as f:
            assert '\nEnvironment="XDG_DATA_HOME=%s"\n' % env["XDG_DATA_HOME"] in f.read()
        assert not os.path.exists(os.path.join(home.path, ".config"))
        args = os.path.join(home.path, "daemon.args")
        assert velkit.poll(lambda: os.path.exists(args) and os.path.getsize(args) > 0, 30)
        with open(args) as f:
            assert f.read().split("\n")[:2] == ["daemon", "-core-python"]
    finally:
        tool.close()
        ctl.stop_unit()
