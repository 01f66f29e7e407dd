# ctest: HEAVY, PROCESSORS 2 (bash lines four at a time, each in its own namespaces)
"""The command reader against bash's own parser, on lines grown from the shell grammar: bash reads each line as a
function body and prints it back in its canonical form, and the reader must find the same programs in both; and
on a sample of those lines, every program bash really runs must be one the reader reports. See
velkit/rulesbox.py; `python3 -m velkit.rulesbox --grammar` runs the same comparison over many more lines."""

import os

import pytest

from velkit import rulesbox

pytestmark = pytest.mark.skipif(not rulesbox.can_sandbox(),
                                reason="needs root for the namespaces and the switch to an unprivileged user")

SEED = 20261215


def test_the_reader_cuts_lines_as_bash_parses_them():
    lines = rulesbox.grammar_lines(2000, SEED)
    reprints = rulesbox.bash_reprints(lines, seconds=900)
    findings, counts = rulesbox.compare_reprints(lines, reprints)
    shown = "\n".join(f"{line!r}\n  bash: {bash!r}\n  reader: {mine} / {theirs}"
                      for line, bash, mine, theirs in findings[:10])
    # Bash's reprint is not always shell it would read back the same way (a here-document in a compound
    # command is printed inside the command line, "$(time case …" keeps its own spelling): a few lines in a
    # thousand differ for such reasons, which the comparison cannot tell from a misreading. More is a fault.
    assert len(findings) <= 0.01 * counts["bash_parsed"], f"{len(findings)} findings, {counts}:\n{shown}"
    # Every line was read by bash, and the grammar's lines are shell: bash accepts nearly all of them.
    assert counts["lines"] == len(lines), counts
    assert counts["escaped"] <= 0.02 * len(lines), counts
    assert counts["bash_parsed"] >= 0.9 * len(lines), counts


def test_bash_runs_nothing_the_reader_misses_in_grammar_lines():
    lines = rulesbox.grammar_lines(300, SEED + 1)
    # Every line runs, however long the machine takes; the limit only ends a run that stopped making progress.
    calls = rulesbox.run_bash(lines, seconds=700, workers=4)
    findings, counts = rulesbox.compare(lines, calls)
    shown = "\n".join(f"{k}: {w!r} in {line!r}" for k, line, w in findings[:20])
    assert not findings, f"{len(findings)} findings, {counts}:\n{shown}"
    assert counts["lines"] >= 100, counts
    assert counts["calls"] >= counts["lines"], counts


def test_the_parse_comparison_reports_a_line_read_otherwise():
    # Bash's reprint of a line names what bash parsed; a reader that found other programs must be reported.
    lines = ["rm x | sh", "ls"]
    findings, counts = rulesbox.compare_reprints(lines, [("ok", "rm x | cat"), ("bad", "")])
    assert findings == [("rm x | sh", "rm x | cat", ["rm", "sh"], ["cat", "rm"])], findings
    assert counts == {"lines": 2, "bash_parsed": 1, "bash_refused": 1, "escaped": 0, "agreed": 0}, counts


def test_bash_reprints_without_running_and_refuses_bad_syntax():
    lines = ["touch /tmp/vr-reprint-x; rm y", "if true; then", "cat <<E\n$(rm z)\nE"]
    got = rulesbox.bash_reprints(lines, seconds=60)
    assert [v for v, _ in got] == ["ok", "bad", "ok"], got
    assert "touch /tmp/vr-reprint-x" in got[0][1] and "rm y" in got[0][1], got
    assert "$(rm z)" in got[2][1], got
    assert not os.path.exists("/tmp/vr-reprint-x")
