"""Pairing through the native driver: the connector's guarded read, the sign-in decision, the login handoff
with the fake connector payload and the sign-in page handed to a recording opener."""

import json
import os
import urllib.parse

import pytest

from runtimekit import Tool, chown_tree, companion, connector_calls, make_connector_app, write_fake

SESSION = "A" * 21 + "-" + "b" * 20 + "_"  # 43 characters
SIGNED_OUT = {"status": "signed_out", "session_id": None, "account": None}

OPENER = """#!/bin/sh
# Records its arguments, one JSON list a line, and exits with the status in ./opener-status (0 without).
dir=$(dirname "$0")
/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$dir/opener-calls.jsonl"
exit $(cat "$dir/opener-status" 2>/dev/null || echo 0)
"""


@pytest.fixture
def opener(home):
    d = home.mkdir("bin")
    p = os.path.join(d, "xdg-open")
    with open(p, "w") as f:
        f.write(OPENER)
    os.chmod(p, 0o755)
    home.user.chown(p)
    return p


def opened(home):
    try:
        with open(os.path.join(home.path, "bin", "opener-calls.jsonl")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


@pytest.fixture
def tool(home, opener):
    t = Tool(home, options=["--opener=" + opener])
    yield t
    t.close()


def select(home):
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    p = companion(home, "connector-reference.json")
    os.makedirs(os.path.dirname(p), 0o700, exist_ok=True)
    with open(p, "w") as f:
        json.dump({"app": app, "manifest": digest, "pending": []}, f)
    os.chmod(p, 0o600)
    chown_tree(home.user, os.path.join(home.path, ".local"))


def stored_pending(home):
    with open(companion(home, "connector-reference.json")) as f:
        return json.load(f)["pending"]


def logins(home):
    return [c for c in connector_calls(home) if c["argv"] == ["companion", "login"]]


def test_requested_pairing_opens_the_sign_in_page(home, tool):
    select(home)
    write_fake(home, "connector-entry.json", {
        "account": SIGNED_OUT, "capabilities": ["remote-access", "device-registration"],
        "login": {"status": "verified", "result": {"status": "pending", "session_id": SESSION}}})
    assert tool.ok("set_remote_access", enabled=True, expected_revision=None)["revision"] == 1

    # Unrequested: the person has to act, nothing is started or opened.
    assert tool.call("pairing", requested=False) == {"error": "connector_login_required"}
    assert logins(home) == [] and opened(home) == []

    assert tool.call("pairing", requested=True) == {"ok": None}
    sent = logins(home)
    assert len(sent) == 1
    request = json.loads(sent[0]["stdin"])
    assert request == {"expected_binding": "b" * 64, "operation_id": request["operation_id"]}
    # The login was written down before it was sent, and settled by its verified reply.
    assert stored_pending(home) == [{"id": request["operation_id"], "action": "login", "settled": True}]
    [argv] = opened(home)
    assert argv == ["https://console.velmora.co/login?return_to=%2Fnative-login%3Fid%3D" + SESSION]
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(argv[0]).query)
    assert query == {"return_to": ["/native-login?id=" + SESSION]}

    # An opener that fails is the person's browser not opening.
    with open(os.path.join(home.path, "bin", "opener-status"), "w") as f:
        f.write("1")
    assert tool.call("pairing", requested=True) == {"error": "help_unavailable"}
    assert len(opened(home)) == 2


@pytest.mark.parametrize("scenario,code", [
    ({"capabilities": ["remote-access"]}, "connector_registration_upgrade_required"),
    ({"capabilities": ["remote-access", "device-registration"], "server": "https://api.velmora.co/"},
     "connector_server_unverified"),
    ({"capabilities": ["remote-access", "device-registration"],
      "login": {"status": "verified", "result": {"status": "pending", "session_id": SESSION + "x"}}},
     "connector_login_required"),
    ({"capabilities": ["remote-access", "device-registration"]}, "connector_sign_in_pending"),
])
def test_handoff_refusals_open_nothing(home, tool, scenario, code):
    select(home)
    write_fake(home, "connector-entry.json", dict(scenario, account=SIGNED_OUT))
    tool.ok("set_remote_access", enabled=True, expected_revision=None)
    answer = tool.call("pairing", requested=True)
    # A server the build does not know fails the guarded read itself, before any handoff.
    assert answer == {"error": code}
    assert opened(home) == []


def test_an_active_account_needs_no_page(home, tool):
    select(home)
    write_fake(home, "connector-entry.json", {"capabilities": ["remote-access", "device-registration"]})
    tool.ok("set_remote_access", enabled=True, expected_revision=None)
    assert tool.call("pairing", requested=False) == {"error": "connector_registration_required"}
    write_fake(home, "connector-entry.json", {
        "capabilities": ["remote-access", "device-registration"],
        "login": {"status": "verified", "result": {"status": "active", "session_id": SESSION}}})
    assert tool.call("pairing", requested=True) == {"ok": None}
    assert len(logins(home)) == 1 and opened(home) == []
