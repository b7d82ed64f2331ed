"""Names on the chat pages, in headless Chromium against two real orvi-node
processes, one of which holds a name under its signed record: a lookup
from either page shows the name verified, and registering that name on the
other node shows the node's refusal, "Name already taken: <name>.orvi", in
the messenger's welcome dialog, in the basic page's register dialog and
chat, and as a warning on a page that did not ask."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from browser import BrowserError, Chromium, js  # noqa: E402
from nodelib import TIMEOUT  # noqa: E402
from test_web import WebNode  # noqa: E402

TIMEOUT_MS = int(TIMEOUT * 1000)
# Names registered here end in a tag of this run: other local test nodes,
# found by mDNS, may hold records of the same plain names.
RUN = os.urandom(3).hex()


def has_text(selector, text):
    return "Array.from(document.querySelectorAll(%s)).some(e => e.textContent === %s)" % (js(selector), js(text))


class TakenNameTest(unittest.TestCase):
    def setUp(self):
        self.br = Chromium()
        self.br.launch("main")
        self.pages = []
        self.nodes = []

    def tearDown(self):
        try:
            for p in self.pages:
                self.assertEqual(self.br.errors(page=p), [], "script errors on page %s" % p)
        finally:
            self.br.close()
            for n in reversed(self.nodes):
                n.close()

    def open(self, name, url):
        self.br.page("main", name)
        self.pages.append(name)
        self.assertEqual(self.br.goto(name, url), 200)
        return name

    def say(self, p, text):
        self.br.fill(page=p, selector="#message-input", value=text)
        self.br.press(page=p, selector="#message-input", key="Enter")

    def resolve_until_shown(self, p, name, line, selector):
        """Looks `name` up from page `p` until `line` shows: a lookup started
        before the node knows its peer's routing asks nobody."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.say(p, "/resolve " + name)
            try:
                self.br.wait(p, has_text(selector, line), timeout_ms=3000)
                return
            except BrowserError:
                if time.monotonic() > deadline:
                    raise

    def test_a_held_name_is_verified_and_cannot_be_registered_again(self):
        br = self.br
        name = "held" + RUN
        a = WebNode()
        self.nodes.append(a)
        b = WebNode(name=name, bootstrap=a.addr)
        self.nodes.append(b)
        a.wait_for("  [+] Peer connected: " + b.label)
        taken = "Name already taken: %s.orvi" % name
        verified = "%s.orvi is %s: verified" % (name, b.peer_id)

        basic = self.open("basic", a.url("/"))
        br.wait_text(basic, "#status-text", "Connected", timeout_ms=TIMEOUT_MS)
        messenger = self.open("messenger", a.url("/chat"))
        br.wait_text(messenger, "#status", "Connected", timeout_ms=TIMEOUT_MS)

        # The basic page's lookup: a line in the chat.
        self.resolve_until_shown(basic, name, verified, ".msg.system .bubble")

        # The messenger's welcome: it closes, and comes back with the refusal.
        br.fill(page=messenger, selector="#welcome-input", value=name)
        br.press(page=messenger, selector="#welcome-input", key="Enter")
        self.assertIn({"action": "register", "name": name}, br.sent(messenger))
        br.wait_text(messenger, "#welcome-error", taken, timeout_ms=TIMEOUT_MS)
        self.assertFalse(br.eval(messenger, "document.getElementById('welcome').classList.contains('hidden')"))
        # The basic page was told too: a warning line in its chat.
        br.wait_text(basic, ".msg.system.warn .bubble", taken, timeout_ms=TIMEOUT_MS)

        # The basic page's register dialog shows the refusal and stays open;
        # the messenger, which did not ask, shows it as a warning.
        br.click(page=messenger, selector="#welcome-skip")
        br.click(page=basic, selector="#register-open")
        br.fill(page=basic, selector="#register-input", value=name)
        br.click(page=basic, selector="#register-submit")
        br.wait_text(basic, "#register-error", taken, timeout_ms=TIMEOUT_MS)
        self.assertFalse(br.eval(basic, "document.getElementById('register-dialog').classList.contains('hidden')"))
        self.assertNotEqual(br.eval(basic, "document.getElementById('my-name').textContent"), name + ".orvi")
        br.wait_text(messenger, "#alert-lines div", "\u26A0 " + taken, timeout_ms=TIMEOUT_MS)
        self.assertTrue(br.eval(messenger, "getComputedStyle(document.getElementById('alert')).display !== 'none'"))

        # The messenger's lookup: a line in the open conversation.
        br.click(page=messenger, selector="#alert-close")
        br.eval(messenger, "Array.from(document.querySelectorAll('#chat-list .chat-item'))"
                           ".find(e => e.querySelector('.chat-name').textContent === '#global').click()")
        self.resolve_until_shown(messenger, name, verified, "#messages .sys")
        self.assertTrue(br.eval(messenger, "document.getElementById('alert').classList.contains('hidden')"))
        # Nothing was registered on A.
        a.command("/names", "  No names registered. Use /register <name>")


if __name__ == "__main__":
    unittest.main()
