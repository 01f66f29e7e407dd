"""Harness of the sign-in and sign-out tests: a selected connector (the fake payload) in a home, its scenario,
the records the application keeps and what the fake saw."""

import json
import os
import time

from runtimekit import chown_tree, companion, connector_calls, fake_lines, make_connector_app, write_fake

BINDING = "b" * 64
SESSION = "s" * 43
NEW_SESSION = "n" * 43
PRINCIPAL = "prn_1"


def select(home, **kw):
    """Writes a selection record of a fresh fake connector application; returns it."""
    app, digest = make_connector_app(os.path.join(home.path, "apps"))
    chown_tree(home.user, home.path)
    sel = {"app": app, "manifest": digest, "pending": []}
    sel.update(kw)
    write_record(home, sel)
    return sel


def write_record(home, sel):
    home.mkdir(os.path.relpath(os.path.dirname(companion(home, "x")), home.path))
    p = companion(home, "connector-reference.json")
    with open(p, "w") as f:
        json.dump(sel, f)
    os.chmod(p, 0o600)
    home.user.chown(p)


def record(home):
    with open(companion(home, "connector-reference.json")) as f:
        return json.load(f)


def sign_out_settled(home):
    """Whether the application's record holds a sign-out the connector has finished."""
    return bool((record(home).get("sign_out") or {}).get("settled"))


def record_stat(home):
    st = os.stat(companion(home, "connector-reference.json"))
    return st.st_ino, st.st_mtime_ns


def scenario(home, **kw):
    """The fake connector's scenario; it always knows where the selection record is."""
    kw.setdefault("record", companion(home, "connector-reference.json"))
    write_fake(home, "connector-entry.json", kw)


def account(status="active", session=SESSION, principal=PRINCIPAL):
    a = {"status": status, "session_id": session}
    a["account"] = {"principal_id": principal, "login": "ada"} if principal else None
    return a


def methods(home):
    """The companion methods the fake was asked, in order."""
    return [c["argv"][1] for c in connector_calls(home) if c["argv"][0] == "companion"]


def requests(home, method):
    return [json.loads(c["stdin"]) for c in connector_calls(home)
            if c["argv"][0] == "companion" and c["argv"][1] == method]


def sign_outs(home):
    return fake_lines(home, "sign-outs.jsonl")


def sign_out_record(**kw):
    so = {"id": "1" * 32, "binding": BINDING, "session_id": SESSION, "principal_id": PRINCIPAL,
          "dispatched": False, "settled": False}
    so.update(kw)
    return so


def wait_for(predicate, what, limit=120):
    """Waits until predicate() holds (checked every 50 ms); fails after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "waited in vain for " + what
        time.sleep(0.05)


def companion_calls(home, method=None):
    return [c for c in connector_calls(home)
            if c["argv"][0] == "companion" and (method is None or c["argv"][1] == method)]
