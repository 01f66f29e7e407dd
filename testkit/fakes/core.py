#!/usr/bin/python3
"""The fake core: stands in for the desktop application's Python core when `vel daemon` runs it as
`-core-python`. The daemon starts it as "<this file> -I -m velmora_access [--config FILE] [--state-dir DIR]
<command> ...", with only HOME and PATH in its environment, so everything it does comes from the --config
file (JSON), which tests rewrite between calls:

  "capabilities": the reply object (default: protocol 4, version "fake-1", no broker)
  "capabilities_raw": a reply text used instead
  "folders": the reply object of a folder check (default {"ok": true}); "folders_raw": a reply text
  "hang": a list of commands ("capabilities", "folders", "session") that start a child in their own process
          group, write both process ids to <state-dir or config dir>/hang-<command>.pids and sleep forever
  "session": {"status": ..., "error": {...}} the launch reply (default admitted), then exit status "exit"
  "log": a file that gets one JSON line per call: {"argv": [...], "env": {...}, "stdin": text}

Written from the command-line contract of the core runner, independently of the daemon's code.
"""
import json
import os
import subprocess
import sys
import time


def main(argv):
    args = list(argv)
    if args[:3] != ["-I", "-m", "velmora_access"]:
        print("fake core: expected -I -m velmora_access", file=sys.stderr)
        return 2
    args = args[3:]
    config_path = state_dir = None
    while args and args[0] in ("--config", "--state-dir"):
        if args[0] == "--config":
            config_path = args[1]
        else:
            state_dir = args[1]
        args = args[2:]
    if not args:
        return 2
    command = args[0]
    config = {}
    if config_path:
        with open(config_path) as f:
            config = json.load(f)
    where = state_dir or os.path.dirname(config_path or "/tmp/x")

    stdin = ""
    if command == "folders":
        stdin = sys.stdin.read()
    if config.get("log"):
        with open(config["log"], "a") as f:
            f.write(json.dumps({"argv": argv, "env": dict(os.environ), "stdin": stdin, "cwd": os.getcwd()}) + "\n")

    if command in config.get("hang", []):
        child = subprocess.Popen(["/bin/sleep", "1000"])
        with open(os.path.join(where, "hang-%s.pids" % command), "w") as f:
            f.write("%d %d\n" % (os.getpid(), child.pid))
        while True:
            time.sleep(1000)

    if command == "capabilities":
        if "capabilities_raw" in config:
            sys.stdout.write(config["capabilities_raw"])
        else:
            caps = config.get("capabilities", {"protocol": 4, "github": "", "github_client": "",
                                               "version": "fake-1",
                                               "policies": {"read_only": "ready", "workspace": "ready",
                                                            "full_access": "ready"}})
            sys.stdout.write(json.dumps(caps))
        return 0
    if command == "folders":
        if "folders_raw" in config:
            sys.stdout.write(config["folders_raw"])
        else:
            sys.stdout.write(json.dumps(config.get("folders", {"ok": True})) + "\n")
        return 0
    if command == "session":
        fd = int(args[args.index("--control-fd") + 1])
        ctl = os.fdopen(fd, "r+b", buffering=0)
        line = b""
        while not line.endswith(b"\n"):
            chunk = ctl.read(1)
            if not chunk:
                break
            line += chunk
        reply = config.get("session", {"status": "admitted"})
        ctl.write((json.dumps(reply) + "\n").encode())
        ctl.close()
        return int(config.get("exit", 0))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
