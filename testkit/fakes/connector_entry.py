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
    "capabilities": [...]                    of snapshot and connection (default: "remote-access", "device-registration")
    "operations": {ID: {...}}                replies of `companion operation` by id; an id without one gets
                                             the stored answer of the `sign-out` or `login` that started it,
                                             brought up to date with the scenario, else {"operation_id": ID,
                                             "action": "login", "status": "unknown"}
    "sign_out": {"status", "error"}          how `companion sign-out` operations stand (default: status
                                             "submitted", no error); "error" is given only while running
    "login": {"status", "result"}            how `companion login` operations stand (default: status
                                             "unknown", no result)
    "record": PATH                           the selection record `companion sign-out` reads and logs
    "setup": {ID: {...}}                     replies of `setup status` by id
    "script": {"VERB METHOD" or "inspect" or "upgrade": ACTION}   overrides, where ACTION holds any of
        "reply": V        the JSON reply printed
        "stdout": T       raw standard output (instead of "reply")
        "stderr": T       raw standard error
        "exit": N         exit status (default 0)
        "hold": true      wait for $HOME/fake/release before answering (a stalled payload)
  operations.json         the operations `sign-out` and `login` started: {ID: action}
  sign-outs.jsonl         one line per `companion sign-out`: its request and the record it found at "record"
  connector-calls.jsonl   one line per call: argv (after entry.py), script, stdin (text), env, cwd, pid, time
                          (seconds since the epoch, when the call started), and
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
             "pid": os.getpid(), "time": time.time(), "isolated": sys.flags.isolated, "no_bytecode": sys.flags.dont_write_bytecode}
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
        "capabilities": scenario.get("capabilities", ["remote-access", "device-registration"]),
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
        "capabilities": scenario.get("capabilities", ["remote-access", "device-registration"]),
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
            return operation_reply(scenario, request.get("operation_id"))
        if method == "sign-out":
            return start_sign_out(scenario, request)
        if method == "login":
            return start_login(scenario, request)
        if method == "remote-access":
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


def started_operations():
    return load("operations.json", {})


def remember_operation(op, action):
    ops = started_operations()
    ops[op] = action
    os.makedirs(fake(""), exist_ok=True)
    with open(fake("operations.json.tmp"), "w") as f:
        json.dump(ops, f)
    os.replace(fake("operations.json.tmp"), fake("operations.json"))


def sign_out_reply(scenario, op):
    state = scenario.get("sign_out", {})
    status = state.get("status", "submitted")
    reply = {"operation_id": op, "action": "sign-out", "status": status}
    if status not in ("verified", "rejected") and "error" in state:
        reply["error"] = state["error"]
    return reply


def login_reply(scenario, op):
    state = scenario.get("login", {})
    reply = {"operation_id": op, "action": "login", "status": state.get("status", "unknown")}
    if "result" in state:
        reply["result"] = state["result"]
    return reply


def operation_reply(scenario, op):
    given = scenario.get("operations", {})
    if op in given:
        return given[op]
    action = started_operations().get(op)
    if action == "sign-out":
        return sign_out_reply(scenario, op)
    if action == "login":
        return login_reply(scenario, op)
    return {"operation_id": op, "action": "login", "status": "unknown"}


def start_sign_out(scenario, request):
    # What the application had written down when the request left: the record must already say dispatched.
    record = None
    if scenario.get("record"):
        try:
            with open(scenario["record"]) as f:
                record = json.load(f)
        except (OSError, ValueError):
            record = None
    with open(fake("sign-outs.jsonl"), "a") as f:
        f.write(json.dumps({"request": request, "record": record}) + "\n")
    op = request.get("operation_id")
    remember_operation(op, "sign-out")
    return sign_out_reply(scenario, op)


def start_login(scenario, request):
    op = request.get("operation_id")
    remember_operation(op, "login")
    return login_reply(scenario, op)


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
