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
    "sign_out": {"status", "error"}          how `companion sign-out` operations stand; "error" is given only
                                             while running. Without it a sign-out runs as a real connector's:
                                             "submitted", then "verified" a second after it took it up, and the
                                             account of the session it ended reads "signed_out" (session null)
                                             until the scenario names another session
    "login": {"status", "result"}            how `companion login` operations stand (default: status
                                             "unknown", no result)
    "record": PATH                           the selection record `companion sign-out` reads and logs
    "setup": {ID: {...}}                     replies of `setup status` by id
    "observed_at_ms": N                      what snapshot reports (default: now)
    "script": {"VERB METHOD" or "inspect" or "upgrade" or "upgrade --bundle|--status|--continue": ACTION}
        overrides, where ACTION holds any of
        "reply": V        the JSON reply printed
        "stdout": T       raw standard output (instead of "reply")
        "stderr": T       raw standard error
        "exit": N         exit status (default 0)
        "hold": true      wait for $HOME/fake/release before answering (a stalled payload)
        "fail": C         fail with the code C (nothing done)
        "crash": "before" | "after"   killed by SIGKILL before or after the step changed anything
        "not_start": true the payload's interpreter does not start: nothing is read, done or logged;
                          standard error says so and the exit status is 127
        An ACTION with none of reply, stdout, stderr, exit and fail runs the step as usual afterwards.
    "observed_at_ms": N                      what `companion connection` reports as its observation time
                                             (default: now)
    "remote_access": {...}                   members put over the `remote_access` object `connection`
                                             reports (which otherwise follows the applied intent)
    "remote_access_status": S                the status `companion remote-access` answers when it applied
                                             the intent (default "verified")
    "admission_refused": true                `companion remote-access` answers the daemon's admission
                                             refusal instead
    "setup_steps": N                         `setup continue` calls a started setup needs before it is
                                             "verified" (default 0: verified once started)
    "setup_rejected": [ID, ...]              setups whose status is "rejected"
  operations.json         the operations `sign-out` and `login` started: {ID: action}
  sign-outs.jsonl         one line per `companion sign-out`: its request and the record it found at "record"
  connector-calls.jsonl   one line per call: argv (after entry.py), script, stdin (text), env, cwd, pid, time
                          (seconds since the epoch, when the call started), the interpreter's isolated and
                          no-bytecode flags, and the application's selection record (connector-reference.json)
                          as it was when the call came (text, or null)
  connector-state.json    what the payload did (written by this fake): "remote_access" {enabled, revision} of
                          the last intent applied, "operations" {ID: reply} of remote-access operations,
                          "sign_outs" {ID: {"at", "session_id"}} of sign-outs run as a real connector runs them,
                          "setups" {ID: {"continues_left": N}} of started setups

`companion remote-access` reads the intent file named by the request's `intent_path` (as the real payload
hands it to the daemon): when it holds the request's `revision` and the binding is the expected one, the
intent is applied and later `connection` replies report its `enabled` and `revision`.

The upgrade machine (`inspect`, `upgrade`): what is installed is the fake's own record
connector-upgrade.json {"installed": {"bundle_sha256", "version"}, "operations": {ID: {...}}}; before its first
change it is the copy in the versions folder that the application's selection names, whichever payload's
entry.py runs. "--bundle D" checks the installed digest against --expected-current and D's manifest against
--expected-target, copies D to versions/<digest> and records the operation "prepared"; "--status" answers
prepared (installation "old", recovery "explicit_same_operation_only") or verified; "--continue" installs the
prepared target and makes the operation verified.

Written from the connector payload's contract, independently of the application's code.
"""
import hashlib
import json
import os
import shutil
import signal
import sys
import time

PRODUCTION = "https://api.velmora.co"
COMPANION = "Library/Application Support/co.velmora.desktop.preview/companion"
VERSIONS = "Library/Application Support/Velmora/Connector/versions"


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


def reference_text():
    try:
        with open(os.path.join(home(), COMPANION, "connector-reference.json")) as f:
            return f.read()
    except OSError:
        return None


def log_call(argv, stdin):
    entry = {"argv": argv, "script": sys.argv[0], "stdin": stdin, "env": dict(os.environ), "cwd": os.getcwd(),
             "pid": os.getpid(), "time": time.time(), "isolated": sys.flags.isolated,
             "no_bytecode": sys.flags.dont_write_bytecode, "reference": reference_text()}
    os.makedirs(fake(""), exist_ok=True)
    append_record(fake("connector-calls.jsonl"), entry)


def append_record(path, obj):
    """One line per record, in one write: a reader never sees half a record from a call killed mid-way."""
    data = (json.dumps(obj) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def fail(code, status=1):
    sys.stderr.write(json.dumps({"error": {"code": code}}))
    sys.exit(status)


DEFAULT_ACCOUNT = {"status": "active", "session_id": "s" * 43,
                   "account": {"principal_id": "prn_1", "login": "ada", "provider": "github"}}


def account_of(scenario):
    """The scenario's account, or the signed-out account once a finished sign-out ended its session."""
    account = scenario.get("account", DEFAULT_ACCOUNT)
    if isinstance(account, dict) and account.get("session_id") and account.get("status") != "signed_out" and \
            account["session_id"] in signed_out_sessions():
        return {"status": "signed_out", "session_id": None, "account": None}
    return account


def snapshot(scenario):
    reply = {
        "protocol": 1,
        "binding": scenario.get("binding", "b" * 64),
        "server": scenario.get("server", PRODUCTION),
        "capabilities": scenario.get("capabilities", ["remote-access", "device-registration"]),
        "key_fingerprint": scenario.get("key_fingerprint", "f" * 64),
        "account": account_of(scenario),
        "device": scenario.get("device", {"status": "verified", "revoked_at": None, "principal_id": "prn_1",
                                          "key_fingerprint": "f" * 64}),
        "errors": scenario.get("errors", {}),
        "observed_at_ms": scenario.get("observed_at_ms", int(time.time() * 1000)),
    }
    return reply


def load_state():
    return load("connector-state.json", {})


def save_state(state):
    tmp = fake("connector-state.json.tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, fake("connector-state.json"))


def connection(scenario):
    applied = load_state().get("remote_access", {"enabled": False, "revision": 0})
    # On: ready, admitting peers; off: peers refused and the connector stopped.
    on = applied["enabled"]
    remote = {"state": "ready" if on else "off", "managed": True, "enabled": on, "revision": applied["revision"],
              "admission_blocked": not on, "connector_stopped": not on, "code": None}
    remote.update(scenario.get("remote_access", {}))
    return {
        "protocol": 1,
        "binding": scenario.get("binding", "b" * 64),
        "server": scenario.get("server", PRODUCTION),
        "observed_at_ms": scenario.get("observed_at_ms", int(time.time() * 1000)),
        "capabilities": scenario.get("capabilities", ["remote-access", "device-registration"]),
        "paired": True,
        "remote_access": remote,
    }


def read_intent(path):
    try:
        with open(path) as f:
            intent = json.load(f)
    except (OSError, ValueError):
        return None
    return intent if isinstance(intent, dict) else None


def remote_access(scenario, request):
    op = request.get("operation_id")
    if scenario.get("admission_refused"):
        reply = {"operation_id": op, "action": "not-admitted", "status": "rejected",
                 "result": {"status": "not_admitted"}}
    else:
        intent = read_intent(request.get("intent_path", ""))
        state = load_state()
        if request.get("expected_binding") != scenario.get("binding", "b" * 64):
            reply = {"operation_id": op, "action": "remote-access", "status": "rejected",
                     "result": {"status": "binding_changed"}}
        elif intent is None or intent.get("revision") != request.get("revision"):
            reply = {"operation_id": op, "action": "remote-access", "status": "rejected",
                     "result": {"status": "intent_changed"}}
        else:
            state["remote_access"] = {"enabled": intent.get("enabled") is True, "revision": intent["revision"]}
            reply = {"operation_id": op, "action": "remote-access",
                     "status": scenario.get("remote_access_status", "verified"),
                     "result": {"revision": intent["revision"]}}
        state.setdefault("operations", {})[op] = reply
        save_state(state)
    return reply


def operation(scenario, request):
    op = request.get("operation_id")
    if op in scenario.get("operations", {}):
        return scenario["operations"][op]
    stored = load_state().get("operations", {})
    if op in stored:
        return stored[op]
    return operation_reply(scenario, op)


def setup_status(scenario, request):
    op = request.get("operation_id")
    if op in scenario.get("setup", {}):
        return scenario["setup"][op]
    if op in scenario.get("setup_rejected", []):
        return {"operation_id": op, "status": "rejected", "can_continue": False}
    started = load_state().get("setups", {}).get(op)
    if started is None:
        return {"operation_id": op, "status": "pending", "can_continue": False}
    if started["continues_left"] > 0:
        return {"operation_id": op, "status": "pending", "can_continue": True}
    return {"operation_id": op, "status": "verified", "can_continue": False}


def setup_step(scenario, method, request):
    op = request.get("operation_id")
    state = load_state()
    setups = state.setdefault("setups", {})
    if method == "start":
        setups[op] = {"continues_left": scenario.get("setup_steps", 0)}
    elif op not in setups or setups[op]["continues_left"] <= 0:
        fail("setup_not_continuable")
    else:
        setups[op]["continues_left"] -= 1
    save_state(state)
    return {}


def default_reply(scenario, verb, method, request):
    if verb == "companion":
        if method == "snapshot":
            return snapshot(scenario)
        if method == "connection":
            return connection(scenario)
        if method == "operation":
            return operation(scenario, request)
        if method == "remote-access":
            return remote_access(scenario, request)
        if method == "sign-out":
            return start_sign_out(scenario, request)
        if method == "login":
            return start_login(scenario, request)
        if method == "policy":
            return {"mode": request.get("mode"), "folders": request.get("folders"),
                    "revision": request.get("expected_revision", 0) + 1}
    if verb == "setup":
        if method == "status":
            return setup_status(scenario, request)
        if method in ("start", "continue"):
            return setup_step(scenario, method, request)
    fail("unknown_method")


# ---- the upgrade machine ----

def upgrade_state():
    return load("connector-upgrade.json", {"installed": None, "operations": {}})


def save_upgrade_state(state):
    tmp = fake("connector-upgrade.json.tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, fake("connector-upgrade.json"))


def manifest_of(root):
    """(SHA-256 of root/manifest.json, its "version"), or None."""
    try:
        with open(os.path.join(root, "manifest.json"), "rb") as f:
            data = f.read()
        return hashlib.sha256(data).hexdigest(), json.loads(data).get("version")
    except (OSError, ValueError):
        return None


def installed(state):
    if state.get("installed"):
        return state["installed"]
    try:
        digest = json.loads(reference_text() or "null")["manifest"]
    except (TypeError, KeyError, ValueError):
        return None
    found = manifest_of(os.path.join(home(), VERSIONS, digest))
    if not found or found[0] != digest:
        return None
    return {"bundle_sha256": digest, "version": found[1]}


def inspect_reply():
    inst = installed(upgrade_state())
    if not inst:
        return {"status": "not_installed"}
    return {"status": "installed", "bundle_sha256": inst["bundle_sha256"], "version": inst["version"]}


def option(argv, name):
    return argv[argv.index(name) + 1] if name in argv and argv.index(name) + 1 < len(argv) else None


def upgrade_step(argv):
    for step in ("--bundle", "--status", "--continue"):
        if step in argv:
            return step
    return None


def upgrade_reply(argv, crash):
    state = upgrade_state()
    op = option(argv, "--operation-id")
    if not op:
        fail("usage")
    step = upgrade_step(argv)
    ops = state.setdefault("operations", {})
    if step == "--status":
        o = ops.get(op)
        if o is None:
            fail("upgrade_operation_unknown")
        if o["status"] == "prepared":
            return {"operation_id": op, "status": "prepared", "installation": "old",
                    "recovery": "explicit_same_operation_only", "bundle_sha256": o["target"],
                    "version": o["version"]}
        return {"operation_id": op, "status": "verified", "installation": "new", "recovery": None,
                "bundle_sha256": o["target"], "version": o["version"]}
    current, target = option(argv, "--expected-current"), option(argv, "--expected-target")
    inst = installed(state)
    if step == "--bundle":
        if op in ops:
            fail("upgrade_operation_exists")
        if not inst or inst["bundle_sha256"] != current:
            fail("upgrade_current_mismatch")
        bundle = option(argv, "--bundle")
        found = manifest_of(bundle)
        if not found or found[0] != target:
            fail("upgrade_target_mismatch")
        crash("before")
        copy = os.path.join(home(), VERSIONS, target)
        if not os.path.exists(copy):
            shutil.copytree(bundle, copy + ".tmp", symlinks=True)
            os.replace(copy + ".tmp", copy)
        state["installed"] = inst
        ops[op] = {"status": "prepared", "current": current, "target": target, "version": found[1]}
        save_upgrade_state(state)
        crash("after")
        return {"operation_id": op, "status": "prepared"}
    if step == "--continue":
        o = ops.get(op)
        if o is None or o["status"] != "prepared" or o["current"] != current or o["target"] != target:
            fail("upgrade_operation_unknown")
        crash("before")
        state["installed"] = {"bundle_sha256": target, "version": o["version"]}
        o["status"] = "verified"
        save_upgrade_state(state)
        crash("after")
        return {"operation_id": op, "status": "verified"}
    fail("usage")


def started_operations():
    return load("operations.json", {})


def remember_operation(op, action):
    ops = started_operations()
    ops[op] = action
    os.makedirs(fake(""), exist_ok=True)
    with open(fake("operations.json.tmp"), "w") as f:
        json.dump(ops, f)
    os.replace(fake("operations.json.tmp"), fake("operations.json"))


SIGN_OUT_SECONDS = 1.0


def sign_out_reply(scenario, op):
    if "sign_out" not in scenario:
        return finishing_sign_out(scenario, op)
    state = scenario["sign_out"]
    status = state.get("status", "submitted")
    reply = {"operation_id": op, "action": "sign-out", "status": status}
    if status not in ("verified", "rejected") and "error" in state:
        reply["error"] = state["error"]
    return reply


def finishing_sign_out(scenario, op):
    """A sign-out as a real connector runs it: submitted, then verified once SIGN_OUT_SECONDS have passed since
    the connector took it up, and from then on that session reads as signed out."""
    state = load_state()
    started = state.get("sign_outs", {}).get(op)
    if started is None:
        start_finishing(scenario, op)
        return {"operation_id": op, "action": "sign-out", "status": "submitted"}
    if time.time() - started["at"] < SIGN_OUT_SECONDS:
        return {"operation_id": op, "action": "sign-out", "status": "submitted"}
    return {"operation_id": op, "action": "sign-out", "status": "verified"}


def start_finishing(scenario, op):
    state = load_state()
    account = account_of(scenario)
    session = account.get("session_id") if isinstance(account, dict) else None
    state.setdefault("sign_outs", {})[op] = {"at": time.time(), "session_id": session}
    save_state(state)


def signed_out_sessions():
    """Sessions whose sign-out a real-connector sign-out has finished."""
    return [so["session_id"] for so in load_state().get("sign_outs", {}).values()
            if time.time() - so["at"] >= SIGN_OUT_SECONDS]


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
    append_record(fake("sign-outs.jsonl"), {"request": request, "record": record})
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


def scripted(scenario, argv):
    """The scenario's ACTION for this call (an empty one when it has none)."""
    script = scenario.get("script", {})
    if not argv:
        return {}
    key = argv[0] + " " + argv[1] if argv[0] in ("companion", "setup") and len(argv) == 2 else argv[0]
    action = script.get(key)
    if action is None and argv[0] == "upgrade":
        action = script.get("upgrade " + str(upgrade_step(argv)))
    return dict(action or {})


def refuse_start(argv):
    """A payload whose interpreter cannot start: it ends as a failed exec does, before anything else."""
    if scripted(load("connector-entry.json", {}), argv).get("not_start"):
        sys.stderr.write("python3: can't open file 'entry.py': [Errno 2] No such file or directory\n")
        sys.stderr.flush()
        os._exit(127)


def main():
    argv = sys.argv[1:]
    refuse_start(argv)
    stdin = sys.stdin.read() if argv and argv[0] in ("companion", "setup") else ""
    log_call(argv, stdin)
    scenario = load("connector-entry.json", {})
    if not argv:
        fail("usage")
    if argv[0] in ("companion", "setup"):
        if len(argv) != 2:
            fail("usage")
        try:
            request = json.loads(stdin) if stdin else {}
        except ValueError:
            fail("invalid_request")
    else:
        request = {}
    action = scripted(scenario, argv)
    if action.get("hold"):
        wait_release()
    if "fail" in action:
        fail(action["fail"])

    def crash(when):
        if action.get("crash") == when:
            os.kill(os.getpid(), signal.SIGKILL)

    if not any(k in action for k in ("reply", "stdout", "stderr", "exit")):
        crash("before")
        if argv[0] == "inspect":
            action["reply"] = inspect_reply()
        elif argv[0] == "upgrade":
            action["reply"] = upgrade_reply(argv[1:], crash)
        else:
            action["reply"] = default_reply(scenario, argv[0], argv[1], request)
            crash("after")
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
