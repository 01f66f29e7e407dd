"""The preferences record and the native driver's answers, driven through velmora-runtime as the home's own
user: what reads as the defaults, what `set` writes, the login item's status words and the daemon's reason."""

import json
import os
import stat

import pytest

from runtimekit import IDENTIFIER, Tool, companion, make_bundle

DEFAULTS = {"format": 1, "notify_connection": True, "notify_updates": True, "auto_check_updates": True,
            "auto_install_updates": False, "launch_at_login_off": False}
STORED = ('{"format":1,"notify_connection":false,"notify_updates":true,"auto_check_updates":false,'
          '"auto_install_updates":true,"launch_at_login_off":true}')


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def prefs_path(home):
    d = os.path.dirname(companion(home, "preferences.json"))
    os.makedirs(d, 0o700, exist_ok=True)
    home.user.chown(d)
    return companion(home, "preferences.json")


def put(home, text, mode=0o600):
    p = prefs_path(home)
    with open(p, "w") as f:
        f.write(text)
    home.user.chown(p)
    os.chmod(p, mode)
    return p


def _text(t):
    return lambda home: put(home, t)


def _link(home):
    target = put(home, STORED)
    os.rename(target, target + ".real")
    os.symlink(target + ".real", target)


def _fifo(home):
    p = prefs_path(home)
    os.mkfifo(p, 0o600)
    home.user.chown(p)


def _other_owner(home):
    p = put(home, STORED)
    os.chown(p, 0, 0)


@pytest.mark.parametrize("make", [
    lambda home: None,
    _text(STORED[:-1] + " " * (4097 - len(STORED)) + "}"),
    _text(STORED.replace('{"format":1,', '{"format":1,"notify_updates":true,')),
    _text(STORED.replace(',"auto_install_updates":true', "")),
    _text(STORED.replace("}", ',"theme":"dark"}')),
    _text(STORED.replace('"format":1', '"format":2')),
    _text(STORED.replace('"format":1', '"format":1.0')),
    _text(STORED.replace('"notify_updates":true', '"notify_updates":"true"')),
    _text(STORED + "x"),
    _fifo,
    _link,
    _other_owner,
], ids=["missing", "4097_bytes", "duplicate_key", "missing_key", "extra_key", "format_2", "format_1.0",
        "text_boolean", "trailing_text", "fifo", "link", "other_owner"])
def test_unreadable_files_read_as_the_defaults(home, tool, make):
    make(home)
    assert tool.ok("preferences") == DEFAULTS


def test_a_stored_record_reads_back_and_white_space_may_follow(home, tool):
    put(home, STORED + "\n  ")
    assert tool.ok("preferences") == json.loads(STORED)


def test_set_writes_the_compact_six_key_form(home, tool):
    put(home, "{broken")
    assert tool.ok("set_preference", key="launch_at_login", value=False) == dict(DEFAULTS, launch_at_login_off=True)
    assert tool.ok("set_preference", key="notify_updates", value=False) == dict(
        DEFAULTS, launch_at_login_off=True, notify_updates=False)
    p = companion(home, "preferences.json")
    assert open(p).read() == ('{"format":1,"notify_connection":true,"notify_updates":false,'
                              '"auto_check_updates":true,"auto_install_updates":false,"launch_at_login_off":true}')
    st = os.lstat(p)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == home.user.uid
    assert tool.ok("driver", name="login_off") is True
    assert tool.ok("set_preference", key="launch_at_login", value=True)["launch_at_login_off"] is False
    assert tool.ok("driver", name="login_off") is False
    assert tool.call("set_preference", key="format", value=True) == {"error": "bad_request"}


def test_login_item_status_words(home):
    bundle, _ = make_bundle(home)
    entry = os.path.join(home.path, ".config", "autostart", IDENTIFIER + ".desktop")
    t = Tool(home, app=bundle)
    try:
        assert t.ok("driver", name="login_status") == "not_registered"
        assert t.call("set_login", enable=True) == {"ok": "enabled"}
        assert t.ok("driver", name="login_status") == "enabled"
        text = open(entry).read()
        home.write(".config/autostart/" + IDENTIFIER + ".desktop", text + "Hidden=true\n", 0o644)
        assert t.ok("driver", name="login_status") == "requires_approval"
        home.write(".config/autostart/" + IDENTIFIER + ".desktop",
                   text.replace(bundle, bundle + ".gone"), 0o644)
        assert t.ok("driver", name="login_status") == "not_found"
    finally:
        t.kill()


def test_code_status_without_a_daemon(home, tool):
    assert tool.ok("driver", name="code_status") == "code_unavailable"
    assert tool.ok("driver", name="require_idle") is None


def test_code_status_is_the_real_daemons_reason(home):
    import daemonkit

    cloud = daemonkit.Cloud()
    machine = daemonkit.Machine(cloud, "dev_supervisor", home=home)
    tool = Tool(home)
    try:
        on = tool.ok("set_remote_access", enabled=True, expected_revision=None)
        machine.conn.name_intent(companion(home, "remote-access.json"))
        machine.start()
        machine.wait_status(lambda s: s["connected"] is True)
        assert tool.ok("driver", name="code_status") is None
        tool.ok("set_remote_access", enabled=False, expected_revision=on["revision"])
        machine.wait_status(lambda s: s.get("reason") == "offline", timeout=5)
        assert tool.ok("driver", name="code_status") == "offline"
    finally:
        tool.close()
        machine.daemon and machine.daemon.kill()
        cloud.close()
