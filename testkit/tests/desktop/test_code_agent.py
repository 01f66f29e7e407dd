"""The code agent: agent.json as the application writes it and the agent reads it, and `Velmora vel` running the
daemon named there, relaying signals and exiting with its status."""

import json
import os
import shutil
import signal
import stat
import time

import pytest

import velkit
from daemonkit import Cloud, Machine
from runtimekit import Tool

AGENT = velkit.places.relative("/h", velkit.places.agent_file("/h"))  # below the home folder


def agent_path(home):
    return os.path.join(home.path, AGENT)


def write_agent(home, data, mode=0o600):
    home.mkdir(os.path.dirname(AGENT))
    return home.write(AGENT, data, mode)


def binding(daemon="/bin/true", python="/usr/bin/python3", config="/c.json", state="/s", app="0.3.2:1:2"):
    return {"app": app, "daemon": daemon, "python": python, "config": config, "state": state}


def script(home, name, body):
    """An executable shell script in the home, owned by its user."""
    return home.write(name, "#!/bin/sh\n" + body + "\n", 0o755)


def agent(home, env=None):
    return velkit.Process([velkit.binary("Velmora"), "vel"],
                          env=velkit.base_env(home) if env is None else env, user=home.user)


def test_definition_and_write(home):
    tool = Tool(home)
    try:
        text = tool.ok("definition", app="0.3.2:5:6", daemon="/p/vel", python="/p/py", config="/c", state="/s")
        assert text == '{"app":"0.3.2:5:6","daemon":"/p/vel","python":"/p/py","config":"/c","state":"/s"}'
        bad = [dict(state="rel/s"), dict(app=""), dict(daemon="vel"), dict(python=""), dict(config="c")]
        for change in bad:
            b = dict(binding(), **change)
            assert tool.call("definition", **b) == {"error": "code_agent_invalid"}, change
        # Not written by `definition`.
        assert not os.path.exists(agent_path(home))

        assert tool.ok("write_agent", text=text) is None
        with open(agent_path(home), "rb") as f:
            assert f.read() == text.encode()
        st = os.stat(agent_path(home))
        assert stat.S_IMODE(st.st_mode) == 0o600
        assert stat.S_IMODE(os.stat(os.path.dirname(agent_path(home))).st_mode) == 0o700
        # The same text again leaves the file alone.
        time.sleep(0.05)
        assert tool.ok("write_agent", text=text) is None
        assert os.stat(agent_path(home)).st_mtime_ns == st.st_mtime_ns
        assert os.stat(agent_path(home)).st_ino == st.st_ino
        # A file larger than 64 KiB is replaced without being read.
        home.write(AGENT, b"x" * 70000)
        assert tool.ok("write_agent", text=text) is None
        with open(agent_path(home), "rb") as f:
            assert f.read() == text.encode()
        # No temporary file is left behind.
        assert os.listdir(os.path.dirname(agent_path(home))) == ["agent.json"]
    finally:
        tool.close()


def test_write_refuses_links_and_shared_folders(home):
    tool = Tool(home)
    try:
        text = tool.ok("definition", **binding())
        write_agent(home, "{}")
        os.unlink(agent_path(home))
        target = home.write("elsewhere.json", text)
        os.symlink(target, agent_path(home))
        assert tool.call("write_agent", text=text) == {"error": "code_agent_owner_changed"}
        assert os.path.islink(agent_path(home))
        os.unlink(agent_path(home))
        os.chmod(os.path.dirname(agent_path(home)), 0o775)
        assert tool.call("write_agent", text=text) == {"error": "code_agent_unsafe_path"}
        assert not os.path.exists(agent_path(home))
    finally:
        tool.close()


def test_write_makes_private_folders_under_a_loose_umask(home):
    tool = Tool(home, umask=0o002)
    try:
        text = tool.ok("definition", **binding())
        assert tool.ok("write_agent", text=text) is None
        for d in (".local", ".local/share", ".local/share/Velmora", ".local/share/Velmora/Code"):
            assert stat.S_IMODE(os.stat(os.path.join(home.path, d)).st_mode) == 0o700, d
        assert tool.ok("write_agent", text=text + " ") is None
    finally:
        tool.close()


def test_exit_status_table(home):
    """Every failure before the start gives 78 and starts nothing; the daemon's end is the agent's."""
    marker = os.path.join(home.path, "started")
    daemon = script(home, "daemon.sh", 'touch "%s"; exit 3' % marker)
    good = json.dumps(binding(daemon=daemon))
    cases = [
        ("no home", good, 0o600, "nohome", 78),
        ("a valid file", good, 0o600, None, 3),
        ("keys in another order, white space around",
         "\r\n\t " + json.dumps(dict(reversed(list(binding(daemon=daemon).items())))) + " \n", 0o600, None, 3),
        ("exactly 64 KiB", good + " " * (65536 - len(good)), 0o600, None, 3),
        ("one byte more", good + " " * (65537 - len(good)), 0o600, None, 78),
        ("group-writable", good, 0o620, None, 78),
        ("other-writable", good, 0o602, None, 78),
        ("relative python", json.dumps(binding(daemon=daemon, python="py")), 0o600, None, 78),
        ("a sixth key", json.dumps(dict(binding(daemon=daemon), extra="x")), 0o600, None, 78),
        ("a repeated key", good[:-1] + ',"app":"x"}', 0o600, None, 78),
        ("a number", json.dumps(dict(binding(daemon=daemon), app=1)), 0o600, None, 78),
        ("a missing key", json.dumps({k: v for k, v in binding(daemon=daemon).items() if k != "state"}),
         0o600, None, 78),
        ("a key in capitals", json.dumps({("App" if k == "app" else k): v for k, v in
                                          binding(daemon=daemon).items()}), 0o600, None, 78),
        ("text after the object", good + " {}", 0o600, None, 78),
        ("a symbolic link", good, 0o600, "link", 78),
        ("a named pipe", None, 0o600, "fifo", 78),
        ("no file", None, 0o600, "missing", 78),
        ("a daemon that cannot start", json.dumps(binding(daemon="/nonexistent/vel")), 0o600, None, 78),
    ]
    for name, data, mode, how, want in cases:
        if os.path.lexists(agent_path(home)):
            os.unlink(agent_path(home))
        if os.path.exists(marker):
            os.unlink(marker)
        home.mkdir(os.path.dirname(AGENT))
        env = velkit.base_env(home)
        if how == "nohome":
            write_agent(home, data, mode)
            env.pop("HOME")
        elif how == "link":
            target = home.write("target.json", data)
            os.symlink(target, agent_path(home))
        elif how == "fifo":
            os.mkfifo(agent_path(home), 0o600)
            home.user.chown(agent_path(home))
        elif how != "missing":
            write_agent(home, data, mode)
        p = agent(home, env)
        assert p.wait(timeout=20) == want, name
        assert p.stderr() == "" and p.stdout() == "", name
        assert os.path.exists(marker) == (want == 3), name


def test_a_daemon_others_may_rewrite_is_refused(home):
    """The daemon program and every folder above it (up to the home) must be the user's or root's and writable
    by no one else, or the agent exits 78 without starting it."""
    marker = os.path.join(home.path, "started")
    root = os.geteuid() == 0
    cases = [
        # name, the program's folder in the home (mode), the program's mode, its owner (None: the user's), want
        ("the user's program in the home", "progs", 0o755, 0o755, None, 3),
        ("a private folder", "progs", 0o700, 0o700, None, 3),
        ("a program others may write", "progs", 0o755, 0o777, None, 78),
        ("a program its group may write", "progs", 0o755, 0o775, None, 78),
        ("a folder others may write", "progs", 0o777, 0o755, None, 78),
        ("a folder open to all but sticky, as /tmp", "progs", 0o1777, 0o755, None, 78),
        ("a folder above the program others may write", "open/progs", 0o755, 0o755, None, 78),
    ]
    if root:
        cases += [("root's program", "progs", 0o755, 0o755, 0, 3),
                  ("another account's program", "progs", 0o755, 0o755, 65533, 78)]
    for name, folder, folder_mode, mode, owner, want in cases:
        for top in ("progs", "open"):
            if os.path.lexists(os.path.join(home.path, top)):
                shutil.rmtree(os.path.join(home.path, top))
        if folder == "open/progs":
            home.mkdir("open", 0o777)
        home.mkdir(folder, folder_mode)
        program = script(home, folder + "/daemon.sh", 'touch "%s"; exit 3' % marker)
        os.chmod(program, mode)
        if owner is not None:
            os.chown(program, owner, owner)
        if os.path.exists(marker):
            os.unlink(marker)
        write_agent(home, json.dumps(binding(daemon=program)))
        p = agent(home)
        assert p.wait(timeout=20) == want, name
        assert os.path.exists(marker) == (want == 3), name
    # Reached through a link, the program is judged where it is.
    shutil.rmtree(os.path.join(home.path, "progs"))
    home.mkdir("progs", 0o777)
    program = script(home, "progs/daemon.sh", 'touch "%s"; exit 3' % marker)
    os.symlink(program, os.path.join(home.path, "daemon-link"))
    write_agent(home, json.dumps(binding(daemon=os.path.join(home.path, "daemon-link"))))
    assert agent(home).wait(timeout=20) == 78
    assert not os.path.exists(marker)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a folder of another account")
def test_a_link_in_another_accounts_folder_is_refused(home):
    """A path to the user's own program through a link in a folder of another account is refused: that account
    could point the link at its own program at any moment. The same link in the user's folder is taken."""
    marker = os.path.join(home.path, "started")
    home.mkdir("progs", 0o755)
    program = script(home, "progs/daemon.sh", 'touch "%s"; exit 3' % marker)
    for folder, owner, want in (("theirs", 65533, 78), ("mine", None, 3)):
        home.mkdir(folder, 0o755)
        link = os.path.join(home.path, folder, "vel")
        os.symlink(program, link)
        if owner is not None:
            os.lchown(link, owner, owner)
            os.chown(os.path.dirname(link), owner, owner)
        if os.path.exists(marker):
            os.unlink(marker)
        write_agent(home, json.dumps(binding(daemon=link)))
        assert agent(home).wait(timeout=20) == want, folder
        assert os.path.exists(marker) == (want == 3), folder


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a file of another user")
def test_file_of_another_user(home):
    daemon = script(home, "daemon.sh", "exit 3")
    write_agent(home, json.dumps(binding(daemon=daemon)))
    os.chown(agent_path(home), 0, 0)
    assert agent(home).wait(timeout=20) == 78


def test_signals_and_statuses(home):
    ready = os.path.join(home.path, "ready")
    args = os.path.join(home.path, "args")
    # Records its arguments, then waits for a signal and exits with a status naming it.
    daemon = script(home, "daemon.sh",
                    'printf "%%s\\n" "$@" > "%s"; trap "exit 40" TERM; trap "exit 41" INT; trap "exit 42" HUP; '
                    'touch "%s"; while :; do sleep 0.05; done' % (args, ready))
    write_agent(home, json.dumps(binding(daemon=daemon, python="/py", config="/cfg", state="/st")))
    for sig, want in ((signal.SIGTERM, 40), (signal.SIGINT, 41), (signal.SIGHUP, 42)):
        if os.path.exists(ready):
            os.unlink(ready)
        p = agent(home)
        assert velkit.poll(lambda: os.path.exists(ready), 20)
        p.send_signal(sig)
        assert p.wait(timeout=20) == want, sig
    with open(args) as f:
        assert f.read().split("\n")[:-1] == ["daemon", "-core-python", "/py", "-core-config", "/cfg", "-core-state",
                                          "/st"]

    # Ended by a signal: 128 + its number.
    killer = script(home, "killer.sh", "kill -9 $$")
    write_agent(home, json.dumps(binding(daemon=killer)))
    assert agent(home).wait(timeout=20) == 137


def test_agent_runs_the_real_daemon():
    cloud = Cloud()
    m = Machine(cloud, "dev_agent")
    p = None
    try:
        m.conn.set_intent(True)
        write_agent(m.home, json.dumps(binding(daemon=m.home.place_binary("vel"), python=m.core, config=m.core_config,
                                               state=m.core_dir)))
        p = agent(m.home)
        assert m.wait_status(lambda s: s == {"connected": True, "in_use": False})
        with open(os.path.join(m.home.state_dir, "daemon.lock")) as f:
            daemon_pid = int(f.read())
        with open("/proc/%d/cmdline" % daemon_pid, "rb") as f:
            assert f.read().split(b"\0")[:-1] == [
                m.home.place_binary("vel").encode(), b"daemon", b"-core-python", m.core.encode(), b"-core-config",
                m.core_config.encode(), b"-core-state", m.core_dir.encode()]
        p.send_signal(signal.SIGTERM)
        # The daemon ends with 0 on SIGTERM, and so does the agent; the daemon is gone with it.
        assert p.wait(timeout=30) == 0
        assert not os.path.exists("/proc/%d" % daemon_pid)
        assert not os.path.exists(m.sock)
    finally:
        if p:
            p.kill()
        m.close()
        cloud.close()
