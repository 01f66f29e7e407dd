"""`vel daemon` assembled, against the fake cloud (with its mesh coordinator) and the fake core: status and
watch, the control socket's refusals, signals and exits, the identity watcher, and lifetimes.json."""

import json
import os
import signal
import time

import pytest

import velkit
from daemonkit import Cloud, Machine, Stream, lease, request, source_entry


@pytest.fixture
def cloud():
    c = Cloud()
    yield c
    c.close()


@pytest.fixture
def machines(cloud):
    made = []

    def make(device_id, **kw):
        m = Machine(cloud, device_id, **kw)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


CONNECTED = {"connected": True, "in_use": False}


def test_status_moves_from_joining_to_connected_and_watch_follows(cloud, machines):
    m = machines("dev_a", register=False)  # the cloud does not know the device yet: joining fails
    d = m.start()
    first = m.wait_status(lambda s: True)
    assert first["connected"] is False and first["reason"]
    w = Stream(m.sock, m.home.user, "watch")
    try:
        line1 = json.loads(w.readline())  # the view at once
        cloud.device(m.conn)
        m.wait_status(lambda s: s == CONNECTED)
        assert m.request(b"status\n") == b'{"connected":true,"in_use":false}\n'
        line2 = json.loads(w.readline())  # and again on the change
        assert line2 != line1
    finally:
        w.close()
    d.wait_for_log("native: joining the private network: .*")
    assert d.stop() == 0


def test_requests_that_are_refused_get_no_reply(cloud, machines):
    m = machines("dev_a")
    m.start()
    m.wait_status(lambda s: "connected" in s)
    for data in [b"status\r\n", b"status", b"x" * 512 + b"\n", b"x" * 600, b"bogus\n", b""]:
        assert m.request(data, timeout=3) == b"", data
    assert m.request(b"dial nowhere\n") == b"error nowhere is not a Velmora host\n"
    answer = m.request(b"dial .vel\n")
    assert answer == b"error that .vel name is not a machine this computer can use\n" or answer.startswith(b"error ")
    assert m.request(b"github nope\n") == \
        b'{"error":{"code":"invalid_fields","message":"send the request, the decision and the choice"}}\n'
    if os.geteuid() == 0:
        # root is another user than the daemon's: closed without a word
        assert request(m.sock, b"status\n", None, 3, as_root=True) == b""


def test_folders_pass_through_the_core(cloud, machines):
    m = machines("dev_a")
    log = os.path.join(m.core_dir, "calls.log")
    m.set_core({"folders_raw": ' {"checked": ["/w"]}\n\n', "log": log})
    m.start()
    m.wait_status(lambda s: "connected" in s)
    assert m.request(b'folders\n{"folders":["/w"]}') == b'{"checked": ["/w"]}\n'
    calls = velkit.log_records(log)
    folder = [c for c in calls if "folders" in c["argv"]][0]
    assert folder["stdin"] == '{"folders":["/w"]}'
    assert folder["argv"] == ["-I", "-m", "velmora_access", "--config", m.core_config, "--state-dir", m.core_dir,
                              "folders"]
    assert folder["cwd"] == "/"
    assert sorted(k for k in folder["env"] if k not in ("PWD", "LC_CTYPE")) == ["HOME", "PATH"]
    assert folder["env"]["PATH"] == "/usr/bin:/bin:/usr/sbin:/sbin"
    assert m.request(b"folders\n" + b"x" * 65537) == b'{"error":{"code":"folders_unavailable"}}\n'


def test_a_hanging_folder_check_is_killed_with_its_group(cloud, machines):
    m = machines("dev_a", core={"hang": ["folders"]})
    m.start(program="scaleddaemon")
    m.wait_status(lambda s: "connected" in s)
    began = time.monotonic()
    assert m.request(b"folders\n{}", timeout=15) == b'{"error":{"code":"folders_unavailable"}}\n'
    assert 1.5 < time.monotonic() - began < 6
    with open(os.path.join(m.core_dir, "hang-folders.pids")) as f:
        pids = [int(x) for x in f.read().split()]
    velkit.poll(lambda: not any(alive(p) for p in pids), 5, 0.05)
    assert not any(alive(p) for p in pids)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return ") Z" not in f.read()
    except OSError:
        return False


def test_sigterm_exits_0_and_removes_the_socket(cloud, machines):
    m = machines("dev_a")
    d = m.start()
    m.wait_status(lambda s: s == CONNECTED)
    assert os.path.exists(m.sock)
    assert d.stop(signal.SIGTERM) == 0
    assert not os.path.exists(m.sock)


def test_a_moved_device_ends_the_daemon_with_status_1(cloud, machines):
    m = machines("dev_a")
    d = m.start()
    m.wait_status(lambda s: "connected" in s)
    dev = dict(m.conn.config["device"], device_id="dev_other")
    began = time.monotonic()
    m.conn.write_config(device=dev)
    assert d.wait(10) == 1
    assert time.monotonic() - began < 4
    d.wait_for_log("native: this computer moved to another device")


def test_the_intent_switched_off_shows_offline(cloud, machines):
    m = machines("dev_a")
    m.conn.set_intent(True)
    m.start()
    m.wait_status(lambda s: s == CONNECTED)
    m.conn.set_intent(False)
    assert m.wait_status(lambda s: s.get("reason") == "offline", timeout=5)["connected"] is False
    m.conn.set_intent(True)
    m.wait_status(lambda s: s == CONNECTED, timeout=10)


def test_an_unidentified_daemon_waits_and_says_so_once(home, start_daemon):
    d = start_daemon()
    d.wait_locked()
    d.wait_for_log(r"native: the Connector configuration cannot be read safely: .*; waiting")
    assert d.stop() == 0
    assert d.log_text().count("; waiting") == 1


def lifetimes_file(entries):
    return {"format": 1, "lifetimes": entries}


def test_lifetimes_survive_a_restart_and_go_with_their_grant(cloud, machines):
    m = machines("dev_a")
    binding = {"source": "dev_src", "source_grant_revision": 3, "target_grant_id": "g1", "target_grant_revision": 1,
               "policy_revision": 1}
    src = source_entry("dev_src", "nodekey:" + "ab" * 32, grant_revision=3)
    cloud.control("dev_a", lease=lease(sources=[src]))
    d = m.start()
    m.wait_status(lambda s: s == CONNECTED)
    assert d.stop() == 0
    path = os.path.join(m.device_dir, "lifetimes.json")
    entry = {"id": "c" + "0" * 24, "binding": binding}
    m.home.write(os.path.relpath(path, m.home.path), json.dumps(lifetimes_file([entry])))
    d = m.start()
    m.wait_status(lambda s: s == CONNECTED)
    assert d.stop() == 0
    with open(path) as f:
        assert json.load(f)["lifetimes"] == [entry]  # still permitted: kept as it was
    cloud.control("dev_a", lease=lease(sources=[dict(src, grant_revision=4)]))
    d = m.start()
    m.wait_status(lambda s: s == CONNECTED)

    def cleared():
        with open(path) as f:
            return json.load(f)["lifetimes"] is None

    velkit.poll(cleared, 10)
    with open(path) as f:
        assert json.load(f) == {"format": 1, "lifetimes": None}
    assert d.stop() == 0

    m.home.write(os.path.relpath(path, m.home.path), json.dumps({"format": 2, "lifetimes": None}))
    d = m.start()
    d.wait_for_log("native: recovery is required: lifetime metadata has an unknown format")
    assert not os.path.exists(m.sock)
    assert d.stop() == 0


def test_the_open_file_limit_rises_to_the_hard_limit(cloud, machines):
    """Started under a soft limit of 256 descriptors, the daemon raises it to the hard limit, so a thousand
    watches and dials are refused by its own limits with a line, not left waiting by a full descriptor table."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard <= 256:
        pytest.skip("the hard limit leaves nothing to raise")
    m = machines("dev_a")
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        d = m.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    m.wait_status(lambda s: s == CONNECTED)
    with open("/proc/%d/limits" % d.pid) as f:
        row = next(line for line in f if line.startswith("Max open files"))
    assert row.split()[3:5] == [str(hard), str(hard)], row
