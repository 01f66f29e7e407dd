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
  "session": {"status": ..., "error": {...}} the launch reply (default admitted)
  "exit": with it, every session only replies and then exits with this status; without it, an admitted
          session runs in place of the core (exec), so the session's exit status and signals are the command's:
          "exec" runs /bin/bash -c COMMAND, "shell" /bin/bash -l, "sftp" /usr/lib/openssh/sftp-server, in the
          request's "home" (or HOME), with default signal dispositions, the terminal (when standard input is
          one) as controlling terminal, and the environment HOME, PATH, USER, LOGNAME, SHELL, TERM (with a
          terminal), then the request's "environment" and "github"."environment"
  "log": a file that gets one JSON line per call: {"argv": [...], "env": {...}, "stdin": text, "cwd": ...,
         "request": the session's request object (sessions only)}

Written from the command-line contract of the core runner, independently of the daemon's code.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
import time

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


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
    ctl = request = None
    if command == "session":
        fd = int(args[args.index("--control-fd") + 1])
        ctl = os.fdopen(fd, "r+b", buffering=0)
        line = b""
        while not line.endswith(b"\n"):
            chunk = ctl.read(1)
            if not chunk:
                break
            line += chunk
        try:
            request = json.loads(line)
        except ValueError:
            request = {"_unreadable": line.decode("utf-8", "replace")}
    if config.get("log"):
        entry = {"argv": argv, "env": dict(os.environ), "stdin": stdin, "cwd": os.getcwd()}
        if command == "session":
            entry["request"] = request
        # One write per record, so a reader never sees half of one.
        data = (json.dumps(entry) + "\n").encode()
        fd = os.open(config["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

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
        reply = config.get("session", {"status": "admitted"})
        ctl.write((json.dumps(reply) + "\n").encode())
        ctl.close()
        if "exit" in config or reply.get("status") != "admitted" or not isinstance(request, dict):
            return int(config.get("exit", 0))
        run_session(request)
    return 2


def run_session(request):
    """Becomes the session's command: never returns."""
    kind = request.get("kind")
    if kind == "exec":
        argv = ["/bin/bash", "-c", request.get("command", "")]
    elif kind == "shell":
        argv = ["/bin/bash", "-l"]
    elif kind == "sftp":
        argv = [SFTP_SERVER]
    else:
        os._exit(2)
    home = os.environ.get("HOME", "/")
    user = request.get("user", "")
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": user, "LOGNAME": user,
           "SHELL": "/bin/bash"}
    terminal = request.get("terminal")
    if isinstance(terminal, dict):
        env["TERM"] = terminal.get("term", "dumb")
    env.update(request.get("environment") or {})
    github = request.get("github")
    if isinstance(github, dict):
        env.update(github.get("environment") or {})
    os.chdir(request.get("home") or home)
    if os.isatty(0):
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    for sig in range(1, signal.NSIG):
        if sig in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    os.execve(argv[0], argv, env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
