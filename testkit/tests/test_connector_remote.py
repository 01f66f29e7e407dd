"""The connector's side of remote access, driven through velmora-runtime against the fake connector payload:
operation ids, the connection view and its checks, the remote-access contract, the remote status, the
tracked apply of an intent revision and the polling of its operation."""

import copy
import json
import os
import re

import pytest

from runtimekit import Tool, chown_tree, companion, connector_calls, make_connector_app, write_fake

PROD = "https://api.velmora.co"
T0 = 1_700_000_000_000
OP = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def write_selection(home, sel):
    d = os.path.dirname(companion(home, "x"))
    home.mkdir(os.path.relpath(d, home.path))
    p = companion(home, "connector-reference.json")
    with open(p, "w") as f:
        json.dump(sel, f)
    os.chmod(p, 0o600)
    home.user.chown(p)


def select(home, **kw):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    sel = {"app": app, "manifest": digest, "pending": []}
    sel.update(kw)
    write_selection(home, sel)
    return sel


def stored(home):
    with open(companion(home, "connector-reference.json")) as f:
        return json.load(f)


def scenario(home, **kw):
    write_fake(home, "connector-entry.json", kw)


def view(**over):
    v = {"protocol": 1, "binding": "b" * 64, "server": PROD, "observed_at_ms": T0,
         "capabilities": ["remote-access"], "paired": True,
         "remote_access": {"state": "ready", "managed": True, "enabled": True, "revision": 3,
                           "admission_blocked": False, "connector_stopped": False}}
    v.update(over)
    return v


def calls(home, *words):
    """The contract calls whose argv (after entry.py) starts with `words`, as (argv, request) pairs."""
    out = []
    for c in connector_calls(home):
        if c["argv"][:len(words)] == list(words):
            out.append((c["argv"], json.loads(c["stdin"]) if c["stdin"] else None))
    return out


# ---- operation ids ----

def test_new_operation_id_is_32_lower_hex_and_fresh(tool):
    ids = [tool.ok("new_operation_id") for _ in range(64)]
    assert all(re.fullmatch(r"[0-9a-f]{32}", i) for i in ids), ids
    assert len(set(ids)) == len(ids)
    # 64 ids of 16 random bytes use every hex digit somewhere; a fixed or truncated generator would not.
    assert set("".join(ids)) == set("0123456789abcdef")


# ---- the connection view's checks ----

@pytest.mark.parametrize("over,code", [
    ({}, None),
    ({"observed_at_ms": T0 - 90_000}, None),
    ({"observed_at_ms": T0 - 90_001}, "connector_observation_stale"),
    ({"observed_at_ms": T0 + 1}, "connector_observation_stale"),
    ({"observed_at_ms": float(T0)}, "connector_observation_stale"),
    ({"observed_at_ms": -1}, "connector_observation_stale"),
    ({"observed_at_ms": str(T0)}, "connector_observation_stale"),
    ({"observed_at_ms": None}, "connector_observation_stale"),
    ({"protocol": 2}, "connector_binding_changed"),
    ({"protocol": 1.0}, "connector_binding_changed"),
    ({"binding": "B" * 64}, "connector_binding_changed"),
    ({"binding": "b" * 63}, "connector_binding_changed"),
    ({"server": PROD + "/"}, "connector_server_unverified"),
    ({"server": "https://api.example.com"}, "connector_server_unverified"),
    # The order of the checks: a wrong binding is reported before a stale observation.
    ({"binding": None, "observed_at_ms": 0}, "connector_binding_changed"),
])
def test_validate_connection_view(home, tool, over, code):
    select(home)
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    answer = tool.call("validate_connection_view", view=view(**over))
    assert answer == ({"ok": None} if code is None else {"error": code})
    # Only a view that passed is remembered as the console's destination.
    context = tool.call("console_context")
    if code is None:
        assert context == {"ok": {"binding": "b" * 64, "selected": True, "server": PROD}}
    else:
        assert context == {"error": "help_context_unavailable"}


def test_validate_connection_view_against_the_stored_selection(home, tool):
    tool.ok("clock", wall_ms=T0, mono_offset_ms=0)
    sel = select(home)
    assert tool.call("validate_connection_view", view=view(), selection=sel) == {"ok": None}
    # A selection in setup is another binding than the stored one.
    assert tool.call("validate_connection_view", view=view(), selection=dict(sel, setup_id=OP)) == \
        {"error": "connector_binding_changed"}
    os.unlink(companion(home, "connector-reference.json"))
    assert tool.call("validate_connection_view", view=view(), selection=sel) == \
        {"error": "connector_not_selected"}
