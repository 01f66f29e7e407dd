"""Fixtures shared by the end-to-end tests: a temporary home and processes killed at teardown."""

import os
import sys

import pytest

# The tests sit in one folder an area (daemon/, ssh/, broker/, gateway/, desktop/) below this one; every test
# finds velkit (testkit/), the shared kits beside this file and, by module name, any area's test module whose
# fixtures it borrows.
_TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(_TESTS), _TESTS] + sorted(
    os.path.join(_TESTS, d) for d in os.listdir(_TESTS)
    if os.path.isdir(os.path.join(_TESTS, d)) and not d.startswith((".", "_")))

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


# ---- shards: ctest runs a long test file as several entries so `ctest -j` spreads it ----

def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="K/N",
                     help="run only the K-th of N contiguous slices of the collected tests (K from 1)")


def pytest_collection_modifyitems(config, items):
    spec = config.getoption("--shard")
    if not spec:
        return
    k, n = (int(x) for x in spec.split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError("--shard wants K/N with 1 <= K <= N, got %r" % spec)
    # Contiguous slices keep a module's tests (and its module-scoped fixtures) together as far as they can.
    start, end = len(items) * (k - 1) // n, len(items) * k // n
    deselected = items[:start] + items[end:]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
    items[:] = items[start:end]
