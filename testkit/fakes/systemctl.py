#!/usr/bin/python3
"""A stand-in for `systemctl --user` with one user unit, for machines without a user service manager.

State lives in $HOME/.fake-systemctl: `state.json` (written by this script and by tests) and `log` (one JSON
array of the arguments per call). The unit file is the real one under $XDG_CONFIG_HOME/systemd/user (when the
variable is absolute), else $HOME/.config/systemd/user, as systemd looks for user units.

state.json keys: "loaded" (daemon-reload saw the unit file), "enabled", "masked", "pid" and "started_us" (the
main process started by `start`), "hang" (commands that never end), "fail" (commands that exit 1 with no
output).

Commands: is-enabled, daemon-reload, enable, disable, show, kill --kill-whom=main --signal=SIGTERM, start.
`start` runs the unit's ExecStart, read back as systemd reads a quoted command line, in a session of its own
with its output in $HOME/.fake-systemctl/unit.log. Like a user manager's, the environment it starts the unit
with is not the session's: the caller's, without the XDG base-directory variables, and with the unit's
Environment= assignments.
"""

import json
import os
import signal
import subprocess
import sys
import time

HOME = os.environ["HOME"]
DIR = os.path.join(HOME, ".fake-systemctl")
STATE = os.path.join(DIR, "state.json")
CONFIG = os.environ.get("XDG_CONFIG_HOME", "")
UNITS = os.path.join(CONFIG if CONFIG.startswith("/") else os.path.join(HOME, ".config"), "systemd", "user")
SESSION_ONLY = ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME")


def load():
    try:
        with open(STATE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save(state):
    tmp = STATE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE)


def alive(pid):
    if not pid:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def exec_words(text, doubled="%$"):
    """The words of an ExecStart= value (of an Environment= value with `doubled` "%"), as systemd unquotes
    them."""
    words, i, n = [], 0, len(text)
    while i < n:
        while i < n and text[i] == " ":
            i += 1
        if i >= n:
            break
        word, quoted = "", text[i] == '"'
        if quoted:
            i += 1
        while i < n:
            c = text[i]
            if quoted and c == '"':
                i += 1
                break
            if not quoted and c == " ":
                break
            if c == "\\":
                nxt = text[i + 1]
                if nxt == "x":
                    word += chr(int(text[i + 2:i + 4], 16))
                    i += 4
                    continue
                word += {"n": "\n", "t": "\t"}.get(nxt, nxt)
                i += 2
                continue
            if c in doubled and i + 1 < n and text[i + 1] == c:
                word += c
                i += 2
                continue
            word += c
            i += 1
        words.append(word)
    return words


def unit_file(unit):
    return os.path.join(UNITS, unit)


def exec_start(unit):
    with open(unit_file(unit)) as f:
        for line in f:
            if line.startswith("ExecStart="):
                return exec_words(line[len("ExecStart="):].rstrip("\n"))
    return None


def unit_environment(unit):
    """The environment a started unit gets: the manager's (this one's without the session's XDG base
    directories) with the unit's Environment= assignments."""
    env = {k: v for k, v in os.environ.items() if k not in SESSION_ONLY}
    with open(unit_file(unit)) as f:
        for line in f:
            if line.startswith("Environment="):
                for word in exec_words(line[len("Environment="):].rstrip("\n"), "%"):
                    name, _, value = word.partition("=")
                    env[name] = value
    return env


def main(argv):
    os.makedirs(DIR, exist_ok=True)
    with open(os.path.join(DIR, "log"), "a") as f:
        f.write(json.dumps(argv) + "\n")
    if not argv or argv[0] != "--user":
        print("fake systemctl: --user first", file=sys.stderr)
        return 2
    cmd, rest = argv[1], argv[2:]
    state = load()
    if cmd in state.get("hang", []):
        while True:
            time.sleep(60)
    if cmd in state.get("fail", []):
        return 1
    unit = rest[-1] if rest else ""
    if cmd == "is-enabled":
        if state.get("masked"):
            print("masked")
            return 1
        if not os.path.lexists(unit_file(unit)):
            print("Failed to get unit file state for %s: No such file or directory" % unit, file=sys.stderr)
            return 1
        print("enabled" if state.get("enabled") else "disabled")
        return 0 if state.get("enabled") else 1
    if cmd == "daemon-reload":
        state["loaded"] = os.path.exists(unit_file(unit)) if unit else any(os.listdir(UNITS))
        save(state)
        return 0
    if cmd == "enable":
        if state.get("masked"):
            print("Failed to enable unit: Unit file %s is masked." % unit, file=sys.stderr)
            return 1
        state["enabled"] = True
        save(state)
        return 0
    if cmd == "disable":
        state["enabled"] = False
        save(state)
        return 0
    if cmd == "show":
        pid = state.get("pid", 0)
        running = alive(pid)
        started = state.get("started_us") if running else None
        stamp = ""
        if started:
            stamp = time.strftime("%a %Y-%m-%d %H:%M:%S", time.gmtime(started // 1000000))
            stamp += ".%06d UTC" % (started % 1000000)
        print("LoadState=%s" % ("loaded" if state.get("loaded") else "not-found"))
        print("MainPID=%d" % (pid if running else 0))
        print("ExecMainStartTimestamp=%s" % stamp)
        return 0
    if cmd == "kill":
        pid = state.get("pid", 0)
        if alive(pid):
            os.kill(pid, signal.SIGTERM)
        return 0
    if cmd == "start":
        if not state.get("loaded"):
            print("Failed to start %s: Unit %s not found." % (unit, unit), file=sys.stderr)
            return 5
        if alive(state.get("pid", 0)):
            return 0
        words = exec_start(unit)
        out = open(os.path.join(DIR, "unit.log"), "ab")
        p = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True,
                             cwd="/", env=unit_environment(unit))
        state["pid"] = p.pid
        state["started_us"] = time.time_ns() // 1000
        state["starts"] = state.get("starts", 0) + 1
        save(state)
        return 0
    print("fake systemctl: unknown command %s" % cmd, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
