"""`vel github` inside a broker session, with real git for the remote and the branch, against the fake cloud's
GitHub call endpoint."""

import json
import os
import subprocess

import pytest

import velkit
from test_github_broker import World

USAGE = (
    "usage:\n"
    "  vel github pr create --title TITLE [--body TEXT | --body-file FILE] [--base BRANCH] [--head BRANCH] [--draft]\n"
    "  vel github pr view [NUMBER]\n"
    "  vel github pr list [--state open|closed|all] [--head BRANCH]\n"
    "  vel github ci [REF]\n"
    "Each takes --remote NAME (default origin) or --repo OWNER/NAME, and --json for the raw result.\n"
    "They use this computer's Velmora GitHub connection through the SSH session; nothing else is called.\n")


@pytest.fixture
def world():
    w = World()
    yield w
    w.close()


def vel_github(world, session, *args, cwd=None, extra=None):
    r = subprocess.run(world.user.wrap([velkit.binary("vel"), "github"] + list(args)), cwd=cwd or "/",
                       env=world.env(session, extra), capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def checkout(world, session, remote="https://github.com/o/r", branch="feature"):
    r, work = world.clone(remote, session)
    assert r.returncode == 0, r.stderr
    assert world._run_in(["git", "checkout", "-q", "-b", branch], work, session, None, None, 30).returncode == 0
    return work


def calls(world):
    return [json.loads(r["body"]) for r in world.cloud.call("/_test/github/git") if r["step"] == "call"]


def test_usage_and_outside_a_session(world):
    s = world.open("full_access")
    for args in ([], ["pr"], ["pr", "list", "-h"], ["pr", "list", "--state"], ["pr", "list", "--draft=maybe"],
                 ["pr", "view", "1", "2", "--repo", "o/r"], ["ci", "a", "--repo=o/r", "b"],
                 ["pr", "merge", "--repo", "o/r"]):
        assert vel_github(world, s, *args) == (2, "", USAGE), args
    assert vel_github(world, None, "pr", "list") == (1, "", "vel: run vel github inside a Velmora SSH session\n")
    assert calls(world) == []


def test_a_remote_elsewhere_is_refused_even_before_a_usage_error(world):
    s = world.open("full_access")
    work = checkout(world, s)
    assert world._run_in(["git", "remote", "set-url", "origin", "https://gitlab.example/o/r.git"], work, s, None,
                         None, 30).returncode == 0
    text = "vel: remote origin is not a github.com repository; use --repo OWNER/NAME\n"
    assert vel_github(world, s, "pr", "list", cwd=work) == (1, "", text)
    assert vel_github(world, s, "pr", "view", "1", "2", cwd=work) == (1, "", text)
    assert vel_github(world, s, "pr", "list", "--remote", "nowhere", cwd=work)[2] == \
        "vel: remote nowhere is not a github.com repository; use --repo OWNER/NAME\n"


def test_a_workspace_session_may_not_open_a_pull_request(world):
    s = world.open("workspace")
    work = checkout(world, s)
    code, out, err = vel_github(world, s, "pr", "create", "--title", "T", cwd=work)
    assert (code, out) == (1, "")
    assert err == ("vel: Workspace fetches and reads through Velmora but does not push or open pull requests; "
                   "that needs Full access\n")
    assert calls(world) == []
    # Reads go through.
    assert vel_github(world, s, "pr", "list", cwd=work) == (0, "no pull requests\n", "")


def test_create_view_and_list_with_flags_mixed_with_positionals(world):
    s = world.open("full_access")
    work = checkout(world, s, remote="git@github.com:o/r.git")
    code, out, err = vel_github(world, s, "pr", "create", "--title=First", "-draft", "--body", "hello", cwd=work)
    assert (code, err) == (0, "")
    assert out == "https://github.com/o/r/pull/1\n#1 open (draft): First\n"
    assert calls(world)[-1] == {"operation": "pull_create", "title": "First", "body": "hello", "head": "feature",
                                "base": None, "draft": True, "v": 1}

    code, out, err = vel_github(world, s, "pr", "view", "--json", cwd=work)  # the branch's open pull request
    assert code == 0, err
    assert json.loads(out)["number"] == 1
    code, out, err = vel_github(world, s, "pr", "view", "1", "--repo", "o/r")
    assert code == 0, err
    assert out == ("#1 open (draft): First\nfeature -> main, mergeable: clean, by person, updated "
                   "2026-01-01T00:00:00Z\nhttps://github.com/o/r/pull/1\n\nhello\n")
    assert vel_github(world, s, "pr", "view", "x", cwd=work) == (1, "", "vel: pr view takes a pull request number\n")

    code, out, err = vel_github(world, s, "pr", "list", "--head", "feature", "--state", "all", cwd=work)
    assert (code, out, err) == (0, "#1 open (draft): First (feature -> main) https://github.com/o/r/pull/1\n", "")
    assert calls(world)[-1] == {"operation": "pull_list", "state": "all", "head": "feature", "base": None, "v": 1}

    sha = world._run_in(["git", "rev-parse", "HEAD"], work, s, None, None, 30).stdout.decode().strip()
    code, out, err = vel_github(world, s, "ci", cwd=work)
    assert (code, err) == (0, "")
    assert out == sha + " statuses: success\ncheck build: completed success https://ci.example/1\n"
    assert calls(world)[-1] == {"operation": "checks", "ref": sha, "v": 1}


def test_an_approval_without_a_terminal_prints_the_clouds_message(world):
    world.cloud.call("/_test/github/approval", {"repository": "o/r", "on": "ticket", "number": "G1",
                                                "expires_in": 300, "message": "Approve G1 first."})
    s = world.open("full_access")
    assert vel_github(world, s, "pr", "list", "--repo", "o/r") == (1, "", "Approve G1 first.\n")
