"""The `rulecheck` test tool: its interface, which the differential harness and later checks rely on."""

from velkit import rulesbox

RULES = {
    "head": "vel",
    "foot": "Ask the owner.",
    "commands": [{"title": "No rm", "note": "", "match": [{"w": [["rm"]]}], "paths": []}],
    "lock": {"title": "Locked", "note": "", "allow": [["git", "status"], ["rm"]]},
}


def run(rules, data, *flags):
    return rulesbox.run_rulecheck(rules, data, *flags, timeout=60)


def test_one_verdict_per_line():
    r = run(RULES, b"rm x\ngit status\nls\nx=1\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"stop\tNo rm\t0\npass\nstop\tLocked\t1\nstop\tLocked\t1\npass\n"


def test_nul_terminated_lines_may_hold_line_breaks():
    r = run(RULES, b"git status\nrm x\0git status\0ls", "--nul")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"stop\tNo rm\t0\npass\nstop\tLocked\t1\n"


def test_null_rules_pass_everything():
    r = run("null", b"rm -rf /\n")
    assert (r.returncode, r.stdout) == (0, b"pass\n")


def test_rule_sets_that_cannot_be_used_exit_2():
    for bad in ('{"commands": [{"title": "x", "extra": 1}]}',  # unknown key, strict decoding
                '{"files": [{"title": "x", "level": "write"}]}',  # not readable
                '{"lock": {"allow": [[]]}}',
                '{"writes": [{"w": [["rm"]], "into": []}]}',
                '{"head": 1}',
                "[",
                ):
        r = run(bad, b"ls\n")
        assert r.returncode == 2, bad
        assert r.stdout == b"", bad
        assert r.stderr.startswith(b"rulecheck: "), (bad, r.stderr)


def test_member_names_match_without_case():
    r = run({"HEAD": "h", "Commands": [{"Title": "T", "MATCH": [{"W": [["rm"]]}]}]}, b"rm x\n")
    assert (r.returncode, r.stdout) == (0, b"stop\tT\t0\n"), r.stderr
