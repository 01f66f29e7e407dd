"""The `vel` command line: subcommands, usage errors, flags, exit statuses and the daemon's home check."""

import os
import re
import subprocess

import pytest

import velkit
from velkit import LOG_STAMP, USAGE, run

DAEMON_FLAGS = (
    "  -core-config string\n"
    "    \tCore's configuration, if not its default\n"
    "  -core-python string\n"
    "    \tCore's Python interpreter\n"
    "  -core-state string\n"
    "    \tCore's state directory, if not its default\n"
)


def vel(*args, home=None, env=None):
    return run([velkit.binary("vel")] + list(args), home=home, env=env)


USAGE_ERRORS = [
    [],
    ["help", "daemon"],
    ["--help", "x"],
    ["-help"],
    ["--version", "x"],
    ["Daemon"],
    ["daemon"],
    ["daemon", "-core-python", ""],
    ["daemon", "-core-python=", "-core-state", "s"],
    ["daemon", "-core-config", "c", "-core-state", "s"],
    ["daemon", "-core-python", "/usr/bin/python3", "extra"],
    ["daemon", "-core-python", "p", "--", "-core-state"],
    ["proxy"],
    ["proxy", "-state", "/tmp/s"],
    ["proxy", "a.vel", "b.vel"],
    ["proxy", "-state=/tmp/s", "a", "b", "c"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS, ids=lambda a: " ".join(a) or "(none)")
def test_usage_errors_print_the_usage_text_and_exit_2(home, args):
    r = vel(*args, home=home)
    assert r.returncode == 2
    assert r.stderr == USAGE
    assert r.stdout == b""


@pytest.mark.parametrize(
    "args,message",
    [
        (["daemon", "-nope"], "flag provided but not defined: -nope"),
        (["daemon", "-core-python"], "flag needs an argument: -core-python"),
        (["daemon", "---core-python", "p"], "bad flag syntax: ---core-python"),
        (["proxy", "-bogus", "h"], "flag provided but not defined: -bogus"),
    ],
)
def test_bad_flags_print_the_parser_message_and_the_flag_list(home, args, message):
    r = vel(*args, home=home)
    assert r.returncode == 2
    text = r.stderr.decode()
    assert text.startswith(message + "\nUsage of " + args[0] + ":\n")
    if args[0] == "daemon":
        assert text.endswith(DAEMON_FLAGS)


@pytest.mark.parametrize("flag", ["-h", "-help", "--help", "--h"])
def test_help_lists_the_flags_and_exits_0(home, flag):
    r = vel("daemon", flag, home=home)
    assert r.returncode == 0
    assert r.stderr.decode() == "Usage of daemon:\n" + DAEMON_FLAGS
    r = vel("proxy", flag, home=home)
    assert r.returncode == 0
    assert r.stderr.decode() == (
        "Usage of proxy:\n  -state string\n    \tthe daemon's state directory (default \"%s\")\n" % home.state_dir
    )


@pytest.mark.parametrize("args, out", [
    (["--help"], USAGE), (["-h"], USAGE), (["help"], USAGE), (["--version"], b"vel 0.3.2\n"),
])
def test_help_and_version_on_standard_output(home, args, out):
    r = vel(*args, home=home)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


def test_the_daemon_refuses_root_before_reading_anything():
    # As root (the test runner's own user, or root of a user namespace): the refusal is the only line, before
    # the flags (here a usage error) or HOME (here missing) are looked at.
    argv = [velkit.binary("vel"), "daemon", "-core-python", "", "extra"]
    if os.geteuid() != 0:
        argv = ["unshare", "--user", "--map-root-user"] + argv
    r = subprocess.run(argv, env={"PATH": "/usr/bin:/bin"}, capture_output=True, timeout=60)
    assert r.returncode == 1, r.stderr
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and re.fullmatch(LOG_STAMP + "native: VEL SSH runs only as a non-root user", lines[0])
    assert r.stdout == b""


@pytest.mark.parametrize("home_value", [None, "", "relative/home", "~"])
def test_the_daemon_needs_an_absolute_home(home_value):
    env = velkit.base_env()
    if home_value is not None:
        env["HOME"] = home_value
    r = vel("daemon", "-core-python", "X", env=env)
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert re.fullmatch(LOG_STAMP + "native: the daemon needs its user's absolute HOME", lines[0])


NO_SERVICE = "vel: the Velmora Code service is not running on this computer\n"


@pytest.mark.parametrize(
    "args,status,text",
    [
        (["proxy", "b.vel"], 255, NO_SERVICE),
        (["proxy", "-state", "/tmp/x", "b.vel"], 255, NO_SERVICE),
        (["github", "pr", "list"], 1, "vel: run vel github inside a Velmora SSH session\n"),
    ],
)
def test_client_commands_fail_plainly_without_their_service(home, args, status, text):
    r = vel(*args, home=home)
    assert r.returncode == status
    assert r.stderr.decode() == text
    assert r.stdout == b""


def test_daemon_flags_in_any_order_start_the_daemon(home, start_daemon):
    d = start_daemon(args=["-core-state", "/tmp/cs", "-core-config=/tmp/cc"], core_python="/usr/bin/python3")
    d.wait_locked()
    assert d.stop() == 0
