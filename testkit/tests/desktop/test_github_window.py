# ctest: HEAVY (the application, headless Chromium, two daemons and a broker at once)
"""GitHub approvals from the cloud to the approval window, with real peers all the way: a `git push` on Machine B
through B's GitHub broker (the broker-session tool under B's device identity) is held by the fake cloud for the
person; Machine A's real `vel daemon` lists the request in its code view; Velmora for A's user (on the loopback
backend, signed in through the fake connector's browser step) opens its approval window, whose page runs in
Debian's Chromium; the person's answer there goes through A's daemon to the cloud, and B's push follows it."""

import pytest

from appkit import Page, Velmora, browser_completes_sign_in, connector_pending, device_entry, view_lease
from daemonkit import Cloud, Machine, lease
from personkit import (GitHubOnB, answer_approval, approval_request, shown_answer, wait_approval_window,
                       wait_approval_window_closed)

NOBODY = "Nobody approved within 5 minutes. Nothing reached GitHub. Run the command again."
BANNER = "Velmora needs your approval.\nChoose {n} in Desktop or the Console.\n"


class World:
    def __init__(self):
        self.cloud = Cloud()
        self.a = Machine(self.cloud, "dev_a")
        self.b = Machine(self.cloud, "dev_b")
        self.app = self.page = self.github = None
        self.windows = 0
        try:
            base = lease()
            base["target"]["policy"]["folders"] = []
            self.cloud.control("dev_a", lease=view_lease(base, "dev_a", [device_entry("dev_a", "Machine A"),
                                                                        device_entry("dev_b", "Machine B")]))
            self.a.conn.set_intent(True)
            self.a.start()
            self.a.wait_status(lambda s: s["connected"])
            connector_pending(self.a.home)
            self.app = Velmora(self.a.home)
            self.page = Page(self.app.url)
            self.page.do("wait_face", faces=["prompt", "waiting"])
            browser_completes_sign_in(self.a.home, "dev_a", "Machine A")
            self.page.do("wait_face", faces=["app"], ms=60000)
            self.github = GitHubOnB(self.cloud, self.b)
        except BaseException:
            self.close()
            raise

    def window(self):
        """The page of the next approval window A's application opens."""
        url = wait_approval_window(self.app, self.windows)
        self.windows += 1
        return Page(url)

    def close(self):
        for x in (self.github, self.page, self.app):
            if x:
                x.close()
        self.a.close()
        self.b.close()
        self.cloud.close()


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.close()


# In this order: a window closes by itself after an approval, a denial or an expiry, and stays after a wrong
# number.
CASES = [
    ("number", 300, "Push approved", "Git on Machine B continues by itself.", True),
    ("none", 40, "Request expired", "Run the command again on Machine B.", False),
    ("deny", 300, "Request denied", "Nothing reached GitHub.", False),
    ("wrong", 300, "That\u2019s not the number",
     "Nothing reached GitHub. Run the command again on Machine B for a new number.", False),
]


@pytest.mark.parametrize("pick,expires_in,title,line,lands", CASES, ids=[c[0] for c in CASES])
def test_a_held_push_on_b_is_answered_in_the_approval_window(world, pick, expires_in, title, line, lands):
    push = world.github.held_push(machine="Machine B", expires_in=expires_in)
    page = world.window()
    try:
        shown = approval_request(page)
        assert shown["title"] == "Let Machine B push to main?"
        assert shown["facts"] == ["Machine", "Machine B", "Repository", "o/r", "Action", "Push to main"]
        # The three numbers the cloud offers, one of them the terminal's.
        assert shown["choices"] == push.choices and push.number in shown["choices"]
        pressed = {"number": push.number, "wrong": push.wrong(), "deny": "Deny"}.get(pick)
        if pressed is None:
            answer = shown_answer(page, timeout=expires_in + 60)
        else:
            answer = answer_approval(page, pressed)
        assert answer == {"title": title, "line": line}

        # B's side: the push went on, or ended with nothing pushed.
        code, out = push.finish()
        for text in BANNER.format(n=push.number).splitlines():
            assert "remote: " + text in out
        assert (code == 0) is lands, out
        assert push.landed() is lands
        if pick == "none":
            assert NOBODY in out
        decisions = world.cloud.call("/_test/github/decisions")
        if pick == "none":
            assert not [d for d in decisions if d["request"] == push.id]
        elif pick == "deny":
            assert decisions[-1] == {"v": 1, "request": push.id, "decision": "deny"}
        else:
            assert decisions[-1] == {"v": 1, "request": push.id, "decision": "choose", "choice": pressed}
        if pick != "wrong":
            wait_approval_window_closed(world.app)
    finally:
        page.close()
