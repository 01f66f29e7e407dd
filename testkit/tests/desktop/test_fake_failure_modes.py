"""The fakes' failure modes as the application meets them: the bundled core's command line and the connector
payload's entry.py can fail, not start, or be killed before or after their step changed anything."""

import json
import os

import pytest

from runtimekit import Tool, chown_tree, connector_calls, core_commands, make_bundle, make_connector_app, write_fake


def started_operations(home):
    path = os.path.join(home.path, "fake", "operations.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def core_operations(home):
    path = os.path.join(home.path, "fake", "core-state.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)["operations"]


# (subcommand, action, the setup's error, the subcommands the fake logged, whether it recorded the install)
CORE_CASES = [
    ("status", {"not_start": True}, None, [], None),
    # An install whose interpreter never started leaves no reply to read.
    ("install", {"not_start": True}, "invalid_management", ["status", "status", "configure"], False),
    ("install", {"crash": "before"}, "outcome_unknown", ["status", "status", "configure", "install"], False),
    ("install", {"crash": "after"}, "outcome_unknown", ["status", "status", "configure", "install"], True),
    ("operation", {"fail": "broken"}, "broken", ["status", "status", "configure", "install", "operation"], True),
]


@pytest.mark.parametrize("sub,action,error,logged,recorded", CORE_CASES,
                         ids=["%s-%s" % (c[0], "-".join(map(str, c[1].values()))) for c in CORE_CASES])
def test_core_failure_modes(home, sub, action, error, logged, recorded):
    bundle, _ = make_bundle(home)
    write_fake(home, "core.json", {"polls_to_complete": 1, "script": {sub: action}})
    tool = Tool(home, app=bundle, settle_limit="30s")
    try:
        tool.ok("prepare_at_launch")
        view = tool.ok("setup_view")
    finally:
        tool.close()
    assert view["error"] == error
    assert [c[0] for c in core_commands(home)] == logged
    ops = core_operations(home)
    if recorded is None:
        assert ops is None  # a core that never started changed nothing, not even its own memory
    else:
        assert bool(ops) == recorded


def test_connector_failure_modes(home):
    tool = Tool(home)
    try:
        app, digest = make_connector_app(os.path.join(home.path, "apps"))
        chown_tree(home.user, home.path)
        assert tool.ok("save", selection={"app": app, "manifest": digest, "pending": []}) is None
        # (action, answer when the reply is read, answer when the outcome is, calls logged, login recorded)
        cases = [
            ({"not_start": True}, "connector_read_unavailable", "connector_outcome_unknown", 0, False),
            # Killed by a signal: whatever the call did is unknown either way.
            ({"crash": "before"}, "outcome_unknown", "outcome_unknown", 1, False),
            ({"crash": "after"}, "outcome_unknown", "outcome_unknown", 1, True),
            ({"fail": "cloud_busy"}, "cloud_busy", "cloud_busy", 1, False),
        ]
        for n, (action, read_code, outcome_code, calls, recorded) in enumerate(cases):
            write_fake(home, "connector-entry.json", {"script": {"companion login": action}})
            for read, code in ((True, read_code), (False, outcome_code)):
                op = "%02d%d" % (n, read) + "0" * 29
                before = len(connector_calls(home))
                answer = tool.call("contract_call", verb="companion", method="login",
                                   request={"operation_id": op}, read=read)
                assert answer == {"error": code}, (action, read)
                assert len(connector_calls(home)) - before == calls, (action, read)
                assert (op in started_operations(home)) == recorded, (action, read)
    finally:
        tool.close()
