"""The status menu drawn from given state (velmora-runtime's menu_render): the status line at its freshness
boundaries, the account lines, clipping, the machine list with its groups, marks and row submenus, the
submenu held while the menu is open, the update item, the menu-bar icon's dimming and badge, and the
title-bar geometry."""

import base64
import hashlib
import http.server
import os
import ssl
import threading

import pytest

from runtimekit import Tool
import updatekit

NOW = 1_700_000_000_000
ME = "dev_me"


@pytest.fixture(scope="module")
def tool():
    import velkit
    home = velkit.Home()
    t = Tool(home)
    yield t
    t.close()
    home.cleanup()


def snapshot(**over):
    s = {"enabled": True, "revision": 4, "state": "connected", "connected": True, "admission_blocked": False,
         "connector_stopped": False, "next_action": None, "error": None, "operation_id": None,
         "observed_at_ms": NOW - 1000, "sequence": 1}
    s.update(over)
    return s


def account_snapshot(provider="github", device_name="Studio", **account_over):
    a = {"principal_id": "p1", "display_name": "Ada Lovelace", "login": "ada", "email": "ada@example.com",
         "provider": provider, "avatar_url": "https://avatars.example/ada.png", "team": None}
    a.update(account_over)
    return {"selected": True, "binding": "b" * 64, "server": "https://api.velmora.co", "local_signed_out": False,
            "account": {"status": "active", "session_id": "s1", "account": a},
            "device": {"device_id": ME, "name": device_name, "status": "verified", "revoked_at": None},
            "errors": {"account": None, "device": None}}


def device(did, name, state="online", mode="workspace", **extra):
    d = {"device_id": did, "name": name, "mode": mode, "state": state, "last_seen_at": 5, "core_version": None}
    d.update(extra)
    return d


def view(devices, principal="p1"):
    return {"live": True, "device_id": ME, "account": {"principal_id": principal, "login": "ada"},
            "policy": {"revision": 3, "mode": "workspace", "folders": ["/w"]}, "devices": devices, "github": None}


def render(tool, reset=True, **inputs):
    inputs.setdefault("now_ms", NOW)
    return tool.ok("menu_render", inputs=inputs, reset=reset)


def item(menu, *path):
    items = menu["items"]
    node = None
    for pid in path:
        node = next(i for i in items if i["id"] == pid)
        items = node["submenu"] or []
    return node


def signed_in(snap=None, **acc):
    return {"last_snapshot": snap or account_snapshot(**acc), "observed_at": NOW - 5}


# ---- the status line ----

@pytest.mark.parametrize("snap,text,image,enabled", [
    (snapshot(observed_at_ms=NOW - 90_000), "Connected", "connected", True),
    (snapshot(observed_at_ms=NOW - 90_001), "Disconnected", "on", True),
    (snapshot(observed_at_ms=NOW + 1), "Disconnected", "on", True),
    (snapshot(observed_at_ms=0), "Disconnected", "on", True),
    # Off and stale: the switch cannot turn it on until a fresh status arrives.
    (snapshot(enabled=False, state="off", connected=False, observed_at_ms=NOW - 90_001), "Disconnected", "off",
     False),
    (snapshot(enabled=False, state="off", connected=False, observed_at_ms=NOW - 90_000), "Disconnected", "off",
     True),
    (snapshot(operation_id="0" * 32), "Connecting...", "on", True),
    (snapshot(error="cloud_unavailable"), "Reconnecting...", "on", True),
    (snapshot(state="stopping", connected=False), "Disconnecting...", "on", True),
    (snapshot(enabled=False, state="stopping", connected=False), "Disconnecting...", "off", True),
    (snapshot(revision=None, enabled=False, state="off", connected=False), "Disconnected", "off", False),
    (None, "Disconnected", "off", False),
])
def test_the_status_line_and_switch_at_render_time(tool, snap, text, image, enabled):
    menu = render(tool, snapshot=snap)
    assert menu["header"]["status"] == text
    assert menu["header"]["switch"] == {"image": image, "enabled": enabled,
                                        "value": bool(snap and snap["enabled"])}
    assert menu["icon"]["connected"] == (text == "Connected")


# ---- the account ----

@pytest.mark.parametrize("acc,lines", [
    (dict(provider="github"), ["Ada Lovelace", "ada@GitHub"]),
    (dict(provider="team"), ["Ada Lovelace", "Team"]),
    (dict(provider="google"), ["Ada Lovelace", "ada@example.com"]),
    (dict(provider="google", email=None, display_name=None), ["ada"]),  # the subtitle would repeat the title
    (dict(provider="google", display_name="Ada\tL"), ["ada", "ada@example.com"]),
    (dict(provider="github", login="   ", display_name=None), ["Account", "Account@GitHub"]),
    (dict(display_name="A" * 40), ["A" * 29 + "...", "ada@GitHub"]),
    (dict(display_name="A" * 32), ["A" * 32, "ada@GitHub"]),
    (dict(display_name="B" * 33, provider="google", email="e" * 37), ["B" * 29 + "...", "e" * 33 + "..."]),
    (dict(display_name="B", provider="google", email="é" * 36), ["B", "é" * 36]),
])
def test_account_lines_of_a_usable_profile(tool, acc, lines):
    menu = render(tool, account=signed_in(**acc))
    assert item(menu, "account")["lines"] == lines
    assert item(menu, "this_mac")["title"] == "This computer: Studio"


def with_(snap, **over):
    s = dict(snap)
    for k, v in over.items():
        if "." in k:
            outer, inner = k.split(".")
            s[outer] = dict(s[outer] or {}, **{inner: v})
        else:
            s[k] = v
    return s


SIGN_IN = ["Sign in\u2026", "Connect this computer"]
UNAVAILABLE = ["Account unavailable", "Open app to view account"]


@pytest.mark.parametrize("snap,observed_at,lines", [
    (with_(account_snapshot(), local_signed_out=True), NOW - 5, SIGN_IN),
    (with_(account_snapshot(), selected=False), NOW - 5, SIGN_IN),
    (with_(account_snapshot(), **{"account.status": "signed_out"}), NOW - 5, SIGN_IN),
    (with_(account_snapshot(), account=None), NOW - 5, SIGN_IN),
    (with_(account_snapshot(), account=None, errors={"account": "connector_unavailable", "device": None}),
     NOW - 5, UNAVAILABLE),
    (with_(account_snapshot(), **{"account.status": "pending"}), NOW - 5, UNAVAILABLE),
    (with_(account_snapshot(), **{"device.status": "revoked"}), NOW - 5, UNAVAILABLE),
    (with_(account_snapshot(), **{"device.revoked_at": 5}), NOW - 5, UNAVAILABLE),
    (account_snapshot(), NOW + 1, UNAVAILABLE),  # stamped later than the clock: not usable
    (account_snapshot(), 0, UNAVAILABLE),
    (None, 0, UNAVAILABLE),
])
def test_account_lines_without_a_usable_profile(tool, snap, observed_at, lines):
    menu = render(tool, account={"last_snapshot": snap, "observed_at": observed_at})
    assert item(menu, "account")["lines"] == lines
    assert item(menu, "account")["title"] == lines[0]
    assert item(menu, "this_mac")["title"] == "This computer: Unavailable"
    assert item(menu, "machines")["enabled"] is False and item(menu, "machines")["submenu"] is None


def test_this_mac_name_is_clipped_and_falls_back(tool):
    menu = render(tool, account=signed_in(device_name="M" * 40))
    assert item(menu, "this_mac")["title"] == "This computer: " + "M" * 29 + "..."
    menu = render(tool, account=signed_in(device_name="\u0085bad"))
    assert item(menu, "this_mac")["title"] == "This computer: Unavailable"


# ---- machines ----

def test_personal_account_without_a_view_lists_this_mac_with_the_hint(tool):
    menu = render(tool, account=signed_in(device_name=None))
    m = item(menu, "machines")
    assert m["enabled"] is True and m["badge"] is None and m["lines"] == ["Machines"]
    sub = m["submenu"]
    assert [(n["kind"], n["id"], n["lines"]) for n in sub] == [
        ("heading", "group", ["Personal"]),
        ("item", "machine:" + ME, ["This computer   This computer"]),
        ("separator", "", []),
        ("item", "hint", ["Other machines appear", "when you’re connected."]),
    ]
    row = sub[1]
    assert row["mark"] is None and row["badge"] == "This computer"
    assert [(n["id"], n["action"], n["enabled"]) for n in row["submenu"]] == [
        ("name", None, False), ("", None, False), ("permissions", "permissions", True), ("", None, False),
        ("open_in_dashboard", "machine", False)]
    assert row["submenu"][2]["title"] == "Permissions…"
    assert row["submenu"][-1]["represented"] == ME


def test_team_account_without_a_view_has_no_hint_and_groups_under_the_title(tool):
    menu = render(tool, account=signed_in(provider="team"))
    sub = item(menu, "machines")["submenu"]
    assert [n["id"] for n in sub] == ["group", "machine:" + ME]
    assert sub[0]["title"] == "Ada Lovelace"


def test_a_view_of_this_account_lists_groups_marks_and_row_items(tool):
    devices = [device(ME, "Studio"),
               device("dev_a", "alpha", state="offline", alias="alpha"),
               device("dev_b", "beta", state="unknown", mode=None),
               device("dev_c", "gamma", alias="studio", team={"slug": "acme", "name": "Acme " + "x" * 40}),
               device("dev_d", "delta", mode="full_access", team={"slug": "acme", "name": "Acme " + "x" * 40})]
    menu = render(tool, snapshot=snapshot(), account=signed_in(), code_view=view(devices),
                  flags={"dashboard_available": True})
    m = item(menu, "machines")
    assert m["badge"] == "3 online" and m["lines"] == ["Machines   3 online"]
    sub = m["submenu"]
    kinds = [(n["kind"], n["id"]) for n in sub]
    assert kinds == [("heading", "group"), ("item", "machine:dev_me"), ("item", "machine:dev_a"),
                     ("item", "machine:dev_b"), ("separator", ""), ("heading", "group"),
                     ("item", "machine:dev_d"), ("item", "machine:dev_c")]
    assert sub[0]["lines"] == ["Personal"]
    assert sub[5]["lines"] == ["Acme " + "x" * 28 + "..."]
    me, alpha, beta = sub[1], sub[2], sub[3]
    assert (me["mark"], me["lines"]) == ("●", ["● Studio   This computer"])
    assert (alpha["mark"], alpha["lines"]) == ("○", ["○ alpha"])
    assert (beta["mark"], beta["lines"], beta["badge"]) == (None, ["beta"], None)  # unknown: no mark, no gap

    copy_ssh = item(menu, "machines", "machine:dev_a", "copy_ssh")
    assert (copy_ssh["lines"], copy_ssh["represented"], copy_ssh["action"]) == (
        ["Copy SSH Command", "ssh alpha.vel"], "ssh alpha.vel", "copy_text")
    no_alias = item(menu, "machines", "machine:dev_b", "copy_ssh")
    assert (no_alias["lines"], no_alias["enabled"], no_alias["action"], no_alias["represented"]) == (
        ["Copy SSH Command", "Not ready to connect to yet"], False, None, None)
    assert item(menu, "machines", "machine:dev_a", "access")["title"] == "Permission: Workspace"
    assert [n["id"] for n in item(menu, "machines", "machine:dev_b")["submenu"]] == [
        "name", "", "copy_ssh", "copy_name", "", "open_in_dashboard"]
    assert item(menu, "machines", "machine:dev_d", "access")["title"] == "Your access: Full access"
    assert item(menu, "machines", "machine:dev_c", "copy_ssh")["represented"] == "ssh studio.vel"
    copy_name = item(menu, "machines", "machine:dev_c", "copy_name")
    assert (copy_name["represented"], copy_name["action"]) == ("gamma", "copy_text")
    opener = item(menu, "machines", "machine:dev_c", "open_in_dashboard")
    assert (opener["represented"], opener["enabled"], opener["action"]) == ("dev_c", True, "machine")
    assert item(menu, "dashboard")["enabled"] is True


def test_long_names_and_commands_are_clipped_but_carried_whole(tool):
    name = "n" * 40
    alias = "a" * 40
    menu = render(tool, account=signed_in(), code_view=view([device(ME, "Studio"),
                                                              device("dev_a", name, alias=alias)]))
    row = item(menu, "machines", "machine:dev_a")
    assert row["title"] == name and row["lines"] == ["● " + "n" * 33 + "..."]
    assert row["submenu"][0]["title"] == "n" * 33 + "..."
    ssh = item(menu, "machines", "machine:dev_a", "copy_ssh")
    assert ssh["lines"][1] == ("ssh " + alias + ".vel")[:37] + "..."
    assert ssh["represented"] == "ssh " + alias + ".vel"
    assert item(menu, "machines", "machine:dev_a", "copy_name")["represented"] == name


def test_a_view_of_another_account_or_device_gives_the_one_row_list(tool):
    for v in (view([device(ME, "Studio"), device("dev_a", "alpha")], principal="p2"),
              dict(view([device("dev_x", "x")]), device_id="dev_x")):
        menu = render(tool, account=signed_in(), code_view=v)
        sub = item(menu, "machines")["submenu"]
        assert [n["id"] for n in sub] == ["group", "machine:" + ME, "", "hint"]


def test_the_machines_submenu_is_held_while_the_menu_is_open(tool):
    acc = signed_in()
    before = [device(ME, "Studio"), device("dev_a", "alpha", state="offline")]
    after = [device(ME, "Studio"), device("dev_a", "alpha", state="online")]
    menu = render(tool, snapshot=snapshot(), account=acc, code_view=view(before))
    assert item(menu, "machines", "machine:dev_a")["mark"] == "○"
    assert item(menu, "machines")["badge"] == "1 online"
    held = render(tool, reset=False, snapshot=snapshot(), account=acc, code_view=view(after),
                  flags={"menu_open": True})
    assert item(held, "machines") == item(menu, "machines")
    # Items outside the submenu still change while open.
    held = render(tool, reset=False, snapshot=snapshot(), account=acc, code_view=view(after), attention=True,
                  flags={"menu_open": True})
    assert item(held, "update")["visible"] is True
    assert item(held, "machines", "machine:dev_a")["mark"] == "○"
    closed = render(tool, reset=False, snapshot=snapshot(), account=acc, code_view=view(after))
    assert item(closed, "machines", "machine:dev_a")["mark"] == "●"
    assert item(closed, "machines")["badge"] == "2 online"


# ---- the update item and the icon ----

@pytest.mark.parametrize("update,attention,busy,visible,lines,badge", [
    ({"state": "ready", "version": "0.4.0"}, False, False, True, ["Velmora 0.4.0 is ready   Restart to Update"],
     "Restart to Update"),
    ({"state": "ready", "version": "0.4.0"}, True, False, True,
     ["Update needs attention", "Read the original update status"], None),
    ({"state": "attention", "version": None}, True, True, True,
     ["Update needs attention", "Read the original update status"], None),
    ({"state": "downloading", "version": "0.4.0"}, False, False, False, None, None),
    (None, False, False, False, None, None),
])
def test_the_update_item(tool, update, attention, busy, visible, lines, badge):
    menu = render(tool, update_view=update, attention=attention, flags={"update_busy": busy})
    u = item(menu, "update")
    assert (u["visible"], u["enabled"], u["action"]) == (visible, not busy, "download")
    if visible:
        assert (u["lines"], u["badge"]) == (lines, badge)
    assert menu["icon"]["ready"] == (visible and not attention)


def alpha(img):
    return [img[i] for i in range(3, len(img), 4)]


def test_glyphs_are_44_square_templates_with_the_badge_in_its_square(tool):
    g = tool.ok("menu_glyphs")
    plain, badged = base64.b64decode(g["plain_b64"]), base64.b64decode(g["badged_b64"])
    assert len(plain) == len(badged) == 7744
    assert all(b == 0 for i, b in enumerate(plain) if i % 4 != 3), "black pixels, the shape in alpha"
    differ = {(p // 4 // 44, p // 4 % 44) for p in range(0, 7744, 4) if plain[p + 3] != badged[p + 3]}
    assert differ and all(r >= 28 and c >= 28 for r, c in differ)
    assert any(a == 255 for a in alpha(plain)) and any(0 < a < 255 for a in alpha(plain))


def test_the_icon_is_dimmed_when_not_connected_except_the_badge(tool):
    g = tool.ok("menu_glyphs")
    plain, badged = base64.b64decode(g["plain_b64"]), base64.b64decode(g["badged_b64"])

    def dim(a):  # round(a × 0.35), halves away from zero
        from decimal import Decimal, ROUND_HALF_UP
        return int((Decimal(a) * Decimal("0.35")).quantize(Decimal(1), rounding=ROUND_HALF_UP))

    assert dim(10) == 4 and dim(30) == 11 and dim(255) == 89
    cases = [
        (snapshot(), None, plain, lambda r, c, a: a),
        (None, None, plain, lambda r, c, a: dim(a)),
        (None, {"state": "ready", "version": "0.4.0"}, badged,
         lambda r, c, a: a if r >= 28 and c >= 28 else dim(a)),
        (snapshot(), {"state": "ready", "version": "0.4.0"}, badged, lambda r, c, a: a),
    ]
    for snap, update, base, rule in cases:
        menu = render(tool, snapshot=snap, update_view=update)
        got = base64.b64decode(menu["icon"]["rgba_b64"])
        want = bytearray(base)
        for p in range(0, 7744, 4):
            want[p + 3] = rule(p // 4 // 44, p // 4 % 44, base[p + 3])
        assert got == bytes(want), (snap, update)
    # Every alpha value that the glyphs hold is checked against the rounding rule above; make sure odd
    # halves (…5 × 0.35 = x.5 ± ε in binary) occur among them.
    assert any((a * 35) % 100 == 50 for a in set(alpha(plain)) | set(alpha(badged)))


def test_the_icon_key_spares_unchanged_icons(tool):
    first = render(tool, snapshot=snapshot())
    assert first["pending_icon"] is True
    again = render(tool, reset=False, snapshot=snapshot(sequence=2))
    assert again["pending_icon"] is False
    off = render(tool, reset=False, snapshot=None)
    assert off["pending_icon"] is True and off["icon"]["connected"] is False


def test_the_avatar_key_redraws_only_on_change(tool):
    acc = signed_in()
    first = render(tool, account=acc)
    assert first["avatar_changed"] is True and first["account_image"] == "placeholder"
    assert render(tool, reset=False, account=acc)["avatar_changed"] is False
    acc2 = dict(acc, avatar_b64=base64.b64encode(b"\x89PNG....").decode())
    got = render(tool, reset=False, account=acc2)
    assert got["avatar_changed"] is True and got["account_image"] == {"avatar_length": 8}
    signed_out = render(tool, reset=False, account=None)
    assert signed_out["avatar_changed"] is True and signed_out["account_image"] == "placeholder"
    assert render(tool, reset=False, account=None)["avatar_changed"] is False


def test_static_items(tool):
    menu = render(tool)
    ids = [(n["id"], n["kind"]) for n in menu["items"]]
    assert ids == [("", "separator"), ("account", "item"), ("this_mac", "item"), ("", "separator"),
                   ("machines", "item"), ("dashboard", "item"), ("settings", "item"), ("update", "item"),
                   ("", "separator"), ("quit", "item")]
    assert (item(menu, "settings")["key"], item(menu, "settings")["action"]) == (",", "settings")
    assert (item(menu, "quit")["title"], item(menu, "quit")["key"]) == ("Quit Velmora", "q")
    assert item(menu, "this_mac")["enabled"] is False
    assert item(menu, "dashboard")["enabled"] is False


# ---- the title bar ----

@pytest.mark.parametrize("req,want", [
    (dict(height=520, spacing=20, button_height=16, full_screen=False),
     {"container": [464, 56], "origins": [[16, 484], [36, 484], [56, 484]]}),
    (dict(height=600, spacing=23.5, button_height=14, full_screen=False),
     {"container": [544, 56], "origins": [[16, 565], [39.5, 565], [63, 565]]}),
    (dict(height=520, spacing=20, button_height=16, full_screen=True), None),
    (dict(height=520, spacing=0, button_height=16, full_screen=False), None),
    (dict(height=520, spacing=-3, button_height=16, full_screen=False), None),
])
def test_title_bar_layout(tool, req, want):
    assert tool.ok("title_layout", **req) == want


# ---- the account picture ----

class PictureServer:
    """HTTPS on 127.0.0.1 with the test CA: `routes` maps a path to (status, headers, body); a body sent
    chunked when `chunked` is set (no declared length)."""

    def __init__(self, ca):
        self.routes = {}
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests.append((self.path, self.headers.get("User-Agent")))
                status, headers, body, chunked = outer.routes[self.path]
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for i in range(0, len(body), 65536):
                        part = body[i:i + 65536]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.cert_file)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def test_avatar_download_limits(tmp_path):
    import velkit
    ca = updatekit.LoopbackCA(str(tmp_path))
    server = PictureServer(ca)
    exact = os.urandom(524288)
    server.routes.update({
        "/exact.png": (200, {}, exact, False),
        "/exact-chunked.png": (200, {}, exact, True),
        "/over.png": (200, {}, exact + b"x", False),
        "/over-chunked.png": (200, {}, exact + b"x", True),
        "/moved.png": (302, {"Location": server.origin + "/exact.png"}, b"", False),
        "/missing.png": (404, {}, b"", False),
    })
    home = velkit.Home()
    ca_copy = os.path.join(home.path, "ca.pem")
    with open(ca.ca_file, "rb") as src, open(ca_copy, "wb") as dst:
        dst.write(src.read())
    home.user.chown(ca_copy)
    trusted = Tool(home, env={"SSL_CERT_FILE": ca_copy})
    untrusted = Tool(home)
    try:
        want = {"length": 524288, "sha256": hashlib.sha256(exact).hexdigest()}
        assert trusted.ok("fetch_avatar", url=server.origin + "/exact.png") == want
        assert trusted.ok("fetch_avatar", url=server.origin + "/exact-chunked.png") == want
        for path, code in [("/over.png", "public_unavailable"),  # declared too long: refused unread
                           ("/over-chunked.png", "public_response_limit"),
                           ("/moved.png", "public_unavailable"),
                           ("/missing.png", "public_unavailable")]:
            assert trusted.call("fetch_avatar", url=server.origin + path) == {"error": code}, path
        plain = server.origin.replace("https:", "http:") + "/exact.png"
        assert trusted.call("fetch_avatar", url=plain) == {"error": "public_unavailable"}
        assert untrusted.call("fetch_avatar", url=server.origin + "/exact.png") == {
            "error": "public_unavailable"}
    finally:
        trusted.close()
        untrusted.close()
        home.cleanup()
        server.close()
    paths = [p for p, _ in server.requests]
    assert paths.count("/exact.png") == 1, "a redirect is not followed"
    assert {ua for _, ua in server.requests} == {"Velmora-Desktop/0.3.2"}
