"""Conversations kept by the node's store, in headless Chromium against real
orvi-node processes: two nodes exchange direct and room messages, both
restart on their data directories, and both pages of both nodes show the
same conversations in the same order after a reload, each message once; a
direct message to a peer that is away shows as waiting, then as delivered
once the peer is back (sent from the messenger by peer ID and from the basic
page by name), or as not delivered once it expires."""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from browser import Chromium, js  # noqa: E402
from nodelib import TIMEOUT  # noqa: E402
from test_web import WebNode, wait_listening  # noqa: E402

TIMEOUT_MS = int(TIMEOUT * 1000)
# Names registered here end in a tag of this run: other local test nodes,
# found by mDNS, may hold records of the same plain names.
RUN = os.urandom(3).hex()
CLOCK = "\U0001F552"
ROOM = ("4 a in global", "5 b in global")
TICK = "\u2713"

_browser = None


def setUpModule():
    global _browser
    _browser = Chromium()
    _browser.launch("main")


def tearDownModule():
    if _browser:
        _browser.close()



def stop(node):
    """Ends the node with /quit; its data directory stays for restart()."""
    assert node.quit() == 0
    node.kill()  # the process is gone: this keeps its output and closes the pipes


def start_again(node):
    """Starts a stopped node again on its data directory, identity and ports."""
    node.restart()
    node.wait_for("  ORVI Proxy:    localhost:%d\n" % node.proxy_port)
    wait_listening(node.web_port)


class HistoryCase(unittest.TestCase):
    def setUp(self):
        self.br = _browser
        self.pages = []
        self.nodes = []

    def tearDown(self):
        for p in self.pages:
            errors = self.br.errors(page=p)
            self.br.close_page(page=p)
            self.assertEqual(errors, [], "script errors on page %s" % p)
        for n in reversed(self.nodes):
            n.close()

    def node(self, **kw):
        n = WebNode(**kw)
        self.nodes.append(n)
        return n

    def open(self, name, url):
        self.br.page("main", name)
        self.pages.append(name)
        self.assertEqual(self.br.goto(name, url), 200)
        return name

    # --- The messenger page.

    def messenger(self, name, node):
        p = self.open(name, node.url("/chat"))
        self.br.click(page=p, selector="#welcome-skip")
        self.br.wait_text(p, "#status", "Connected", timeout_ms=TIMEOUT_MS)
        return p

    def reload(self, p, status_selector="#status", status="Connected"):
        self.br.reload(page=p)
        self.br.wait_text(p, status_selector, status, timeout_ms=TIMEOUT_MS)

    @staticmethod
    def _shown_expr(only):
        # Other nodes on this machine, found by mDNS, may speak in #global:
        # `only` leaves out every message but those named.
        keep = "" if only is None else ".filter(m => %s.includes(m[1]))" % js(list(only))
        return ("Array.from(document.querySelectorAll('#messages .msg'),"
                " e => [e.classList.contains('own'), e.querySelector('.txt').textContent])" + keep)

    def shown(self, p, only=None):
        """The open conversation: [own, text] per message, in order."""
        return self.br.eval(p, self._shown_expr(only))

    def wait_shown(self, p, expected, only=None):
        try:
            self.br.wait(p, "JSON.stringify(%s) === %s" % (self._shown_expr(only),
                                                           js(json.dumps(expected, separators=(",", ":")))),
                         timeout_ms=TIMEOUT_MS)
        except Exception:
            self.assertEqual(self.shown(p, only), expected)
            raise

    def open_dm(self, p, peer_id):
        """Opens the direct conversation with a connected peer from the people list."""
        sel = "#people .person[title=%s]" % js(peer_id)
        self.br.wait(p, "document.querySelector(%s) !== null" % js(sel), timeout_ms=TIMEOUT_MS)
        self.br.click(page=p, selector=sel)
        self.br.wait_text(p, "#conv-sub", "Encrypted DM")

    def chat_by_preview(self, text):
        return ("Array.from(document.querySelectorAll('#chat-list .chat-item'))"
                ".find(e => e.querySelector('.chat-preview').textContent === %s)" % js(text))

    def open_by_name(self, p, name):
        item = ("Array.from(document.querySelectorAll('#chat-list .chat-item'))"
                ".find(e => e.querySelector('.chat-name').textContent === %s)" % js(name))
        self.br.wait(p, item + " !== undefined", timeout_ms=TIMEOUT_MS)
        self.br.eval(p, item + ".click()")
        self.br.wait_text(p, "#conv-name", name)

    def open_by_preview(self, p, text):
        item = self.chat_by_preview(text)
        self.br.wait(p, item + " !== undefined", timeout_ms=TIMEOUT_MS)
        self.br.eval(p, item + ".click()")

    def say(self, p, text):
        self.br.fill(page=p, selector="#message-input", value=text)
        self.br.press(page=p, selector="#message-input", key="Enter")

    def bubble(self, text):
        return ("Array.from(document.querySelectorAll('#messages .msg.own'))"
                ".find(e => e.querySelector('.txt').textContent === %s)" % js(text))

    def wait_state(self, p, text, state):
        self.br.wait(p, "(() => { const b = %s; return b && b.dataset.state === %s; })()"
                     % (self.bubble(text), js(state)), timeout_ms=TIMEOUT_MS)

    def mark(self, p, text):
        return self.br.eval(p, self.bubble(text) + ".querySelector('.state').textContent")

    # --- The basic page.

    def basic(self, name, node):
        p = self.open(name, node.url("/"))
        self.br.wait_text(p, "#status-text", "Connected", timeout_ms=TIMEOUT_MS)
        return p

    def wait_basic_history(self, p, expected):
        """The store's messages on the basic page: [own, text] in order."""
        expr = ("JSON.stringify(Array.from(document.querySelectorAll('.history .msg'),"
                " e => [e.classList.contains('own'), e.querySelector('.bubble').textContent]))")
        try:
            self.br.wait(p, "%s === %s" % (expr, js(json.dumps(expected, separators=(",", ":")))),
                         timeout_ms=TIMEOUT_MS)
        except Exception:
            self.assertEqual(json.loads(self.br.eval(p, expr)), expected)
            raise

    def basic_state(self, p, text):
        return self.br.eval(p, "(() => { const m = Array.from(document.querySelectorAll('.msg.own'))"
                               ".find(e => e.querySelector('.bubble').textContent === %s);"
                               " return m ? m.dataset.state || '' : null; })()" % js(text))


class KeptAcrossRestartsTest(HistoryCase):
    def test_both_pages_of_both_nodes_show_the_conversation_after_a_restart(self):
        br = self.br
        a = self.node()
        b = self.node(bootstrap=a.addr)
        a.wait_for("  [+] Peer connected: " + b.label)
        pa = self.messenger("ma", a)
        pb = self.messenger("mb", b)

        # Direct messages both ways, from the pages and from B's console.
        self.open_dm(pb, a.peer_id)
        self.say(pb, "1 b to a")
        self.open_by_preview(pa, "1 b to a")
        self.say(pa, "2 a to b")
        self.wait_state(pa, "2 a to b", "delivered")
        self.assertEqual(self.mark(pa, "2 a to b"), TICK)
        b.send("/dm %s 3 b from the console" % a.peer_id)
        dm_on_a = [[False, "1 b to a"], [True, "2 a to b"], [False, "3 b from the console"]]
        dm_on_b = [[not own, text] for own, text in dm_on_a]
        self.wait_shown(pa, dm_on_a)
        # B's page shows what B's console sent, once it arrived.
        self.wait_shown(pb, dm_on_b)
        self.wait_state(pb, "3 b from the console", "delivered")

        # Room messages both ways in #global.
        self.open_by_name(pa, "#global")
        self.say(pa, "4 a in global")
        self.open_by_name(pb, "#global")
        self.wait_shown(pb, [[False, "4 a in global"]], only=ROOM)
        self.say(pb, "5 b in global")
        room_on_a = [[True, "4 a in global"], [False, "5 b in global"]]
        room_on_b = [[not own, text] for own, text in room_on_a]
        self.wait_shown(pa, room_on_a, only=ROOM)
        self.wait_shown(pb, room_on_b, only=ROOM)

        # Both nodes stop and start again on their data directories.
        for n in (a, b):
            stop(n)
        for n in (a, b):
            start_again(n)
        a.wait_for("  [+] Peer connected: " + b.label)

        # After a reload the chat list comes from the store, and each
        # conversation shows what it held, in order, each message once.
        for p, dm, room in ((pa, dm_on_a, room_on_a), (pb, dm_on_b, room_on_b)):
            self.reload(p)
            self.open_by_preview(p, "3 b from the console")
            self.wait_shown(p, dm)
            br.wait_text(p, "#conv-sub", "Encrypted DM")
            self.open_by_name(p, "#global")
            self.wait_shown(p, room, only=ROOM)
        self.open_by_preview(pa, "3 b from the console")
        self.wait_state(pa, "2 a to b", "delivered")
        self.open_by_preview(pb, "3 b from the console")
        for text in ("1 b to a", "3 b from the console"):
            self.wait_state(pb, text, "delivered")

        # The basic pages show the direct messages and their own #global
        # lines from the store, in the order they were written.
        self.wait_basic_history(self.basic("ba", a), [
            [False, "1 b to a"], [True, "2 a to b"], [False, "3 b from the console"], [True, "4 a in global"]])
        self.wait_basic_history(self.basic("bb", b), [
            [True, "1 b to a"], [False, "2 a to b"], [True, "3 b from the console"], [True, "5 b in global"]])

        # A message that arrives while the conversation is shown is shown
        # once, live; the store has it after the next reload, once.
        self.open_by_preview(pa, "3 b from the console")
        b.send("/dm %s 6 b live" % a.peer_id)
        self.wait_shown(pa, dm_on_a + [[False, "6 b live"]])
        self.reload(pa)
        self.open_by_preview(pa, "6 b live")
        self.wait_shown(pa, dm_on_a + [[False, "6 b live"]])

    def test_older_messages_page_by_page(self):
        br = self.br
        a = self.node()
        b = self.node(bootstrap=a.addr)
        a.wait_for("  [+] Peer connected: " + b.label)
        # More than one page of the store (50 messages), from B's console.
        texts = ["m%02d" % i for i in range(60)]
        for t in texts:
            b.send("/dm %s %s" % (a.peer_id, t))
        a.wait_for(texts[-1])
        pa = self.messenger("ma", a)
        self.open_by_preview(pa, texts[-1])
        self.wait_shown(pa, [[False, t] for t in texts[-50:]])
        br.wait(pa, "document.getElementById('older') !== null")
        br.click(page=pa, selector="#older")
        self.wait_shown(pa, [[False, t] for t in texts])
        # Nothing older: the button is gone.
        self.assertIsNone(br.eval(pa, "document.getElementById('older')"))


class OutboxTest(HistoryCase):
    def test_pending_until_the_peer_is_back_then_delivered(self):
        br = self.br
        a = self.node()
        b = self.node(bootstrap=a.addr)
        a.wait_for("  [+] Peer connected: " + b.label)
        bob = "bob" + RUN
        b.command("/register " + bob, "  ║  %s.orvi is now yours." % bob)
        a.command("/resolve " + bob, b.peer_id[:16])
        pa = self.messenger("ma", a)
        basic = self.basic("ba", a)
        self.open_dm(pa, b.peer_id)

        mark = a.mark()
        stop(b)
        a.wait_for("  [-] Peer disconnected: %s.orvi" % bob, since=mark)
        # By peer ID from the messenger, by name from the basic page.
        self.say(pa, "while you were away")
        br.fill(page=basic, selector="#message-input", value="/msg %s.orvi by name while away" % bob)
        br.press(page=basic, selector="#message-input", key="Enter")
        for text in ("while you were away", "by name while away"):
            self.wait_state(pa, text, "pending")
            self.assertEqual(self.mark(pa, text), CLOCK)
        br.wait(basic, "(() => { const m = Array.from(document.querySelectorAll('.msg.own'))"
                       ".find(e => e.querySelector('.bubble').textContent === 'by name while away');"
                       " return m && m.dataset.state === 'pending'"
                       " && m.querySelector('.state').textContent === 'waiting for the peer'; })()",
                timeout_ms=TIMEOUT_MS)
        # Every page shows it waiting, none as delivered while the peer is away.
        br.wait(basic, "(() => { const m = Array.from(document.querySelectorAll('.msg.own'))"
                       ".find(e => e.querySelector('.bubble').textContent === 'while you were away');"
                       " return m && m.dataset.state === 'pending'; })()", timeout_ms=TIMEOUT_MS)

        start_again(b)
        for text in ("while you were away", "by name while away"):
            self.wait_state(pa, text, "delivered")
            self.assertEqual(self.mark(pa, text), TICK)
            b.wait_for(text)
        self.assertEqual(self.basic_state(basic, "by name while away"), "delivered")
        self.assertEqual(self.basic_state(basic, "while you were away"), "delivered")
        time.sleep(1)
        for text in ("while you were away", "by name while away"):
            self.assertEqual(b.count(text), 1, text)
        # The store has them delivered, in the order they were written.
        self.reload(pa)
        self.open_by_preview(pa, "by name while away")
        self.wait_shown(pa, [[True, "while you were away"], [True, "by name while away"]])
        self.wait_state(pa, "by name while away", "delivered")

    def test_never_acknowledged_is_shown_failed(self):
        br = self.br
        a = self.node(env={"ORVI_OUTBOX_EXPIRY": "2"})
        b = self.node(bootstrap=a.addr)
        a.wait_for("  [+] Peer connected: " + b.label)
        pa = self.messenger("ma", a)
        self.open_dm(pa, b.peer_id)
        stop(b)
        a.wait_for("  [-] Peer disconnected: " + b.label)
        self.say(pa, "never arrives")
        self.wait_state(pa, "never arrives", "failed")
        self.assertIn("Not delivered", self.mark(pa, "never arrives"))
        self.assertTrue(br.eval(pa, self.bubble("never arrives") + ".classList.contains('failed')"))
        # So the store keeps it.
        self.reload(pa)
        self.open_by_preview(pa, "never arrives")
        self.wait_state(pa, "never arrives", "failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
