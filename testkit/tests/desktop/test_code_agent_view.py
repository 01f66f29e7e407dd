"""The code view as the desktop reads and writes it, the machine list order, the workspace-folder picker's
paths and the console links."""

import base64
import copy
import json
import os

import pytest

import velkit
from runtimekit import Tool

ME = "dev_me"


def device(did, name, state="online", mode="workspace", **extra):
    d = {"device_id": did, "name": name, "mode": mode, "state": state, "last_seen_at": 5, "core_version": None}
    d.update(extra)
    return d


def base_view(**change):
    v = {"live": True, "device_id": ME,
         "account": {"principal_id": "p1", "login": "person"},
         "policy": {"revision": 3, "mode": "workspace", "folders": ["/w"]},
         "devices": [device(ME, "this mac", alias="mac-a", team={"slug": "t1", "name": "Team", "extra": 1}),
                     device("dev_b", "other", mode=None, state="unknown")],
         "github": {"requests": [{"id": "r1", "machine": "other", "repository": "o/r",
                                  "action": {"kind": "push", "branch": "main"}, "choices": ["a", "b", "c"],
                                  "expires_at": 1700000000}],
                    "notices": [{"id": "n1", "machine": "other", "repository": "o/r", "kind": "pulled",
                                 "detail": "d", "at": -3}]}}
    v.update(change)
    return v


@pytest.fixture
def tool(home):
    t = Tool(home)
    yield t
    t.close()


def parse(tool, line):
    if isinstance(line, dict):
        line = json.dumps(line) + "\n"
    if isinstance(line, str):
        line = line.encode()
    return tool.ok("parse_view", line_b64=base64.b64encode(line).decode())


def test_a_view_is_written_back_in_its_own_form(tool):
    got = parse(tool, base_view())
    assert json.dumps(got, separators=(",", ":")) == json.dumps({
        "live": True, "device_id": ME, "account": {"login": "person", "principal_id": "p1"},
        "policy": {"revision": 3, "mode": "workspace", "folders": ["/w"]},
        "devices": [{"device_id": ME, "name": "this mac", "mode": "workspace", "state": "online", "alias": "mac-a",
                     "team": {"name": "Team", "slug": "t1"}},
                    {"device_id": "dev_b", "name": "other", "mode": None, "state": "unknown"}],
        "github": {"requests": [{"id": "r1", "machine": "other", "repository": "o/r",
                                 "action": {"kind": "push", "branch": "main"}, "choices": ["a", "b", "c"],
                                 "expires_at": 1700000000}],
                   "notices": [{"id": "n1", "machine": "other", "repository": "o/r", "kind": "pulled",
                                "detail": "d", "at": -3}]}}, separators=(",", ":"))


def without(key):
    v = base_view()
    del v[key]
    return v


def with_device(**fields):
    v = base_view()
    v["devices"][1].update(fields)
    return v


def with_github(**fields):
    v = base_view()
    v["github"]["requests"][0].update(fields)
    return v


REJECTED = [
    ("no devices", without("devices")),
    ("no live", without("live")),
    ("no device id", without("device_id")),
    ("live as a text", base_view(live="true")),
    ("an account that is a text", base_view(account="person")),
    ("an account without login", base_view(account={"principal_id": "p1"})),
    ("an account with a numeric principal", base_view(account={"principal_id": 1, "login": "x"})),
    ("a state word outside the list", with_device(state="away")),
    ("a mode word outside the list", with_device(mode="admin")),
    ("a device without a name", base_view(devices=[{"device_id": "x", "state": "online"}])),
    ("a policy without folders", base_view(policy={"revision": 1, "mode": "workspace"})),
    ("a negative revision", base_view(policy={"revision": -1, "mode": "workspace", "folders": []})),
    ("a fractional revision", base_view(policy={"revision": 1.0, "mode": "workspace", "folders": []})),
    ("devices as an object", base_view(devices={})),
    ("an alias that is a number", with_device(alias=7)),
]


@pytest.mark.parametrize("name,v", REJECTED, ids=[c[0] for c in REJECTED])
def test_rejected_lines(tool, name, v):
    assert parse(tool, v) is None


def test_rejected_texts(tool):
    good = json.dumps(base_view())
    assert parse(tool, good + " \t\r\n") is not None
    for text in (good + " {}\n", good[:-1] + ',"live":true}\n', "[]\n", "null\n", good[:-2] + "\n",
                 '{"live":true,"device_id":"d","devices":[],"devices":[]}\n'):
        assert parse(tool, text) is None, text
    # A repeated key that is not a field of the view is ignored.
    assert parse(tool, '{"x":1,"x":2,"live":false,"device_id":"","devices":[]}') == {
        "live": False, "device_id": "", "account": None, "policy": None, "devices": []}


def test_lenient_parts(tool):
    # An account of null, a policy of null, no github: written with nulls and no "github" key.
    got = parse(tool, without("github") | {"account": None, "policy": None})
    assert got["account"] is None and got["policy"] is None and "github" not in got
    # Malformed GitHub parts drop the whole part and nothing else.
    bad_github = [
        with_github(choices=["a", "b"]),
        with_github(action={"kind": "merge"}),
        with_github(action={"kind": "push"}),
        with_github(expires_at=1.5),
        with_github(expires_at=2 ** 63),
        base_view(github={"requests": []}),
        base_view(github="pending"),
        base_view(github=None),
        base_view(github={"requests": [], "notices": [{"id": "n"}]}),
    ]
    for v in bad_github:
        got = parse(tool, v)
        assert got is not None and "github" not in got, v["github"]
        assert got["policy"] == base_view()["policy"] and len(got["devices"]) == 2
    got = parse(tool, base_view(github={"requests": [], "notices": []}))
    assert got["github"] == {"requests": [], "notices": []}


def test_aliases_and_teams_are_cleaned(tool):
    aliases = {"mac-b": True, "a.b": True, "Mac-b": False, "": False, ".a": False, "a.": False, "a..b": False,
               "-a": False, "a-": False, "a" * 63: True, "a" * 64: False, ".".join(["a" * 63] * 4)[:253]: True,
               ".".join(["a" * 63] * 4): False, "a_b": False}
    for alias, valid in aliases.items():
        got = parse(tool, with_device(alias=alias))
        assert got is not None, alias
        assert got["devices"][1].get("alias") == (alias if valid else None), alias
        assert got["devices"][1]["device_id"] == "dev_b"
    # Another machine's bad team removes the machine; this Mac keeps its place without the team.
    bad_teams = [{"slug": "Team", "name": "T"}, {"slug": "-t", "name": "T"}, {"slug": "t" * 33, "name": "T"},
                 {"slug": "t", "name": ""}, {"slug": "t", "name": "a\tb"}, {"slug": "t", "name": "n" * 81},
                 {"slug": "t"}, "team", 7]
    for team in bad_teams:
        v = base_view()
        v["devices"][0]["team"] = team
        v["devices"][1]["team"] = team
        got = parse(tool, v)
        assert [d["device_id"] for d in got["devices"]] == [ME], team
        assert "team" not in got["devices"][0], team
    good = {"slug": "t-1", "name": "\u00e9" * 80, "role": "x"}
    got = parse(tool, with_device(team=good))
    assert got["devices"][1]["team"] == {"name": "\u00e9" * 80, "slug": "t-1"}


def test_line_limits_of_the_watch_are_the_callers_but_a_large_view_reads(tool):
    devices = [device("d%04d" % i, "machine %d" % i, alias="m%d" % i) for i in range(2000)]
    got = parse(tool, base_view(devices=devices))
    assert len(got["devices"]) == 2000


def machines(tool, v):
    return tool.ok("machines", line_b64=base64.b64encode((json.dumps(v) + "\n").encode()).decode())


def test_machine_order(tool):
    def names(devs, me=ME):
        return [m["name"] for m in machines(tool, base_view(device_id=me, devices=devs))]

    assert names([]) == []
    assert names([device("x1", "mac 10"), device("x2", "Mac 2"), device("x3", "mac 1")]) == ["mac 1", "Mac 2",
                                                                                            "mac 10"]
    # Equal name keys: the device id decides.
    assert [m["device_id"] for m in machines(tool, base_view(devices=[device("z", "a007"), device("y", "a7")]))] == [
        "y", "z"]
    t = lambda slug, name: {"slug": slug, "name": name}  # noqa: E731
    devs = [device("a", "zed", team=t("b2", "Team 10")), device("b", "x", team=t("b1", "team 2")),
            device("c", "y"), device("d", "w", team=t("a1", "Team 10")), device(ME, "zzz", team=t("a1", "Team 10"))]
    assert [m["device_id"] for m in machines(tool, base_view(devices=devs))] == ["c", "b", ME, "d", "a"]
    rows = machines(tool, base_view(devices=[device(ME, "me", state="unknown", mode=None, alias="m",
                                                    team=t("s", "N")),
                                             device("o", "other", state="online", mode="full_access"),
                                             device("p", "p", state="offline", mode="read_only")]))
    assert rows == [
        {"device_id": "o", "name": "other", "alias": None, "team": None, "mode_label": "Full access",
         "online": True},
        {"device_id": "p", "name": "p", "alias": None, "team": None, "mode_label": "Read only", "online": False},
        {"device_id": ME, "name": "me", "alias": "m", "team": ["s", "N"], "mode_label": None, "online": False}]


def test_name_keys(tool):
    def key(text):
        return tool.ok("name_key", text=text)

    k = lambda s: [ord(c) for c in s]  # noqa: E731
    assert key("7") == k("0017") and key("007") == k("0017")
    assert key("42") == k("00242")
    assert key("0") == k("0010") and key("000") == k("0010")
    assert key("Ab9") == k("ab0019")
    assert key("\u00c9\u0661") == [0xC9, 0x661]
    assert key("x" + "1" * 123) == k("x0123" + "1" * 123)
    assert key("1" * 100) == k("0100" + "1" * 100)
    assert key("") == []


def test_picker_paths(tool):
    b64 = lambda b: {"path_b64": base64.b64encode(b).decode()}  # noqa: E731
    cases = [
        ([], []),
        (["/a", "/b c", "/a"], ["/a", "/b c", "/a"]),
        (["file://localhost/Users/me/My%20Work"], ["/Users/me/My Work"]),
        (["file:///w/x%2Fy"], ["/w/x/y"]),
        (["file://LOCALHOST/w"], ["/w"]),
        (["file://server/share", "file://127.0.0.1/w", "https://example.com/w", "file:relative"], []),
        ([b64(b"/ok"), b64(b"/bad\xff"), "/after"], ["/ok", "/after"]),
        (["file:///w/%ff"], []),
        (["file:///w/a%00b", "/kept"], ["/kept"]),
        (["file:///w/100%", "file:///w/%zz"], ["/w/100%", "/w/%zz"]),
        (["file:///w?q=1#f"], ["/w"]),
    ]
    for items, want in cases:
        assert tool.ok("picker_paths", items=items) == want, items


BINDING = "a" * 64


def test_console_links(home):
    log = os.path.join(home.path, "opened")
    opener = home.write("opener.sh", '#!/bin/sh\nprintf "%%s|" "$@" >> "%s"\necho >> "%s"\n' % (log, log), 0o755)
    failing = home.write("failing.sh", "#!/bin/sh\nexit 3\n", 0o755)
    slow = home.write("slow.sh", "#!/bin/sh\nexec sleep 30\n", 0o755)
    tool = Tool(home, options=["--opener=" + opener])
    try:
        origins = tool.ok("origins")
        prod, stag = origins["production"], origins["staging"]
        ctx = {"binding": BINDING, "selected": True, "server": prod["api"]}
        cases = [
            (ctx, None, None, "github", prod["console"] + "/plugins/github"),
            (ctx, "b" * 64, "dev", "github", prod["console"] + "/plugins/github"),
            (ctx, BINDING, None, None, prod["console"] + "/machines"),
            (ctx, BINDING, "Mac_2-x", None, prod["console"] + "/machines/Mac_2-x"),
            (dict(ctx, server=stag["api"]), BINDING, None, None, stag["console"] + "/machines"),
            (ctx, BINDING, "dev.1", None, "machine_unavailable"),
            (ctx, BINDING.upper(), None, None, "help_context_changed"),
            (ctx, None, None, None, "help_context_changed"),
            (ctx, "b" * 64, None, None, "help_context_changed"),
            (dict(ctx, selected=False), BINDING, None, None, "help_context_changed"),
            (dict(ctx, server=prod["api"] + "/"), BINDING, None, None, "help_context_unavailable"),
            ({"selected": True, "server": prod["api"]}, None, None, "github", "help_context_unavailable"),
        ]
        opened = []
        for context, binding, did, page, want in cases:
            got = tool.call("console_link", context=context, binding=binding, device_id=did, page=page)
            if want.startswith("https:"):
                assert got == {"ok": want}, (binding, did, page)
                opened.append(want + "|")
            else:
                assert got == {"error": want}, (binding, did, page)
        with open(log) as f:
            assert f.read().split("\n")[:-1] == opened
    finally:
        tool.close()
    tool = Tool(home, options=["--opener=" + failing])
    try:
        assert tool.call("console_link", context=ctx, binding=BINDING, device_id=None, page=None) == {
            "error": "help_unavailable"}
    finally:
        tool.close()
    tool = Tool(home, options=["--opener=" + slow, "--opener-wait-ms=300"])
    try:
        assert tool.call("console_link", context=ctx, binding=BINDING, device_id=None, page=None) == {
            "ok": prod["console"] + "/machines"}
    finally:
        tool.close()
