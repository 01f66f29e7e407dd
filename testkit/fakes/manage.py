"""The installed core's management script (service/manage.py), as a completed install of the fake core
leaves it. Run as "<interpreter> -I <state>/service/manage.py --contract 1 status". Its answers come from
$HOME/fake/manage.json (all keys optional):

  "status" ("installed"), "exit" (0 for installed/not_installed, else 1), "reason", "product_version",
  "observed_offset_ms": added to the current time for "observed_at_ms" (negative: an old observation),
  "current" (the manifest digest of the core payload it runs), "product_commit", "selection_sha256",
  "capabilities" (default ["status"])

An installed reply also carries "entry": the configuration and state it serves and the paths the installed
core's layout gives (this script, the two interpreters beside it), as a completed install leaves them.

Each call appends {"argv", "env", "cwd", "t"} to $HOME/fake/manage-calls.jsonl ("t": when it started, in
seconds on the system clock).
Written from the management contract of the installed core, independently of the application's code.
"""
import hashlib
import json
import os
import sys
import time


def main(argv):
    home = os.environ.get("HOME", "")
    with open(os.path.join(home, "fake", "manage-calls.jsonl"), "a") as f:
        f.write(json.dumps({"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "t": time.time()}) + "\n")
    if argv[:2] != ["--contract", "1"]:
        sys.exit(2)
    try:
        with open(os.path.join(home, "fake", "manage.json")) as f:
            scenario = json.load(f)
    except FileNotFoundError:
        scenario = {}
    status = scenario.get("status", "installed")
    code = scenario.get("exit", 0 if status in ("installed", "not_installed") else 1)
    body = {"management_contract": 1, "capabilities": scenario.get("capabilities", ["status"]),
            "observed_at_ms": int(time.time() * 1000) + int(scenario.get("observed_offset_ms", 0)),
            "status": status, "product_version": scenario.get("product_version", "1.0.0")}
    for key in ("reason", "current", "product_commit", "selection_sha256"):
        if key in scenario:
            body[key] = scenario[key]
    if status == "installed":
        service = os.path.dirname(os.path.abspath(__file__))
        state = os.path.dirname(service)
        body["entry"] = {"config": os.path.join(home, ".config/velmora/config.toml"), "state": state,
                         "identity": hashlib.sha256(state.encode()).hexdigest(),
                         "python": os.path.join(service, "payloads/core/bin/python3"),
                         "path": os.path.join(service, "manage.py"),
                         "access_python": os.path.join(service, "payloads/access/bin/python3")}
    sys.stdout.write(json.dumps(body))
    sys.exit(code)


main(sys.argv[1:])
