# ctest: HEAVY, PROCESSORS 2 (bash lines four at a time, each in its own namespaces)
"""The command reader against bash: every program bash really runs for a line must be one the reader reports,
and a line the lock lets through must run only what the lock allows. See velkit/rulesbox.py for the sandbox.
The lines are the same on every machine: generated ones, and seed lines of real scripts kept in the repository
(velkit/testdata)."""

import json
import os
import subprocess
import uuid

import pytest

from velkit import rulesbox

pytestmark = pytest.mark.skipif(not rulesbox.can_sandbox(),
                                reason="needs root for the namespaces and the switch to an unprivileged user")

SEED = 20261214
LINES = 800
# Ends a run that stopped making progress, inside the entry's own limit.
RUN_LIMIT = 700


def test_bash_runs_nothing_the_reader_misses():
    seeds = rulesbox.seed_lines(600, SEED)
    generated = rulesbox.generated(2400, SEED)
    # One seed line after every four generated ones; the first LINES of that list run, all of them, however
    # long the machine takes (a time box would run fewer lines on a small or busy machine, and the counts
    # below would no longer hold).
    lines, seed_at = [], set()
    for k, g in enumerate(generated):
        if k % 4 == 0 and k // 4 < len(seeds):
            seed_at.add(len(lines))
            lines.append(seeds[k // 4])
        lines.append(g)
    lines = lines[:LINES]
    seed_at = {i for i in seed_at if i < LINES}
    calls = rulesbox.run_bash(lines, seconds=RUN_LIMIT, workers=4)
    findings, counts = rulesbox.compare(lines, calls, seeds=frozenset(seed_at))
    shown = "\n".join(f"{k}: {w!r} in {line!r}" for k, line, w in findings[:20])
    assert not findings, f"{len(findings)} findings, {counts}:\n{shown}"
    # The run must have been a real one: every line run, most compared, many programs started, and the lock
    # exercised: it lets through about one line in a hundred of this mix, mostly seed lines (the kept seed
    # lines hold every line of their scripts it lets through), and each of those was run and compared.
    assert counts["lines"] == len(lines), counts
    assert counts["compared"] >= 0.9 * counts["lines"], counts
    assert counts["calls"] >= counts["lines"], counts
    through = sum(1 for v in rulesbox.rulecheck(rulesbox.LOCK, lines) if v[0] == "pass")
    assert through >= 5, through
    assert counts["lock_passed"] == through, (counts, through)


# Another machine, made in a mount namespace: other completion files, maintainer scripts and programs.
OTHER_MACHINE = """set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /usr/share
mkdir -p /usr/share/bash-completion/completions
echo 'echo other; ls -l /other' > /usr/share/bash-completion/completions/other
mount -t tmpfs tmpfs /var/lib/dpkg
mkdir /var/lib/dpkg/info
printf '#!/bin/sh\necho other\ntrue\n' > /var/lib/dpkg/info/other.postinst
mount -t tmpfs tmpfs /usr/local/bin
printf '#!/bin/sh\n' > /usr/local/bin/other-tool
chmod 755 /usr/local/bin/other-tool
exec "$@"
"""

DRAW = """import json, os, sys
sys.path.insert(0, sys.argv[1])
from velkit import rulesbox
seeds = rulesbox.seed_lines(600, int(sys.argv[2]))
print(json.dumps({"seeds": seeds, "stubs": rulesbox.stub_names(),
                  "machine": sorted(os.listdir(d) if os.path.isdir(d := "/usr/share/bash-completion/completions")
                                    else [])}))
"""


def test_the_lines_and_their_programs_are_the_same_on_another_machine():
    velkit_dir = os.path.dirname(os.path.dirname(rulesbox.__file__))
    draw = ["/usr/bin/python3", "-c", DRAW, velkit_dir, str(SEED)]
    here = json.loads(subprocess.run(draw, stdout=subprocess.PIPE, check=True, timeout=120).stdout)
    there = subprocess.run(["unshare", "--mount", "--fork", "/bin/sh", "-c", OTHER_MACHINE, "sh", *draw],
                           stdout=subprocess.PIPE, check=True, timeout=120)
    there = json.loads(there.stdout)
    assert there["machine"] == ["other"] and here["machine"] != ["other"]
    assert len(here["seeds"]) == 600
    assert there["seeds"] == here["seeds"]
    assert there["stubs"] == here["stubs"]


def test_the_harness_reports_a_program_the_reader_cannot_see():
    # A script file written and run by the line is out of the reader's reach: the comparison must say so.
    lines = ["echo 'rm x' > f; sh f", "rm y"]
    calls = rulesbox.run_bash(lines, seconds=30, workers=1)
    findings, counts = rulesbox.compare(lines, calls)
    assert findings == [("missed", lines[0], "rm")], (findings, counts)
    # A seed line (a line of real scripts) that runs a script file is left out instead: such lines name
    # commands by paths with a variable part, which may be a file of this machine.
    findings, counts = rulesbox.compare(lines, calls, seeds=frozenset({0}))
    assert findings == [] and counts["compared"] == 1, (findings, counts)


def test_text_handed_to_sh_runs_under_dash():
    # Dash, which is sh here, reads "((…))" as two subshells where bash reads arithmetic: rm runs under sh only,
    # and the reader sees it there.
    lines = ["sh -c '((rm x))'", "echo '((rm y))' | sh", "bash -c '((rm z))'"]
    calls = rulesbox.run_bash(lines, seconds=30, workers=1)
    assert [c for c in calls[0] if c[0] == "rm"] == [["rm", "x"]], calls
    assert [c for c in calls[1] if c[0] == "rm"] == [["rm", "y"]], calls
    assert not [c for c in calls[2] if c[0] == "rm"], calls
    findings, counts = rulesbox.compare(lines, calls)
    assert not findings, (findings, counts)


def test_lines_run_unprivileged_and_stay_in_the_sandbox():
    token = "/tmp/vr-escape-" + uuid.uuid4().hex
    line = f'echo "$(/usr/bin/id -u)" "$(/usr/bin/touch {token} && echo made)" "$(/usr/bin/touch /etc/vr-x || echo no)"'
    calls = rulesbox.run_bash([line], seconds=30, workers=1)
    assert ["echo", "65534", "made", "no"] in calls[0], calls
    assert not os.path.exists(token)
    assert not os.path.exists("/etc/vr-x")
