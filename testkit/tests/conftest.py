"""Fixtures shared by the end-to-end tests: a temporary home and processes killed at teardown."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import velkit  # noqa: E402


@pytest.fixture
def home():
    h = velkit.Home()
    yield h
    h.cleanup()


@pytest.fixture
def procs():
    """A list to append started velkit.Process objects to; each is killed (process group) at teardown."""
    started = []
    yield started
    for p in started:
        p.kill()


@pytest.fixture
def start_daemon(home, procs):
    """start_daemon(home=None, **kw) starts `vel daemon` for `home` (the test's home by default)."""

    def start(h=None, **kw):
        d = velkit.Daemon.start(h or home, **kw)
        procs.append(d)
        return d

    return start
