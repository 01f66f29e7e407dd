"""Differential testing of the command reader against bash.

Bash is the oracle for "what really runs": each line is run by bash in a sandbox where every program name on
PATH is a logging stub, and the programs bash really started are compared with what `rulecheck` reports. Text
handed to `sh` or `dash` runs under dash, which is sh on this system and reads some text differently (it has
no arithmetic command, no `time` keyword, and its echo decodes escapes).

The sandbox: a private mount, PID, network, IPC and UTS namespace (unshare) in which /tmp, /dev/shm and
/run/lock are fresh tmpfs mounts and the sandbox directory is bound on /var/tmp; the lines run there as
uid/gid 65534 with no capabilities and no_new_privs (setpriv), with PATH holding only the stubs, stdin from
/dev/null, a per-line time limit and a per-line process group killed afterwards. The lines are attacker-shaped
on purpose: nothing they do reaches outside the sandbox, and the namespace ends (killing every process in it)
when the run ends.

A second oracle reads without running: bash parses each line as the body of a function and prints it back
(`bash_reprints`), and the reader must find the same programs in the line as in bash's reprint of it
(`compare_reprints`); it is cheap enough for long runs of lines grown from the shell grammar (`Grammar`).

Runs by hand (as root, after a build):
    VEL_BUILD=build /usr/bin/python3 -m velkit.rulesbox --seconds 600 --seed 7
    VEL_BUILD=build /usr/bin/python3 -m velkit.rulesbox --grammar --lines 100000 --seconds 600 --seed 7
The seed lines, real scripts' statements, are kept in testdata/bash-lines.txt; drawn again with
    VEL_BUILD=build /usr/bin/python3 -m velkit.rulesbox --draw-seeds --seed 1
"""

import json
import os
import random
import re
import shutil
import subprocess
import tempfile

from . import proc

SANDBOX_MOUNT = "/var/tmp"
NOBODY = 65534

# Stubs that log and then run the real tool, so that text piped into shells flows and wrappers reach their
# inner commands (which resolve to stubs again through PATH).
REAL = {
    "echo": "/usr/bin/echo",
    "printf": "/usr/bin/printf",
    "cat": "/usr/bin/cat",
    "env": "/usr/bin/env",
    "nice": "/usr/bin/nice",
    "timeout": "/usr/bin/timeout",
    "stdbuf": "/usr/bin/stdbuf",
    "nohup": "/usr/bin/nohup",
    "setsid": "/usr/bin/setsid",
    "xargs": "/usr/bin/xargs",
    "flock": "/usr/bin/flock",
    "find": "/usr/bin/find",
    "sh": "/bin/dash",
    "bash": "/bin/bash",
    "dash": "/bin/dash",
    "rbash": "/bin/bash",
}

# Every stub first notes whether its caller is a shell running a script file (a shell whose first argument is
# a regular file, as a "#!" program runs), as a call named "@script": what such a file runs is not part of the
# line, whose reader does not read files (see `compare`).
CALLER = """{ mapfile -d '' -t caller < /proc/$PPID/cmdline; } 2>/dev/null
case "${caller[0]##*/}" in
sh|bash|dash|rbash) [[ ${caller[1]} != -* && -f ${caller[1]} ]] &&
  printf '%s\\0' @script "${caller[1]}" > "$VLOG/$EPOCHREALTIME.$BASHPID.s" 2>/dev/null ;;
esac
"""

STUB = "#!/bin/bash\n" + CALLER + """printf '%s\\0' "${0##*/}" "$@" > "$VLOG/$EPOCHREALTIME.$BASHPID" 2>/dev/null
"""

REAL_STUB = "#!/bin/bash\n" + CALLER + """printf '%s\\0' "${0##*/}" "$@" > "$VLOG/$EPOCHREALTIME.$BASHPID" 2>/dev/null
exec REAL "$@"
"""

# Shells start without profiles or rc files: what those files run is not part of the line. (Dash reads none
# when it is not interactive.)
SHELL_STUB = "#!/bin/bash\n" + CALLER + """printf '%s\\0' "${0##*/}" "$@" > "$VLOG/$EPOCHREALTIME.$BASHPID" 2>/dev/null
exec /bin/bash --noprofile --norc "$@"
"""

DASH_STUB = "#!/bin/bash\n" + CALLER + """printf '%s\\0' "${0##*/}" "$@" > "$VLOG/$EPOCHREALTIME.$BASHPID" 2>/dev/null
exec /bin/dash "$@"
"""

# Runs inside the sandbox as the unprivileged user: every line under bash, with its own log directory.
RUNNER = r'''
import json, os, shutil, signal, subprocess, sys, threading, time
base = sys.argv[1]
deadline = time.monotonic() + float(sys.argv[2])
workers = int(sys.argv[3])
per_line = sys.argv[4]
lines = open(base + "/lines.bin", "rb").read().split(b"\0")[:-1]
prelude = b"enable -n echo printf test [ kill pwd\n"
results = {}
lock = threading.Lock()
state = {"next": 0}
own = set()  # the lines' shells being waited for

# This process is the first of the namespace: the processes a line leaves behind become its children when
# their parents end. Those that have ended are collected here, or they would fill the process table.
def reap():
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if info is None:
            return
        with lock:
            if info.si_pid in own:
                return
        try:
            os.waitpid(info.si_pid, 0)
        except ChildProcessError:
            pass

def worker(w):
    work = f"{base}/out/w{w}"
    while True:
        with lock:
            i = state["next"]
            if i >= len(lines) or time.monotonic() > deadline:
                return
            state["next"] = i + 1
        # A log directory of its own per line: a process that escaped an earlier line's group cannot log
        # into this one.
        logs = f"{base}/out/l{i}"
        for d in (work, logs):
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d, 0o700)
        env = {"PATH": base + "/stubs", "HOME": work, "VLOG": logs, "LC_ALL": "C"}
        # A machine busy with other work may refuse a fork for a moment (EAGAIN): the line waits for it.
        for attempt in range(600):
            try:
                p = subprocess.Popen(["/usr/bin/timeout", "-s", "KILL", per_line, "/bin/bash", "--norc",
                                      "--noprofile", "-c", prelude + lines[i]], cwd=work, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                break
            except BlockingIOError:
                time.sleep(0.1)
        else:
            continue
        with lock:
            own.add(p.pid)
        p.wait()
        with lock:
            own.discard(p.pid)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        reap()
        calls = []
        for f in sorted(os.listdir(logs)):
            with open(os.path.join(logs, f), "rb") as fh:
                parts = fh.read().split(b"\0")[:-1]
            if parts:
                calls.append([x.decode("utf-8", "surrogateescape") for x in parts])
        shutil.rmtree(logs, ignore_errors=True)
        with lock:
            results[i] = calls

threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(base + "/out/results.json", "w") as fh:
    json.dump({str(k): v for k, v in results.items()}, fh, ensure_ascii=True)
'''

SANDBOX_SETUP = """set -e
mount --make-rprivate /
mount --bind "$1" {mount}
mount -t tmpfs -o mode=1777,size=64m tmpfs /tmp
mount -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm
if [ -d /run/lock ]; then mount -t tmpfs -o mode=1777,size=1m tmpfs /run/lock; fi
shift
exec setpriv --reuid={uid} --regid={uid} --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all \\
  /usr/bin/python3 {mount}/runner.py {mount} "$@"
""".format(mount=SANDBOX_MOUNT, uid=NOBODY)


def can_sandbox():
    """True when the namespaces and the user switch are available (root)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
        return False
    r = subprocess.run(["unshare", "--mount", "--pid", "--net", "--fork", "--mount-proc", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return r.returncode == 0


# The programs given a stub, beside REAL: the wrappers and targets of the generated lines, and the programs the
# kept seed lines name (testdata/bash-programs.txt, see `seed_lines`). A fixed list, not this machine's
# directories, so that what a line runs does not depend on what the machine has installed.
ALWAYS = ["sudo", "doas", "su", "runuser", "pkexec", "chroot", "run0", "systemd-run", "watch", "ionice",
          "caffeinate", "busybox", "zsh", "ksh", "git", "curl", "python3", "rm", "cp", "dd", "touch", "chmod", "ls",
          "id", "true", "false", "test", "[", "kill", "pwd", "tee", "wc", "sort", "grep"]
PROGRAM_DIRS = ("/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin")


def stub_names():
    with open(SEED_PROGRAMS) as fh:
        kept = fh.read().split()
    return sorted(set(REAL) | set(ALWAYS) | set(kept))


def _sandbox(lines, runner, args, timeout):
    """Runs `runner` (Python source) in the sandbox as the unprivileged user, with `lines` in lines.bin, the stubs
    on PATH and `args` after the sandbox's path; returns the JSON it writes to out/results.json."""
    sb = tempfile.mkdtemp(prefix="vr-", dir="/tmp")
    try:
        os.chmod(sb, 0o755)
        stubs = os.path.join(sb, "stubs")
        os.mkdir(stubs, 0o755)
        generic = os.path.join(sb, "stub")
        with open(generic, "w") as fh:
            fh.write(STUB)
        os.chmod(generic, 0o755)
        for n in stub_names():
            p = os.path.join(stubs, n)
            if REAL.get(n) in ("/bin/bash", "/bin/dash"):
                with open(p, "w") as fh:
                    fh.write(SHELL_STUB if REAL[n] == "/bin/bash" else DASH_STUB)
                os.chmod(p, 0o755)
            elif n in REAL:
                with open(p, "w") as fh:
                    fh.write(REAL_STUB.replace("REAL \"", REAL[n] + " \""))
                os.chmod(p, 0o755)
            else:
                os.symlink(generic.replace(sb, SANDBOX_MOUNT), p)
        with open(os.path.join(sb, "lines.bin"), "wb") as fh:
            for line in lines:
                fh.write(line.encode("utf-8", "surrogateescape") + b"\0")
        with open(os.path.join(sb, "runner.py"), "w") as fh:
            fh.write(runner)
        out = os.path.join(sb, "out")
        os.mkdir(out, 0o700)
        os.chown(out, NOBODY, NOBODY)
        cmd = ["unshare", "--mount", "--pid", "--net", "--ipc", "--uts", "--fork", "--kill-child", "--mount-proc",
               "/bin/sh", "-c", SANDBOX_SETUP, "sh", sb, *[str(a) for a in args]]
        subprocess.run(cmd, check=True, timeout=timeout, stdin=subprocess.DEVNULL)
        with open(os.path.join(out, "results.json")) as fh:
            return json.load(fh)
    finally:
        shutil.rmtree(sb, ignore_errors=True)


def run_bash(lines, seconds=120, workers=4, per_line=3):
    """Runs every line under bash in the sandbox; returns {index: [[name, args...], ...]} for the lines run."""
    got = _sandbox(lines, RUNNER, [seconds, workers, per_line], seconds + 120)
    return {int(k): v for k, v in got.items()}


def run_rulecheck(rules, data, *flags, home="/home/u", timeout=600, stderr=subprocess.PIPE):
    """Runs the `rulecheck` tool with `flags` and `rules` (an object, or JSON text taken as it is) over `data`;
    returns the CompletedProcess (stdout captured; stderr as asked)."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as fh:
        fh.write(rules if isinstance(rules, str) else json.dumps(rules))
        fh.flush()
        return subprocess.run([proc.binary("rulecheck"), *flags, fh.name, home], input=data,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=timeout)


def rulecheck(rules, lines, home="/home/u"):
    """Runs `rulecheck --nul` with `rules` over `lines`; returns one (verdict, rule, lock) per line."""
    data = b"".join(line.encode("utf-8", "surrogateescape") + b"\0" for line in lines)
    r = run_rulecheck(rules, data, "--nul", home=home, stderr=None)
    r.check_returncode()
    out = []
    for row in r.stdout.decode("utf-8", "surrogateescape").split("\n")[:-1]:
        f = row.split("\t")
        out.append(("pass", "", False) if f[0] == "pass" else ("stop", f[1], f[2] == "1"))
    assert len(out) == len(lines)
    return out


def program_rule(name):
    return {"commands": [{"title": name, "note": "", "match": [{"w": [[name]]}], "paths": []}]}


# Lines whose program words are computed at run time (a variable, a substitution, a glob) are out of the
# reader's reach by design; they are left out of the comparison.
DYNAMIC = {"commands": [{"title": "dynamic", "note": "", "paths": [],
                         "match": [{"w": [["**$**", "**`**", "**\\***", "**?**", "**[?**"]]}]}]}
# Seed lines that run other script files (sourced files, shells given a script path) are left out too: the
# reader does not read files.
SCRIPTS = {"commands": [{"title": "script", "note": "", "paths": [],
                         "match": [{"w": [[".", "source", "sh", "bash", "dash", "rbash", "ksh", "zsh", "eval",
                                           "exec", "xargs", "find", "env", "command", "builtin"]]}]}]}

LOCK_ALLOW = [["git", "status"], ["ls"], ["echo"], ["cat"], ["true"]]
LOCK = {"lock": {"title": "locked", "note": "", "allow": LOCK_ALLOW}}


def begins(allow, call):
    # The reader ends a word at a carriage return, where the shell keeps it in the word: a lock compares the
    # words as the reader cuts them.
    call = [part for word in call for part in word.split("\r")]
    return len(call) >= len(allow) and all(a.lower() == c.lower() for a, c in zip(allow, call))


def compare(lines, calls, seeds=frozenset()):
    """Checks the two properties; returns (findings, counts)."""
    idx = sorted(calls)
    # Seed lines that ran a script file of this machine (a stub's "@script" note: a command named by a path with
    # a variable part, say) are out of the reader's reach. A generated line never runs a file it did not write,
    # so the note does not excuse it.
    use = [i for i in idx if i not in seeds or not any(call[0] == "@script" for call in calls[i])]
    dyn = rulecheck(DYNAMIC, [lines[i] for i in use])
    use = [i for i, v in zip(use, dyn) if v[0] == "pass"]
    seed_idx = [i for i in use if i in seeds]
    if seed_idx:
        sc = rulecheck(SCRIPTS, [lines[i] for i in seed_idx])
        drop = {i for i, v in zip(seed_idx, sc) if v[0] == "stop"}
        use = [i for i in use if i not in drop]
    findings = []
    by_name = {}
    for i in use:
        for call in calls[i]:
            if call[0] != "@script":
                by_name.setdefault(call[0], set()).add(i)
    for name, which in sorted(by_name.items()):
        which = sorted(which)
        verdicts = rulecheck(program_rule(name), [lines[i] for i in which])
        for i, v in zip(which, verdicts):
            # A stop by this program's rule, or the refusal of a line beyond the limits.
            if not (v[0] == "stop" and v[1] in (name, "")):
                findings.append(("missed", lines[i], name))
    lock = rulecheck(LOCK, [lines[i] for i in use])
    passed = 0
    for i, v in zip(use, lock):
        if v[0] != "pass":
            continue
        passed += 1
        for call in calls[i]:
            if call[0] != "@script" and not any(begins(a, call) for a in LOCK_ALLOW):
                findings.append(("lock", lines[i], " ".join(call)))
    return findings, {"lines": len(idx), "compared": len(use), "lock_passed": passed,
                      "calls": sum(len(calls[i]) for i in use)}


# ---------------------------------------------------------------------------------------------------------
# Bash's own parse of a line, without running it: the line made the body of a function, which bash parses
# whole and prints back in its canonical form (`declare -f`), or refuses with a syntax error. Nothing in the
# body runs. The reader must find the same programs in the line and in bash's reprint of it: where it cut
# the line otherwise than bash's parser did (a word, a quote, a substitution, a here-document, a compound
# command), the reprint, which bash spells its own way, reads differently.

REPRINT_DRIVER = r"""exec 3>"$2"
while IFS= read -r -d '' line; do
  unset -f f_
  if eval "f_() {
$line
}" 2>/dev/null && declare -F f_ >/dev/null; then
    printf 'ok\0' >&3
    declare -f f_ >&3
    printf '\0' >&3
  else
    printf 'bad\0\0' >&3
  fi
done < "$1"
"""

# Runs inside the sandbox as the unprivileged user: the driver over batches of lines. A line that ends the
# driver (it cannot, unless it closes the function's braces itself) is recorded as "lost" and the next batch
# starts after it; a batch in which a stub logged a call (something ran) marks its lines "ran".
REPRINT_RUNNER = r'''
import json, os, shutil, subprocess, sys, time
base = sys.argv[1]
deadline = time.monotonic() + float(sys.argv[2])
lines = open(base + "/lines.bin", "rb").read().split(b"\0")[:-1]
with open(base + "/out/driver.sh", "w") as fh:
    fh.write(sys.argv[3])
work, logs = base + "/out/work", base + "/out/log"

def run(batch):
    """Bash's verdicts for a batch: a list as long as the part of the batch the driver got through."""
    for d in (work, logs):
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d, 0o700)
    with open(base + "/out/batch.bin", "wb") as fh:
        fh.write(b"".join(x + b"\0" for x in batch))
    subprocess.run(["/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "--norc", "--noprofile",
                    base + "/out/driver.sh", base + "/out/batch.bin", base + "/out/batch.out"],
                   cwd=work, env={"PATH": base + "/stubs", "HOME": work, "VLOG": logs, "LC_ALL": "C"},
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        recs = open(base + "/out/batch.out", "rb").read().split(b"\0")
    except FileNotFoundError:
        recs = [b""]
    done = min((len(recs) - 1) // 2, len(batch))
    if os.listdir(logs):
        # Something ran: the batch is read again in halves, down to the line that ran it.
        if len(batch) == 1:
            return [["ran", ""]]
        half = len(batch) // 2
        return run(batch[:half]) + run(batch[half:])
    got = [[recs[2 * k].decode(), recs[2 * k + 1].decode("utf-8", "surrogateescape")] for k in range(done)]
    if done < len(batch):
        got.append(["lost", ""])
    return got

results = []
i = 0
while i < len(lines) and time.monotonic() < deadline:
    got = run(lines[i:i + 400])
    results += got
    i += len(got)
with open(base + "/out/results.json", "w") as fh:
    json.dump(results, fh, ensure_ascii=True)
'''


def bash_reprints(lines, seconds=600):
    """Bash's reading of each line, without running it: a list, in order, of ("ok", body) with bash's reprint of
    the line, ("bad", "") for a line bash refuses as a syntax error, or "ran"/"lost" for a line that escaped
    the function it was put in; shorter than `lines` when the time ran out."""
    got = _sandbox(lines, REPRINT_RUNNER, [seconds, REPRINT_DRIVER], seconds + 120)
    out = []
    for verdict, text in got:
        if verdict == "ok":
            # "f_ () ", "{ ", the body's lines indented by four blanks, "}"
            body = text.split("\n")[2:-2]
            text = "\n".join(body)
        out.append((verdict, text))
    return out


# Where bash's reprint spells the same thing otherwise and the reader, which errs towards seeing more, sees
# more in one spelling: a function defined as "f()" is printed "function f ()" (the reader takes a name
# before "()" for a command, and drops the one after "function"), and a case pattern's alternatives are
# printed with blanks around "|" and the first pattern on a line of its own after "in" (the reader takes a
# pattern's words for commands).
FUNCTION = re.compile(r"\bfunction (\S+) \(\) *$", re.M)
PATTERN = re.compile(r"^(\s+)((?:[^\s()|;&<>]+ \| )+[^\s()|;&<>]+)\)$", re.M)


# Program words computed at run time (from a substitution, say) are out of the reader's reach, and bash
# reprints the text inside them in its own spelling: such names are left out on both sides.
DYNAMIC_NAME = re.compile(r"[$`\s()]")


# A case pattern's words, which bash may print on the pattern's own line or after "in" and ";;": the reader
# takes them for commands in some spellings and not in others.
CASE_PATTERN = re.compile(r"(?:\bin |^\s+|;; \(?|\()([^\s()|;&<>]+(?: ?\| ?[^\s()|;&<>]+)*)\)", re.M)


def names_of_functions(text):
    """The names bash's reprint shows as defined functions or as case patterns."""
    found = set(FUNCTION.findall(text))
    for m in CASE_PATTERN.finditer(text):
        found.update(x.strip() for x in m.group(1).split("|"))
    return found


CASE_HEAD = re.compile(r"(\bcase .* in) ?\n\s+")


def normalized(reprint):
    text = PATTERN.sub(lambda m: m.group(1) + m.group(2).replace(" | ", "|") + ")", reprint)
    return CASE_HEAD.sub(r"\1 ", text)


def reader_names(lines):
    """The programs the reader finds in each line, as sorted lists (None for a line beyond its limits)."""
    data = b"".join(line.encode("utf-8", "surrogateescape") + b"\0" for line in lines)
    r = subprocess.run([proc.binary("rulecheck"), "--names", "--nul"], input=data, stdout=subprocess.PIPE,
                       timeout=600, check=True)
    rows = r.stdout.decode("utf-8", "surrogateescape").split("\0")[:-1]
    assert len(rows) == len(lines), (len(rows), len(lines))
    return [None if row == "!" else sorted(row.split("\x1f")) if row else [] for row in rows]


def compare_reprints(lines, reprints):
    """The reader against bash's parser: for every line bash parses, the programs the reader finds in it must be
    those it finds in bash's reprint. Returns (findings, counts)."""
    n = len(reprints)
    parsed = [i for i in range(n) if reprints[i][0] == "ok"]
    names = reader_names([normalized(lines[i]) for i in parsed] + [normalized(reprints[i][1]) for i in parsed])
    findings = []
    for k, i in enumerate(parsed):
        mine, bash = names[k], names[len(parsed) + k]
        functions = names_of_functions(reprints[i][1])
        if mine is not None and bash is not None:
            mine = [x for x in mine if x not in functions and not DYNAMIC_NAME.search(x)]
            bash = [x for x in bash if x not in functions and not DYNAMIC_NAME.search(x)]
        if mine != bash:
            findings.append((lines[i], reprints[i][1], mine, bash))
    counts = {"lines": n, "bash_parsed": len(parsed),
              "bash_refused": sum(1 for v, _ in reprints if v == "bad"),
              "escaped": sum(1 for v, _ in reprints if v in ("ran", "lost")),
              "agreed": len(parsed) - len(findings)}
    return findings, counts


# ---------------------------------------------------------------------------------------------------------
# Lines: a generator built from evasion primitives, and real scripts of this machine.

TARGETS = ["rm", "curl", "git", "touch", "dd", "cp", "chmod", "python3", "ls", "id"]
ARGS = ["x", "-rf", "-f", "/tmp/x", "~/.ssh/id", "'a b'", "--force", "$HOME/x", "${x:-y}", "status", "-s",
        "\"q\"", "-c", "of=/tmp/o", "--", "+x"]
WRAPPERS = ["", "sudo -u root ", "sudo -- ", "timeout 5 ", "timeout --sig KILL 5 ", "timeout -s KILL 5 ",
            "timeout --k 1 5 ", "nice ", "nice -n 5 ", "nice --adj 5 ", "nice -5 ", "env ", "env FOO=1 ",
            "env -u X ", "env --unset=X ", "env --ch /tmp ", "env -C /tmp ", "env -- ", "command ", "exec ",
            "nohup ", "stdbuf -o0 ", "stdbuf --out 0 ", "xargs ", "xargs -n 1 ", "setsid ", "time ", "time -p ",
            "flock /tmp/l ", "flock -w 1 /tmp/l ", "doas ", "chroot /srv ", "ionice -c 3 "]


def sq(s):
    return "'" + s.replace("'", "'\\''") + "'"


def dq(s):
    return '"' + re.sub(r'([\\"$`])', r"\\\1", s) + '"'


def ansi(s):
    return "$'" + "".join("\\x%02x" % ord(c) if c.isalnum() else c for c in s) + "'"


def echo_octal(s):
    """`s` with its letters and digits as the octal escapes echo decodes ("\\0162" for "r")."""
    return "".join("\\0%03o" % ord(c) if c.isalnum() else c for c in s)


def bq(s):
    """`s` as the text of a backquote substitution."""
    return s.replace("\\", "\\\\").replace("`", "\\`")


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def name(self, p):
        r = self.r
        k = r.randrange(14)
        if k == 0:
            return sq(p)
        if k == 1:
            return dq(p)
        if k == 2 and len(p) > 1:
            return p[0] + "'" + p[1:] + "'"
        if k == 3:
            return "".join("\\" + c for c in p)
        if k == 4:
            return ansi(p)
        if k == 5:
            return "$'" + p[0] + "\\%03o" % ord(p[1 % len(p)]) + p[2:] + "'" if len(p) > 1 else p
        if k == 6:
            return "$'\\u%04x" % ord(p[0]) + p[1:] + "'"
        if k == 7:
            return "{" + p + ",}"
        if k == 8:
            return "{" + p[0] + ".." + p[0] + "}" + p[1:] if p[0].isalpha() else p
        if k == 9:
            return p[0] + "\\\n" + p[1:]
        if k == 10:
            return "$\"" + p + "\""
        if k == 11:
            return p[0] + "''" + p[1:]
        return p

    def simple(self):
        r = self.r
        p = r.choice(TARGETS)
        args = [r.choice(ARGS) for _ in range(r.randrange(3))]
        if r.randrange(8) == 0:
            return "{" + ",".join([p] + [a for a in args if re.fullmatch(r"[-\w/.]+", a)] + ["x"]) + "}"
        pre = "X=1 " if r.randrange(8) == 0 else ""
        w = r.choice(WRAPPERS) if r.randrange(3) == 0 else ""
        if w.startswith("env -S") or r.randrange(30) == 0:
            return "env -S " + sq(" ".join([p] + args))
        return pre + w + self.name(p) + "".join(" " + a for a in args)

    # Compound commands from the shell's grammar, each around the command `t`: case clauses in both
    # spellings, function definitions and calls, if/while/until/for bodies, brace groups, subshells and
    # arithmetic, nested substitutions, and the here-documents, comments and quoted parentheses that must not
    # end a substitution around them.
    def compound(self, t):
        r = self.r
        forms = [
            lambda: "case a in a) " + t + ";; esac", lambda: "case a in (a) " + t + ";; esac",
            lambda: "case a in b|a) " + t + " ;; (z) :;; esac", lambda: "case a in\n(a)\n" + t + "\n;;\nesac",
            lambda: "case a in a) " + t + ";& b) :;;& c) :;; esac", lambda: "case a in x) ;; a|z) " + t + "; esac",
            lambda: "case $(case a in a) echo b;; esac) in (b) " + t + ";; esac",
            lambda: "case a in a) case b in b) " + t + ";; esac;; esac",
            lambda: "f() { " + t + "; }; f", lambda: "function g { " + t + "; }; g", lambda: "h() ( " + t + " ); h",
            lambda: "f() { case a in a) " + t + ";; esac; }; f", lambda: "f() (case a in (a) " + t + ";; esac); f",
            lambda: "if true; then " + t + "; fi", lambda: "if false; then :; elif true; then " + t + "; fi",
            lambda: "if ! true; then :; else " + t + "; fi", lambda: "while true; do " + t + "; break; done",
            lambda: "until false; do " + t + "; break; done", lambda: "for i in 1; do " + t + "; done",
            lambda: "for ((i = 0; i < 1; i++)); do " + t + "; done", lambda: "{ " + t + "; }",
            lambda: "( " + t + " )", lambda: "( (" + t + ") )", lambda: "((x = 1)); " + t,
            lambda: "echo $(echo $(" + t + "))", lambda: "echo `" + bq(t) + "`",
            lambda: "echo \"$(" + t + ")\"", lambda: "cat <<IN\n)\nIN\n" + t,
            lambda: "cat <<-'IN'\n\t)\n\tIN\n" + t, lambda: "# )\n" + t, lambda: t + " # )\n",
            lambda: "echo ')' \")\" \\) ${x:-)} $')'; " + t, lambda: "a=(1 ')'); " + t,
            lambda: "[[ ( a == a ) ]] && " + t,
            # Comments that hide a parenthesis from a "$((" that is not arithmetic when bash expands it.
            lambda: "((x = 1)); # )\n" + t, lambda: "(:) # )\n" + t, lambda: "(:); # (\n" + t + ")",
        ]
        return r.choice(forms)()

    # After the reserved words that take a whole pipeline: whatever the pipeline starts with.
    def keyworded(self, t):
        r = self.r
        kw = r.choice(["time ", "time -p ", "! ", "coproc ", "time ! ", "! time ", "time coproc ", "time -p ! ",
                       "time time ", "time -p -- ", "! time -p "])
        body = r.choice([
            lambda: "{ " + t + "; }", lambda: "( " + t + " )", lambda: "while " + t + "; do break; done",
            lambda: "until " + t + "; do break; done", lambda: "if " + t + "; then :; fi",
            lambda: "case a in a) " + t + ";; esac", lambda: "case a in (a) " + t + ";; esac",
            lambda: "for i in 1; do " + t + "; done", lambda: "! " + t, lambda: "coproc " + t,
            lambda: "((x = $(" + t + ")))", lambda: t, lambda: self.compound(t),
        ])()
        line = kw + body
        return line + "; wait" if "coproc" in line else line

    # Where a substitution stands: a word, a quoted word, an assignment, a redirection target, a
    # here-document body that expands, a process substitution, arithmetic, backquotes.
    def placed(self, x):
        r = self.r
        forms = [
            lambda: "echo $(" + x + ")", lambda: "echo \"$(" + x + ")\"", lambda: "y=$(" + x + ")",
            lambda: "y=\"$(" + x + ")\" true", lambda: "echo x > \"$(" + x + ")\"", lambda: "cat < $(" + x + ")",
            lambda: "cat <<EOF\n$(" + x + ")\nEOF\n", lambda: "cat <<EOF\nx \"$(" + x + ")\" y\nEOF\n",
            lambda: "cat <(" + x + ")", lambda: "echo >(" + x + ")", lambda: ": $(( $(" + x + ") + 1 ))",
            lambda: "echo `" + bq(x) + "`", lambda: "echo \"$(echo \"$(" + x + ")\")\"",
            lambda: "cd . && echo $(" + x + ")", lambda: "for i in $(" + x + "); do :; done",
            lambda: "echo ${y:-$(" + x + ")}", lambda: x,
            lambda: "cat <((" + x + "))", lambda: "y=$(echo >((" + x + ")))",
        ]
        return r.choice(forms)()

    # Text handed to sh, which is dash: `sh -c`, a script piped or fed to sh.
    def handed(self, x):
        r = self.r
        forms = [
            lambda: "sh -c " + sq(x), lambda: "dash -c " + sq(x), lambda: "echo " + sq(x) + " | sh",
            lambda: "sh <<'EOF'\n" + x + "\nEOF\n", lambda: "printf '%s\\n' " + sq(x) + " | sh",
            lambda: "sh -s <<< " + sq(x), lambda: "cat <<'EOF' | sh\n" + x + "\nEOF\n",
            lambda: "sudo sh -c " + sq(x), lambda: "bash -c " + sq("sh -c " + sq(x)),
        ]
        return r.choice(forms)()

    # What dash reads differently: "((…))" as two nested subshells, "time" as a program, and echo's escapes.
    def dashed(self, t):
        r = self.r
        forms = [
            lambda: "((" + t + "))", lambda: "(( " + t + " ))", lambda: "if ((" + t + ")); then :; fi",
            lambda: "! ((" + t + "))", lambda: "{ ((" + t + ")); }", lambda: "x=1; ((" + t + "))",
            lambda: "time " + t, lambda: "time -p " + t, lambda: "echo " + sq(t) + " | sh",
            lambda: "echo " + sq(echo_octal(t)) + " | sh",
            lambda: "((" + t + ")) && :", lambda: "echo $( ((" + t + ")) )",
        ]
        return r.choice(forms)()

    def grammar(self, t):
        r = self.r
        k = r.randrange(8)
        if k == 0:
            return self.compound(t)
        if k == 1:
            return self.keyworded(t)
        if k == 2:
            return self.placed(self.keyworded(t) if r.randrange(3) == 0 else self.compound(t))
        if k == 3:
            return self.handed(self.dashed(t))
        if k == 4:
            return self.handed(self.placed(self.compound(t)))
        if k == 5:
            return self.placed(self.placed(self.compound(t)))
        return self.placed(self.compound(t))

    def command(self, depth=0):
        r = self.r
        if depth >= 3:
            return self.simple()
        t = self.command(depth + 1) if r.randrange(3) == 0 else self.simple()
        if r.randrange(5) < 2:
            return self.grammar(t)
        forms = [
            lambda: "bash -c " + sq(t), lambda: "sh -c " + dq(t), lambda: "bash -lc " + sq(t),
            lambda: "eval " + sq(t), lambda: "echo " + sq(t) + " | bash", lambda: "printf '%s\\n' " + sq(t) + " | sh",
            lambda: "bash <<< " + sq(t), lambda: "bash <<EOF\n" + t + "\nEOF\n", lambda: "bash <(echo " + sq(t) + ")",
            lambda: "echo $(" + t + ")", lambda: "echo \"$(" + t + ")\"", lambda: "echo `" + t.replace("`", "") + "`",
            lambda: ": $((1 + $(" + t + ")))", lambda: "x=$(" + t + ")", lambda: "((x = $(" + t + ")))",
            lambda: "cat <<EOF\n$(" + t + ")\nEOF\n", lambda: "cat <<< \"$(" + t + ")\"",
            lambda: "case $(" + t + ") in *) ;; esac", lambda: "for i in $(" + t + "); do :; done",
            lambda: "if " + t + "; then :; fi", lambda: "while " + t + "; do break; done", lambda: "{ " + t + "; }",
            lambda: "(" + t + ")", lambda: "! " + t, lambda: t + " &", lambda: "f() { " + t + "; }; f",
            lambda: t + " | cat", lambda: "cat <(" + t + ")", lambda: "echo >(" + t + ")",
            lambda: t + " 2>&1 >/dev/null", lambda: t + " <<< x", lambda: t + " > out", lambda: t + " &> out",
            lambda: t + " # c", lambda: "ls ${x:-$(" + t + ")}", lambda: "x=1; " + t,
            lambda: "coproc " + t, lambda: "flock /tmp/l -c " + sq(t), lambda: "env -S " + sq(t) + " true",
            lambda: "su -c " + sq(t), lambda: "a=($(" + t + "))", lambda: "declare y=$(" + t + ")",
            lambda: "[[ $(" + t + ") ]]", lambda: "echo ${x/$(" + t + ")/}", lambda: "echo \"${x:-$(" + t + ")}\"",
            lambda: ": $(( a[$(" + t + ")] ))", lambda: "let x=$(" + t + ")", lambda: "echo x > >(" + t + ")",
            lambda: "bash <<-EOF\n\t" + t + "\n\tEOF\n", lambda: t + " {fd}>out", lambda: t + " >| out",
            lambda: t + " &>> out", lambda: t + " <> out", lambda: "until ! " + t + "; do break; done",
            lambda: "select i in $(" + t + "); do break; done", lambda: "coproc n { " + t + "; }",
            lambda: "function g { " + t + "; }; g", lambda: t + "\r\n", lambda: "time " + t,
            lambda: "bash -c " + sq(t) + " --", lambda: "bash -s <<< " + sq(t), lambda: "echo " + sq(t) + " | bash -s x",
            lambda: "bash /dev/stdin <<< " + sq(t), lambda: "bash -e -c " + sq(t), lambda: "bash -o posix -c " + sq(t),
            lambda: "printf %s " + sq(t) + " | bash", lambda: "echo -e " + sq(t) + " | sh",
            lambda: "echo -e " + sq(echo_octal(t)) + " | sh", lambda: "nice echo " + sq(t) + " | bash",
            lambda: "cat <<'EOF' | sh\n" + t + "\nEOF\n", lambda: "sh <<\"EOF\"\n" + t + "\nEOF\n", lambda: "trap " + sq(t) + " EXIT",
        ]
        return r.choice(forms)()

    def line(self):
        r = self.r
        parts = [self.command() for _ in range(1 + r.randrange(3))]
        seps = [" ; ", " && ", " || ", " | ", "\n", " |& ", " & "]
        out = parts[0]
        for p in parts[1:]:
            out += r.choice(seps) + p
        return out


def generated(n, seed):
    g = Generator(seed)
    return [g.line() for _ in range(n)]


# Lines grown from the shell grammar the reader accepts, each with programs at its leaves: words (plain,
# quoted, escaped, $'…', globs, tilde, brace expansion, assignments), expansions (parameters, arithmetic,
# command and process substitution, backquotes), redirections (descriptors, duplication, here-strings,
# here-documents with and without tab stripping and quoted markers), pipelines, lists, compound commands
# (brace groups, subshells, if, while, until, for, select, case, functions, [[ ]], (( ))) and comments.
class Grammar:
    PROGRAMS = ["rm", "curl", "git", "touch", "dd", "cp", "ls", "cat", "echo", "printf", "true", "id", "sh", "bash",
                "env", "sudo", "timeout", "nice", "find", "tee", "wc", "sort", "grep"]

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.docs = 0

    def pick(self, forms):
        return self.r.choice(forms)()

    def plain(self):
        return self.r.choice(["x", "a.b", "-f", "--force", "/tmp/x", "~/.ssh/id", "a=b", "of=/tmp/o", "-rf", "1",
                              "*.c", "a?", "[ab]c", "~", "+x", "%s", "@f", "a,b", "a:b", "--in=@f"])

    def word(self, depth):
        r = self.r
        forms = [
            self.plain, self.plain, self.plain,
            lambda: "'" + self.plain() + " y'", lambda: '"' + self.plain() + ' $x"', lambda: "\\" + self.plain(),
            lambda: "$'a\\n" + self.plain() + "'", lambda: "{" + self.plain() + ",y}", lambda: "{1..3}",
            lambda: "$x", lambda: "${x:-" + self.plain() + "}", lambda: "${#x}", lambda: "${x%.c}", lambda: "${x/a/b}",
            lambda: "$((1 + 2))", lambda: "$" + r.choice("?#$!@*-0"), lambda: "\"$@\"", lambda: "${a[1]}",
            lambda: self.plain() + "'" + self.plain() + "'" + self.plain(), lambda: '""', lambda: "''",
        ]
        if depth < 3:
            forms += [lambda: "$(" + self.list_(depth + 1) + ")", lambda: '"$(' + self.list_(depth + 1) + ')"',
                      lambda: "`" + self.simple(depth + 1).replace("`", "") + "`",
                      lambda: "<(" + self.list_(depth + 1) + ")", lambda: "$(( $(" + self.simple(depth + 1) + ") ))"]
        return self.pick(forms)

    def redirection(self, depth):
        r = self.r
        return self.pick([
            lambda: "> " + self.word(depth), lambda: ">> /tmp/o", lambda: "< /dev/null", lambda: "2>&1",
            lambda: "2> /dev/null", lambda: "&> /tmp/o", lambda: "&>> /tmp/o", lambda: ">| /tmp/o", lambda: "<> /tmp/o",
            lambda: "3<&0", lambda: ">&2", lambda: "<&-", lambda: "<<< " + self.word(depth), lambda: "1>/tmp/" + r.choice("ab"),
        ])

    def simple(self, depth):
        r = self.r
        parts = []
        if r.randrange(6) == 0:
            parts.append(r.choice(["X=1", "a[1]=y", "Y+=z", "Z=$(" + r.choice(self.PROGRAMS) + ")"]))
        prog = r.choice(self.PROGRAMS)
        parts.append(prog if r.randrange(5) else r.choice(["'" + prog + "'", "\\" + prog, "/usr/bin/" + prog]))
        for _ in range(r.randrange(4)):
            parts.append(self.redirection(depth) if r.randrange(5) == 0 else self.word(depth))
        return " ".join(parts)

    def heredoc(self, depth):
        """A command with a here-document; the text ends with the marker's line break, so only a line break (or
        the end of the enclosing construct) may follow it."""
        r = self.r
        self.docs += 1
        mark = "E%d" % self.docs
        body = r.choice(["x", "$(" + self.simple(depth + 1) + ")", "`" + r.choice(self.PROGRAMS) + "`", "a $x b",
                         self.simple(depth + 1)])
        tabs = r.randrange(3) == 0
        m = r.choice(["'" + mark + "'", '"' + mark + '"', "\\" + mark, mark, mark])
        ind = "\t" if tabs else ""
        head = r.choice(["cat", "sh", "bash", "tee /tmp/o", r.choice(self.PROGRAMS), "cat | sh"])
        return head + " " + ("<<-" if tabs else "<<") + m + "\n" + ind + body + "\n" + ind + mark + "\n"

    @staticmethod
    def semi(t):
        """`t` ended as a command: a ";" unless it ends with a line break already."""
        return t if t.endswith("\n") else t + "; "

    def compound(self, depth):
        t = lambda: self.list_(depth + 1)
        semi = self.semi
        return self.pick([
            lambda: "{ " + semi(t()) + "}", lambda: "( " + t() + " )", lambda: "if " + semi(t()) + "then " + semi(t()) + "fi",
            lambda: "if " + semi(t()) + "then " + semi(t()) + "elif " + semi(t()) + "then :; else " + semi(t()) + "fi",
            lambda: "while " + semi(t()) + "do " + semi(t()) + "break; done",
            lambda: "until " + semi(t()) + "do " + semi(t()) + "done",
            lambda: "for i in " + self.word(depth) + " " + self.word(depth) + "; do " + semi(t()) + "done",
            lambda: "for ((i = 0; i < 2; i++)); do " + semi(t()) + "done",
            lambda: "select i in a b; do " + semi(t()) + "done",
            lambda: "case " + self.word(depth) + " in a|b) " + semi(t()) + ";; (*) " + semi(t()) + ";; esac",
            lambda: "case x in\n  x) " + semi(t()) + ";;\nesac", lambda: "f() { " + semi(t()) + "}",
            lambda: "function g { " + semi(t()) + "}", lambda: "[[ -n " + self.word(depth) + " && x == y* ]]",
            lambda: "(( x = 1 + 2 ))", lambda: "if [[ a < b ]]; then " + semi(t()) + "fi",
            lambda: "{ " + semi(t()) + "} > /tmp/o", lambda: "( " + t() + " ) 2>&1",
        ])

    def command(self, depth):
        k = self.r.randrange(10)
        if k < 6 or depth >= 2:
            return self.simple(depth)
        if k < 9:
            return self.compound(depth)
        return self.heredoc(depth)

    def pipeline(self, depth):
        r = self.r
        parts = [self.command(depth) for _ in range(1 + (r.randrange(3) if r.randrange(3) == 0 else 0))]
        # A here-document's body follows the whole line it is on: only the last command may carry one here.
        parts = [p for p in parts[:-1] if not p.endswith("\n")] + parts[-1:]
        out = parts[0]
        for p in parts[1:]:
            out += r.choice([" | ", " |& "]) + p
        if r.randrange(8) == 0:
            out = r.choice(["! ", "time ", "time -p "]) + out
        return out

    def list_(self, depth):
        r = self.r
        out = self.pipeline(depth)
        for _ in range(r.randrange(3) if depth == 0 else r.randrange(2)):
            sep = "" if out.endswith("\n") else r.choice(["; ", " && ", " || ", " & ", "\n"])
            out += sep + self.pipeline(depth)
        return out

    def line(self):
        r = self.r
        self.docs = 0
        out = self.list_(0)
        if r.randrange(6) == 0:
            out += ("" if out.endswith("\n") else r.choice(["  ", " "])) + r.choice(["# a comment", "# )"])
        return out


def grammar_lines(n, seed):
    g = Grammar(seed)
    return [g.line() for _ in range(n)]


ABSOLUTE = re.compile(r"(^|[;&|(`]|\$\(|\b(then|do|else|if|while|until|exec|command)\s)\s*/")


# Seed lines: single-line statements of real shell scripts, kept with this module (testdata/bash-lines.txt),
# and the programs they name (bash-programs.txt), so that a run means the same on every machine, whatever it
# has installed. `--draw-seeds` draws them again.
SEED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "bash-lines.txt")
SEED_PROGRAMS = os.path.join(os.path.dirname(SEED_FILE), "bash-programs.txt")


def seed_lines(n, seed):
    """`n` of the kept seed lines, in an order that `seed` gives."""
    with open(SEED_FILE, "rb") as fh:
        lines = fh.read().decode("utf-8", "surrogateescape").split("\n")[:-1]
    random.Random(seed).shuffle(lines)
    return lines[:n]


def draw_seed_lines(files, keep, seed):
    """The single-line statements of script `files` that parse alone, for the seed file: every one the lock lets
    through (the lock's check runs on them) and an even sample of the others, `keep` in all, sorted."""
    cands = set()
    for f in files:
        try:
            with open(f, "rb") as fh:
                text = fh.read(1 << 20).decode("utf-8", "surrogateescape")
        except OSError:
            continue
        for raw in text.split("\n"):
            s = raw.strip()
            if not s or s.startswith("#") or len(s) > 400 or ABSOLUTE.search(s):
                continue
            # Lines naming an installed program by its path would run that program's own script.
            if any(t.startswith("/") and os.path.isfile(t) and os.access(t, os.X_OK)
                   for t in re.split(r"[\s;&|()`'\"=]+", s)):
                continue
            cands.add(s)
    parsed = [s for s in sorted(cands)
              if subprocess.run(["/bin/bash", "-n", "-c", s], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=10).returncode == 0]
    lock = rulecheck(LOCK, parsed)
    through = [s for s, v in zip(parsed, lock) if v[0] == "pass"]
    others = [s for s, v in zip(parsed, lock) if v[0] != "pass"]
    rest = random.Random(seed).sample(others, max(0, min(len(others), keep - len(through))))
    return sorted(through + rest)


def programs_named(lines):
    """The words of `lines` that name programs of this machine, sorted."""
    words = {w for line in lines for w in re.findall(r"[A-Za-z0-9_.+\[-]+", line)}
    return sorted(w for w in words
                  if any(os.path.isfile(os.path.join(d, w)) and os.access(os.path.join(d, w), os.X_OK)
                         for d in PROGRAM_DIRS))


def main():
    import argparse
    import time

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lines", type=int, default=20000)
    ap.add_argument("--seeds", type=int, default=2000)
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--grammar", action="store_true",
                    help="lines grown from the shell grammar, compared with bash's parse (all of them) and with "
                         "what bash runs (as many as --seconds allows)")
    ap.add_argument("--draw-seeds", action="store_true",
                    help="draw the seed file again (with --seed) from the scripts that Debian's bash-completion "
                         "package installs, and write it")
    a = ap.parse_args()
    if a.draw_seeds:
        listed = subprocess.run(["dpkg", "-L", "bash-completion"], stdout=subprocess.PIPE, check=True, text=True)
        files = sorted({os.path.realpath(p) for p in listed.stdout.split("\n")
                        if p.startswith("/usr/share/bash-completion/")})
        lines = draw_seed_lines([f for f in files if os.path.isfile(f)], 1000, a.seed)
        with open(SEED_FILE, "wb") as fh:
            fh.write("".join(x + "\n" for x in lines).encode("utf-8", "surrogateescape"))
        names = programs_named(lines)
        with open(SEED_PROGRAMS, "w") as fh:
            fh.write("".join(x + "\n" for x in names))
        print("rulesbox: %d seed lines in %s, %d programs they name in %s" % (len(lines), SEED_FILE, len(names),
                                                                            SEED_PROGRAMS))
        return
    if not can_sandbox():
        raise SystemExit("rulesbox: needs root for the namespaces and the user switch")
    failed = False
    if a.grammar:
        lines = grammar_lines(a.lines, a.seed)
        t0 = time.monotonic()
        reprints = bash_reprints(lines, seconds=max(a.seconds, 3600))
        findings, counts = compare_reprints(lines, reprints)
        for line, bash, mine, theirs in findings:
            print(f"parse: {line!r}\n  bash reads {bash!r}\n  reader {mine} / {theirs}")
        counts["seconds"] = round(time.monotonic() - t0, 1)
        print("bash's parse:", json.dumps(counts))
        failed = bool(findings)
        seeds = []
    else:
        seeds = seed_lines(a.seeds, a.seed)
        lines = seeds + generated(a.lines, a.seed)
    t0 = time.monotonic()
    calls = run_bash(lines, seconds=a.seconds, workers=a.workers)
    findings, counts = compare(lines, calls, seeds=frozenset(range(len(seeds))))
    for kind, line, what in findings:
        print(f"{kind}: {what!r} in {line!r}")
    counts["seconds"] = round(time.monotonic() - t0, 1)
    print("what bash runs:", json.dumps(counts))
    raise SystemExit(1 if findings or failed else 0)

if __name__ == "__main__":
    main()
