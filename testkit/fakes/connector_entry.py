#!/usr/bin/python3
"""The fake connector payload's entry.py: what the desktop application's connector payload answers. The
application runs it as

    <payload>/python/bin/python3 -I -B <payload>/entry.py VERB METHOD      (one JSON request on stdin)
    <payload>/python/bin/python3 -I -B <payload>/entry.py inspect | upgrade ARGS...

Success: exit 0 with one JSON reply on stdout. Failure: a non-zero exit with {"error":{"code":C}} on stderr.

Everything it does comes from files under $HOME/fake (the runner passes only PATH, HOME, LANG and
PYTHONDONTWRITEBYTECODE):

  connector-entry.json (scenario, read on every call; all keys optional):
    "binding", "server", "key_fingerprint"   what snapshot and connection report (defaults: 64 "b", the
                                             production API origin given as "server", "f" * 64)
    "account": {...} | null, "device": {...} | null, "errors": {...}   snapshot members (defaults: an active
                                             account and a verified device, errors {})
    "operations": {ID: {...}}                replies of `companion operation` by id (the default answers
                                             {"operation_id": ID, "action": "login", "status": "unknown"})
    "setup": {ID: {...}}                     replies of `setup status` by id
    "script": {"VERB METHOD" or "inspect" or "upgrade": ACTION}   overrides, where ACTION holds any of
        "reply": V        the JSON reply printed
        "stdout": T       raw standard output (instead of "reply")
        "stderr": T       raw standard error
        "exit": N         exit status (default 0)
        "hold": true      wait for $HOME/fake/release before answering (a stalled payload)
  connector-calls.jsonl   one line per call: argv (after entry.py), script, stdin (text), env, cwd, pid, and
                          the interpreter's isolated and no-bytecode flags

Written from the connector payload's contract, independently of the application's code.
"""
import json
import os
import sys
import time

PRODUCTION = "https://api.velmora.co"


def home():
    return os.environ.get("HOME", "")


def fake(name):
    return os.path.join(home(), "fake", name)


def load(name, default):
    try:
        with open(fake(name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def log_call(argv, stdin):
    entry = {"argv": argv, "script": sys.argv[0], "stdin": stdin, "env": dict(os.environ), "cwd": os.getcwd(),
             "pid": os.getpid(), "isolated": sys.flags.isolated, "no_bytecode": sys.flags.dont_write_bytecode}
    os.makedirs(fake(""), exist_ok=True)
    with open(fake("connector-calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def fail(code, status=1):
    sys.stderr.write(json.dumps({"error": {"code": code}}))
    sys.exit(status)


def snapshot(scenario):
    reply = {
        "protocol": 1,
        "binding": scenario.get("binding", "b" * 64),
        "server": scenario.get("server", PRODUCTION),
        "capabilities": ["remote-access"],
        "key_fingerprint": scenario.get("key_fingerprint", "f" * 64),
        "account": scenario.get("account", {
            "status": "active", "session_id": "s" * 43,
            "account": {"principal_id": "prn_1", "login": "ada", "provider": "github"}}),
        "device": scenario.get("device", {"status": "verified", "revoked_at": None, "principal_id": "prn_1",
                                          "key_fingerprint": "f" * 64}),
        "errors": scenario.get("errors", {}),
    }
    return reply


def connection(scenario):
    return {
        "protocol": 1,
        "binding": scenario.get("binding", "b" * 64),
        "server": scenario.get("server", PRODUCTION),
        "observed_at_ms": int(time.time() * 1000),
        "capabilities": ["remote-access"],
        "paired": True,
        "remote_access": {"state": "off", "managed": True, "enabled": False, "revision": 0,
                          "admission_blocked": False, "connector_stopped": False, "code": None},
    }


def default_reply(scenario, verb, method, request):
    if verb == "companion":
        if method == "snapshot":
            return snapshot(scenario)
        if method == "connection":
            return connection(scenario)
        if method == "operation":
            op = request.get("operation_id")
            return scenario.get("operations", {}).get(
                op, {"operation_id": op, "action": "login", "status": "unknown"})
        if method in ("login", "sign-out", "remote-access"):
            return {"operation_id": request.get("operation_id"), "action": method, "status": "unknown"}
        if method == "policy":
            return {"mode": request.get("mode"), "folders": request.get("folders"),
                    "revision": request.get("expected_revision", 0) + 1}
    if verb == "setup":
        op = request.get("operation_id")
        if method == "status":
            return scenario.get("setup", {}).get(op, {"operation_id": op, "status": "pending",
                                                      "can_continue": False})
        if method in ("start", "continue"):
            return {}
    fail("unknown_method")


def wait_release():
    # A stalled payload: it answers only once the test lets it go (bounded, so no process outlives a run).
    deadline = time.monotonic() + 120
    while not os.path.exists(fake("release")) and time.monotonic() < deadline:
        time.sleep(0.05)


def main():
    argv = sys.argv[1:]
    stdin = sys.stdin.read() if argv and argv[0] in ("companion", "setup") else ""
    log_call(argv, stdin)
    scenario = load("connector-entry.json", {})
    if not argv:
        fail("usage")
    if argv[0] in ("companion", "setup"):
        if len(argv) != 2:
            fail("usage")
        key = argv[0] + " " + argv[1]
        try:
            request = json.loads(stdin) if stdin else {}
        except ValueError:
            fail("invalid_request")
    else:
        key = argv[0]
        request = {}
    action = scenario.get("script", {}).get(key)
    if action is None:
        if argv[0] == "inspect":
            action = {"reply": {"status": "installed", "bundle_sha256": "a" * 64, "version": "1.0.0"}}
        elif argv[0] == "upgrade":
            op = argv[argv.index("--operation-id") + 1] if "--operation-id" in argv else None
            action = {"reply": {"operation_id": op, "status": "prepared"}}
        else:
            action = {"reply": default_reply(scenario, argv[0], argv[1], request)}
    if action.get("hold"):
        wait_release()
    if "stdout" in action:
        sys.stdout.write(action["stdout"])
    elif "reply" in action:
        sys.stdout.write(json.dumps(action["reply"], ensure_ascii=False))
    if "stderr" in action:
        sys.stderr.write(action["stderr"])
    sys.stdout.flush()
    sys.exit(action.get("exit", 0))


if __name__ == "__main__":
    main()
