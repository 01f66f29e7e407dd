#!/usr/bin/python3
"""The fake core payload's command line: what the application's bundled core answers to its management
contract. The payload's python/bin/python3 wrapper runs this file for "-I -B -m velmora_access.cli ARGS", so
it is called with ARGS:

    --config FILE --state-dir DIR manage --contract 1 SUBCOMMAND...

Everything it does comes from files under $HOME/fake (the runner passes only PATH, HOME, LANG,
PYTHONDONTWRITEBYTECODE and the three XDG base directories, which place the application's files):

  core.json (scenario, read on every call; all keys optional):
    "installed": true      a core is installed before the first call (materialised at once)
    "install_sleep": S     "install" records the operation, then sleeps S seconds before answering
    "polls_to_complete": N "operation" answers "accepted" N times, then "completed"
    "capabilities": [...]  the capabilities of a "not_installed" reply
    "product_version": V, "product_commit": C   what an installed core reports (defaults 1.0.0, "b" * 40)
    "installed_capabilities": [...]  the capabilities of an "installed" reply (default: those an update needs)
    "update": {...}        how an `update` operation goes (all optional):
        "outcome": "completed" (default) | "rejected" | "continuation_required" (completed once continued)
        "busy_polls": N    "operation" answers "busy" N times first
        "reason": R, "operation_reason": R   the reply's top-level and operation reasons
    "script": {SUBCOMMAND: ACTION}   how one subcommand ("status", "install", "operation", ...) misbehaves;
                           ACTION holds one of
        "fail": R          answers {"status": "failed", "reason": R} with exit status 1, nothing done
        "not_start": true  the payload's interpreter does not start: nothing is read, done or logged;
                           standard error says so and the exit status is 127
        "crash": "before" | "after"   killed by SIGKILL before or after the subcommand changed anything
  core-state.json   the fake's own memory: installed flag, current payload digest, operations
  core-calls.jsonl  one line per call: argv, env, cwd, pid, fds (descriptors above 2), and the application's
                    setup.json as it was when the call came (text, or null)

An install that completes writes the installed core: <state>/service/manage.py (the fake management script
beside this file), the configuration (an empty JSON object) and two interpreters under <state>/service/payloads;
when the payload carries the fake core (core.py beside this file), the access interpreter runs it, so a
`vel daemon` given that interpreter as -core-python talks to the fake core.

Written from the core's management contract, independently of the application's code.
"""
import hashlib
import json
import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SETUP_JSON = "co.velmora.desktop.preview/companion/setup.json"  # below the data home
SETUP_CAPS = ["status", "configure", "configure:verify_existing", "install", "operation", "continue"]
INTERPRETER = "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n"
ACCESS_INTERPRETER = "#!/bin/sh\nexec /usr/bin/python3 -I '%s' \"$@\"\n"


def home():
    return os.environ.get("HOME", "")


def data_home():
    """$XDG_DATA_HOME as the runner passes it (an absolute path), else the default under HOME."""
    d = os.environ.get("XDG_DATA_HOME", "")
    return d if d.startswith("/") else os.path.join(home(), ".local", "share")


def fake(name):
    return os.path.join(home(), "fake", name)


def load(name, default):
    try:
        with open(fake(name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save_state(state):
    tmp = fake("core-state.json.tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, fake("core-state.json"))


def open_fds():
    out = []
    for fd in range(3, 256):
        try:
            os.fstat(fd)
            out.append(fd)
        except OSError:
            pass
    return out


def log_call(argv):
    try:
        with open(os.path.join(data_home(), SETUP_JSON)) as f:
            setup = f.read()
    except OSError:
        setup = None
    entry = {"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid(),
             "fds": open_fds(), "setup_json": setup}
    with open(fake("core-calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def reply(body, code=0, caps=None):
    out = {"management_contract": 1, "capabilities": caps or ["status"], "observed_at_ms": int(time.time() * 1000)}
    out.update(body)
    sys.stdout.write(json.dumps(out))
    sys.exit(code)


# ---- updates of an installed core ----

UPDATE_CAPS = ["status", "update", "update:selection_consent", "operation", "continue"]


def selection_of(current):
    return hashlib.sha256(("selection:%s" % current).encode()).hexdigest()


def installed_extra(scenario, state):
    """What an installed core's status carries beyond the entry: the selection digest, and the version and
    commit it runs once an update completed."""
    extra = {"selection_sha256": selection_of(state.get("current"))}
    for key in ("product_version", "product_commit"):
        if state.get(key):
            extra[key] = state[key]
    return extra


def payload_core(payload):
    try:
        with open(os.path.join(payload or "", "manifest.json")) as f:
            return json.load(f).get("core", {})
    except (OSError, ValueError):
        return {}


def update_reply(scenario, state, op_id, op, cmd):
    """`operation` and `continue` of an `update` operation."""
    conf = scenario.get("update", {})
    if cmd == "continue":
        op["continued"] = True
        save_state(state)
        reply({"status": "accepted", "reason": None}, 0, UPDATE_CAPS)
    op["polls"] += 1
    status = conf.get("outcome", "completed")
    if op["polls"] <= int(conf.get("busy_polls", 0)):
        status = "busy"
    elif status == "continuation_required" and op.get("continued"):
        status = "completed"
    core = payload_core(op.get("payload"))
    if status == "completed" and state.get("current") != op["request"]["payload_sha256"]:
        state["current"] = op["request"]["payload_sha256"]
        state["product_version"] = core.get("version")
        state["product_commit"] = core.get("commit")
    save_state(state)
    reply({"status": status, "reason": conf.get("reason"),
           "operation": {"operation_id": op_id, "phase": status, "reason": conf.get("operation_reason"),
                         "request": op["request"],
                         "prepared": {"identity": op["request"]["payload_sha256"], "version": core.get("version")}}},
          0, UPDATE_CAPS)


def identity(state_dir):
    return hashlib.sha256(state_dir.encode()).hexdigest()


def materialise(config, state_dir):
    """Writes the installed core the way an install leaves it."""
    service = os.path.join(state_dir, "service")
    for sub in ("payloads/core/bin", "payloads/access/bin"):
        os.makedirs(os.path.join(service, sub), mode=0o700, exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "manage.py"), os.path.join(service, "manage.py"))
    # The access interpreter is what `vel daemon` runs as its core: the fake core beside this file, when the
    # payload carries it.
    access_core = os.path.join(HERE, "core.py")
    if os.path.exists(access_core):
        shutil.copyfile(access_core, os.path.join(service, "access_core.py"))
    for sub in ("core", "access"):
        p = os.path.join(service, "payloads", sub, "bin", "python3")
        with open(p, "w") as f:
            f.write(ACCESS_INTERPRETER % os.path.join(service, "access_core.py") if sub == "access"
                    and os.path.exists(access_core) else INTERPRETER)
        os.chmod(p, 0o755)
    os.makedirs(os.path.dirname(config), mode=0o700, exist_ok=True)
    if not os.path.exists(config):
        with open(config, "w") as f:
            f.write("{}\n")  # the fake core's scenario: its defaults


def subcommand(argv):
    """The management subcommand of ARGS (after --config, --state-dir and "manage --contract 1")."""
    args = list(argv)
    while args[:1] in (["--config"], ["--state-dir"]):
        args = args[2:]
    return args[3] if len(args) > 3 else ""


def scripted(argv):
    return dict(load("core.json", {}).get("script", {}).get(subcommand(argv)) or {})


def refuse_start(action):
    """A payload whose interpreter cannot start: it ends as a failed exec does, before anything else."""
    if action.get("not_start"):
        sys.stderr.write("python3: can't open file 'velmora_access.cli': [Errno 2] No such file or directory\n")
        sys.stderr.flush()
        os._exit(127)


def fail_on_request(action):
    if "fail" in action:
        reply({"status": "failed", "reason": action["fail"]}, 1)


def crash_point(action, when):
    """SIGKILL at this point when the scenario asks for it ("before" or "after" the change)."""
    if action.get("crash") == when:
        sys.stdout.flush()
        os.kill(os.getpid(), signal.SIGKILL)


def main(argv):
    action = scripted(argv)
    refuse_start(action)
    log_call(argv)
    fail_on_request(action)
    crash_point(action, "before")
    args = list(argv)
    opts = {}
    while args[:1] in (["--config"], ["--state-dir"]):
        opts[args[0]] = args[1]
        args = args[2:]
    if args[:3] != ["manage", "--contract", "1"] or "--config" not in opts or "--state-dir" not in opts:
        print("fake core: expected --config C --state-dir S manage --contract 1", file=sys.stderr)
        sys.exit(2)
    config, state_dir = opts["--config"], opts["--state-dir"]
    sub = args[3:]
    scenario = load("core.json", {})
    state = load("core-state.json", None)
    if state is None:
        state = {"installed": bool(scenario.get("installed")), "current": scenario.get("current"),
                 "operations": {}}
        if state["installed"]:
            materialise(config, state_dir)
        save_state(state)

    def option(name):
        return sub[sub.index(name) + 1] if name in sub else None

    cmd = sub[0] if sub else ""
    if cmd == "status":
        crash_point(action, "after")  # a status changes nothing
        if not state["installed"]:
            reply({"status": "not_installed", "reason": None}, 0, scenario.get("capabilities", SETUP_CAPS))
        service = os.path.join(state_dir, "service")
        body = {"status": "installed", "product_version": scenario.get("product_version", "1.0.0"),
                "product_commit": scenario.get("product_commit", "b" * 40), "current": state.get("current"),
                "entry": {"config": config, "state": state_dir, "identity": identity(state_dir),
                          "python": os.path.join(service, "payloads/core/bin/python3"),
                          "path": os.path.join(service, "manage.py"),
                          "access_python": os.path.join(service, "payloads/access/bin/python3")}}
        body.update(installed_extra(scenario, state))
        reply(body, 0, scenario.get("installed_capabilities", UPDATE_CAPS))
    if cmd == "configure":
        os.makedirs(os.path.dirname(config), mode=0o700, exist_ok=True)
        with open(config, "w") as f:
            f.write("# fake core configuration\n")
        crash_point(action, "after")
        reply({"status": "configured"})
    if cmd in ("install", "update"):
        op_id = option("--operation-id")
        request = {"action": cmd, "config": config, "payload_sha256": option("--sha256")}
        if option("--expected-selection-sha256"):
            request["selection_sha256"] = option("--expected-selection-sha256")
        state["operations"][op_id] = {"request": request, "polls": 0, "payload": option("--payload")}
        save_state(state)
        crash_point(action, "after")
        time.sleep(float(scenario.get("install_sleep", 0)))
        reply({"status": "accepted", "reason": None,
               "operation": {"operation_id": op_id, "reason": None, "request": request}})
    if cmd in ("operation", "continue"):
        op_id = option("--operation-id")
        op = state["operations"].get(op_id)
        if op is None:
            reply({"status": "unknown", "reason": "unknown_operation"}, 1)
        if op["request"]["action"] == "update":
            update_reply(scenario, state, op_id, op, cmd)
        if cmd == "continue":
            crash_point(action, "after")
            reply({"status": "accepted", "reason": None})
        op["polls"] += 1
        status = "accepted"
        if op["polls"] > int(scenario.get("polls_to_complete", 0)):
            status = "completed"
            if not state["installed"] or state.get("current") != op["request"]["payload_sha256"]:
                materialise(config, state_dir)
                state["installed"] = True
                state["current"] = op["request"]["payload_sha256"]
        save_state(state)
        crash_point(action, "after")
        reply({"status": status, "reason": None,
               "operation": {"operation_id": op_id, "reason": None, "request": op["request"],
                             "prepared": {"identity": op["request"]["payload_sha256"]}}})
    reply({"status": "unknown", "reason": "unknown_command"}, 1)


if __name__ == "__main__":
    main(sys.argv[1:])
