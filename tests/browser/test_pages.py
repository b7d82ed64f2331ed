"""The two chat pages in headless Chromium against real orvi-node processes:
what the pages show for the node's events, what they send for the user's
input, the messenger's conversations between two browsers on two nodes,
reconnecting after the node restarts, hostile names shown as text, and
browsing another node's site through the proxy auto-configuration file.
Screenshots of both pages at a phone and a desktop size are written to
ORVI_SCREENSHOT_DIR (default build/screenshots)."""
import json
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from browser import Chromium, js  # noqa: E402
from nodelib import TIMEOUT  # noqa: E402
from test_web import ConnectedPair, WebNode, wait_listening  # noqa: E402
from wslib import WsClient  # noqa: E402

SHOTS = os.path.abspath(os.environ.get("ORVI_SCREENSHOT_DIR",
                                       os.path.join(HERE, "..", "..", "build", "screenshots")))
SIZES = {"phone": (390, 844), "desktop": (1280, 800)}
HOSTILE = "\"'><img src=x onerror=\"window.pwned=1\"><script>window.pwned=2</script>&amp;"
TIMEOUT_MS = int(TIMEOUT * 1000)
# Names registered here end in a tag of this run: other local test nodes,
# found by mDNS, may hold records of the same plain names.
RUN = os.urandom(3).hex()

_browser = None


def setUpModule():
    global _browser
    os.makedirs(SHOTS, exist_ok=True)
    _browser = Chromium()
    _browser.launch("main")


def tearDownModule():
    if _browser:
        _browser.close()



def room_message(node, room, text):
    """A room message from `node` to its peers, sent as a browser would."""
    ws = WsClient(node.web_port)
    try:
        ws.recv_json()
        ws.send_json({"action": "room_message", "room": room, "text": text})
        time.sleep(0.3)
    finally:
        ws.close()


def restart(node, env=None, while_stopped=None):
    """Stops `node` with /quit, runs `while_stopped`, and starts the node
    again on its data directory (same identity) and web port. Returns the
    new node; the old one still owns the directory and is closed last."""
    assert node.quit() == 0
    if while_stopped:
        while_stopped()
    full = {"ORVI_DATA_DIR": node.data_dir, "ORVI_WEB_PORT": str(node.web_port)}
    full.update(env or {})
    new = WebNode(env=full, wait_web=False)
    new.web_port = node.web_port
    new.wait_for("  ORVI Proxy:    localhost:%d\n" % new.proxy_port)
    wait_listening(new.web_port)
    return new


class PageCase(unittest.TestCase):
    br = None

    def setUp(self):
        self.br = _browser
        self.pages = []

    def tearDown(self):
        for p in self.pages:
            errors = self.br.errors(page=p)
            self.br.close_page(page=p)
            self.assertEqual(errors, [], "script errors on page %s" % p)

    def open(self, name, url, size="desktop"):
        w, h = SIZES[size]
        self.br.page("main", name, width=w, height=h)
        self.pages.append(name)
        self.assertEqual(self.br.goto(name, url), 200)
        return name

    def shoot(self, page, name):
        for size, (w, h) in SIZES.items():
            self.br.viewport(page=page, width=w, height=h)
            time.sleep(0.3)
            self.br.screenshot(page=page, path=os.path.join(SHOTS, "%s-%s.png" % (name, size)))
        self.br.viewport(page=page, width=SIZES["desktop"][0], height=SIZES["desktop"][1])


class BasicPageTest(PageCase):
    # Other nodes on this machine may be found by mDNS: checks name the
    # peers they expect instead of counting peers.
    def check_counter(self, p):
        self.br.wait(p, "(() => { const n = document.querySelectorAll('#peer-list li.peer').length;"
                        " return document.getElementById('peer-count').textContent"
                        " === n + (n === 1 ? ' peer' : ' peers'); })()")

    def test_identity_peers_messages_and_commands(self):
        br = self.br
        with WebNode() as a:
            p = self.open("basic", a.url("/"))
            self.assertEqual(br.eval(p, "document.title"), "ORVI Chat")
            br.wait_text(p, "#status-text", "Connected")
            br.wait_text(p, "#my-name", a.peer_id[:16] + "...")
            self.assertEqual(br.texts(p, "#my-peer-id"), [a.peer_id])
            self.check_counter(p)
            if not br.texts(p, "#peer-list li.peer"):
                self.assertEqual(br.texts(p, "#peer-list li"), ["Discovering peers..."])

            with WebNode(bootstrap=a.addr) as b:
                joined = "%s joined the network" % b.label
                br.wait_text(p, ".msg.system .bubble", joined)
                self.assertIn(b.peer_id[:16] + "...", br.texts(p, "#peer-list li"))
                self.check_counter(p)
                self.assertIn("Peer discovered: " + b.label, " ".join(br.texts(p, "#log div")))

                # A direct message typed on B's console.
                b.send("/dm %s <b>hello</b> from b" % a.peer_id)
                br.wait_text(p, ".msg.other .bubble", "<b>hello</b> from b")
                self.assertEqual(br.eval(p, "document.querySelectorAll('.messages b').length"), 0)
                self.assertIn(b.label, br.texts(p, ".msg.other .sender"))

                # A chat line from the page is a room message on B's console.
                mark = b.mark()
                br.fill(page=p, selector="#message-input", value="  hi from the page  ")
                br.press(page=p, selector="#message-input", key="Enter")
                b.wait_for("  [#global] %s: hi from the page" % a.label, since=mark)
                self.assertIn("hi from the page", br.texts(p, ".msg.own .bubble"))
                self.assertEqual(br.eval(p, "document.getElementById('message-input').value"), "")

                # Commands and the click on a peer.
                for line in ("/msg alice hello   world", "/resolve bob", "/dm nonsense x"):
                    br.fill(page=p, selector="#message-input", value=line)
                    br.click(page=p, selector="#send")
                br.answer_dialog(page=p, text="via the list")
                br.click(page=p, selector="#peer-list li", text=b.peer_id[:16])
                b.wait_for("via the list", since=mark)
                br.wait_text(p, ".msg.own .bubble", "via the list")  # from dm_sent
                sent = br.sent(p)
                self.assertEqual(sent[-4:], [
                    {"action": "msg", "name": "alice", "text": "hello world"},
                    {"action": "resolve", "name": "bob"},
                    {"action": "dm", "peer_id": "nonsense", "text": "x"},
                    {"action": "dm", "peer_id": b.peer_id, "text": "via the list"}])

                # Room messages are not part of the basic page.
                room_message(b, "global", "not for the basic page")
                br.wait(p, "document.getElementById('log').textContent"
                           ".includes('Unknown message type: room_message')")
                self.assertNotIn("not for the basic page", br.texts(p, ".msg .bubble"))

                # Typing outside a text field goes to the message input.
                br.click(page=p, selector=".chat-head")
                br.keyboard(page=p, text="x")
                self.assertEqual(br.eval(p, "document.activeElement.id"), "message-input")

                # Register dialog.
                br.click(page=p, selector="#register-open")
                name = "page" + RUN
                br.fill(page=p, selector="#register-input", value="  Page%s.orvi " % RUN.upper())
                br.press(page=p, selector="#register-input", key="Enter")
                br.wait_text(p, "#my-name", name + ".orvi")
                br.wait_text(p, ".msg.system .bubble", "Registered: %s.orvi" % name)
                self.assertEqual(br.texts(p, "#name-list li"), [name + ".orvi"])
                self.assertTrue(br.eval(p, "document.getElementById('register-dialog')"
                                           ".classList.contains('hidden')"))
                self.shoot(p, "basic")

                self.assertEqual(br.texts(p, ".msg.system .bubble").count(joined), 1)
                b.quit()
                br.wait(p, "!document.getElementById('peer-list').textContent.includes(%s)"
                        % js(b.peer_id[:16]))
                self.check_counter(p)


class MessengerTest(ConnectedPair, PageCase):

    def chat_item(self, page, name):
        return ("Array.from(document.querySelectorAll('#chat-list .chat-item'))"
                ".find(e => e.querySelector('.chat-name').textContent === %s)" % js(name))

    def test_welcome_register_rooms_and_direct_conversations(self):
        br, a, b = self.br, self.a, self.b
        pa = self.open("pa", a.url("/chat"))
        pb = self.open("pb", b.url("/chat"), size="phone")
        self.assertEqual(br.eval(pa, "document.title"), "ORVI Chat \u2014 Powered by ORVI Protocol")
        for p in (pa, pb):
            br.wait_text(p, "#status", "Connected")
            br.wait(p, "!document.getElementById('welcome').classList.contains('hidden')")
        # The name field has the focus shortly after load.
        br.wait(pa, "document.activeElement.id === 'welcome-input'")
        self.shoot(pa, "messenger-welcome")

        # Two letters are refused with a red border; nothing is sent.
        br.fill(page=pa, selector="#welcome-input", value="A!b")
        br.click(page=pa, selector="#welcome-join")
        self.assertEqual(br.eval(pa, "getComputedStyle(document.getElementById('welcome-input'))"
                                     ".borderTopColor"), "rgb(255, 107, 107)")
        self.assertFalse(br.eval(pa, "document.getElementById('welcome').classList.contains('hidden')"))
        self.assertEqual([f for f in br.sent(pa) if f["action"] == "register"], [])
        self.assertIsNone(br.eval(pa, "localStorage.getItem('orvi_registered')"))

        # Registration reaches the network: B's console resolves the name.
        name = "web" + RUN
        br.fill(page=pa, selector="#welcome-input", value=" Web_%s " % RUN.upper())
        br.press(page=pa, selector="#welcome-input", key="Enter")
        br.wait(pa, "document.getElementById('welcome').classList.contains('hidden')")
        self.assertIn({"action": "register", "name": name}, br.sent(pa))
        self.assertEqual(br.eval(pa, "localStorage.getItem('orvi_registered')"), "1")
        self.assertEqual(br.sent(pa)[0], {"action": "join_room", "room": "global"})
        b.command("/resolve " + name, re.compile(r"%s\s*\.orvi\s*→\s*%s" % (name, a.peer_id[:16])))

        # Skipping is remembered across reloads.
        br.click(page=pb, selector="#welcome-skip")
        br.reload(page=pb)
        br.wait_text(pb, "#status", "Connected")
        time.sleep(0.5)
        self.assertTrue(br.eval(pb, "document.getElementById('welcome').classList.contains('hidden')"))

        # A message for a room A never joined makes a conversation with an
        # unread badge.
        room_message(b, "dev", "anyone on dev?")
        br.wait(pa, self.chat_item(pa, "#dev"))
        item = self.chat_item(pa, "#dev")
        self.assertEqual(br.eval(pa, item + ".querySelector('.unread').textContent"), "1")
        self.assertEqual(br.eval(pa, item + ".querySelector('.chat-preview').textContent"), "anyone on dev?")
        # Unread conversations come first.
        self.assertEqual(br.eval(pa, "document.querySelector('#chat-list .chat-name').textContent"), "#dev")
        br.eval(pa, item + ".click()")
        br.wait_text(pa, "#conv-name", "#dev")
        br.wait(pa, "document.getElementById('conv-sub').textContent"
                    " === document.querySelectorAll('#people .person').length + ' online'")
        self.assertEqual(br.texts(pa, "#messages .who"), [b.label])
        self.assertEqual(br.eval(pa, item + ".querySelector('.unread')"), None)

        # A direct conversation both ways, between two browsers on two nodes.
        br.click(page=pb, selector="#people .person", text=a.label)
        br.wait_text(pb, "#conv-sub", "Encrypted DM")
        br.fill(page=pb, selector="#message-input", value="hello from b's browser")
        br.press(page=pb, selector="#message-input", key="Enter")
        br.wait(pa, self.chat_item(pa, b.label))
        dm = self.chat_item(pa, b.label)
        self.assertEqual(br.eval(pa, dm + ".querySelector('.unread').textContent"), "1")
        self.assertEqual(br.eval(pa, dm + ".querySelector('.avatar').textContent"), "\U0001F464")
        br.eval(pa, dm + ".click()")
        br.wait_text(pa, "#messages .txt", "hello from b's browser")
        self.assertEqual(br.texts(pa, "#messages .sys"), ["Messages are end-to-end encrypted"])
        br.fill(page=pa, selector="#message-input", value="hello back")
        br.click(page=pa, selector="#send")
        br.wait_text(pb, "#messages .txt", "hello back")
        self.assertEqual(br.texts(pb, "#messages .msg.own .txt"), ["hello from b's browser"])
        self.assertIn({"action": "dm", "peer_id": a.peer_id, "text": "hello from b's browser"}, br.sent(pb))

        # A room message from the page, labelled with the registered name.
        br.click(page=pa, selector="#chat-list .chat-item", text="#global")
        mark = b.mark()
        br.fill(page=pa, selector="#message-input", value="hi global")
        br.press(page=pa, selector="#message-input", key="Enter")
        b.wait_for("  [#global] ", since=mark)
        b.wait_for("hi global", since=mark)
        self.assertEqual(br.texts(pa, "#messages .msg.own .txt"), ["hi global"])

        # A new group: the name is cleaned, joined and opened.
        br.click(page=pa, selector="#new-group")
        br.fill(page=pa, selector="#group-input", value=" Team <X>! ")
        br.press(page=pa, selector="#group-input", key="Enter")
        br.wait_text(pa, "#conv-name", "#teamx")
        self.assertIn({"action": "join_room", "room": "teamx"}, br.sent(pa))
        br.eval(pa, self.chat_item(pa, "#global") + ".click()")

        # Search hides the conversations that do not match.
        br.fill(page=pa, selector="#search", value="TEAM")
        visible = br.eval(pa, "Array.from(document.querySelectorAll('#chat-list .chat-item'))"
                              ".filter(e => !e.classList.contains('hidden'))"
                              ".map(e => e.querySelector('.chat-name').textContent)")
        self.assertEqual(visible, ["#teamx"])
        br.fill(page=pa, selector="#search", value="")
        self.shoot(pa, "messenger")
        br.eval(pb, "document.getElementById('back').click()")
        self.shoot(pb, "messenger-list")

    def test_hostile_room_name_and_text_are_shown_literally(self):
        br = self.br
        pa = self.open("hostile", self.a.url("/chat"))
        br.click(page=pa, selector="#welcome-skip")
        br.wait_text(pa, "#status", "Connected")
        room_message(self.b, HOSTILE, HOSTILE)
        for room in ("__proto__", "dm:" + self.a.peer_id):
            room_message(self.b, room, "to " + room)
        name = "#" + HOSTILE
        br.wait(pa, self.chat_item(pa, name))
        br.eval(pa, self.chat_item(pa, name) + ".click()")
        br.wait_text(pa, "#conv-name", name)
        self.assertEqual(br.texts(pa, "#messages .txt"), [HOSTILE])
        self.assertIsNone(br.eval(pa, "window.pwned"))
        self.assertEqual(br.eval(pa, "document.querySelectorAll('img').length"), 0)
        # A room name cannot pose as a direct conversation or break the map.
        br.wait(pa, self.chat_item(pa, "#dm:" + self.a.peer_id))
        br.wait(pa, self.chat_item(pa, "#__proto__"))
        self.assertEqual(br.eval(pa, self.chat_item(pa, "#dm:" + self.a.peer_id)
                                 + ".querySelector('.avatar').textContent"), "D")
        self.shoot(pa, "messenger-hostile")


class ReconnectTest(PageCase):
    def test_restarted_node(self):
        br = self.br
        b = WebNode()
        a = old = WebNode(bootstrap=b.addr)
        try:
            b.wait_for("  [+] Peer connected: " + a.label)
            basic = self.open("rc-basic", a.url("/"))
            chat = self.open("rc-chat", a.url("/chat"))
            br.click(page=chat, selector="#welcome-skip")
            joined = "%s joined the network" % b.label
            br.wait_text(basic, ".msg.system .bubble", joined)
            br.wait_text(chat, "#people .label", b.label)
            br.click(page=chat, selector="#new-group")
            br.fill(page=chat, selector="#group-input", value="keep")
            br.press(page=chat, selector="#group-input", key="Enter")
            br.wait_text(chat, "#conv-name", "#keep")

            def offline():
                # Offline while the node is away.
                br.wait_text(basic, "#status-text", "Offline")
                br.wait_text(chat, "#status", "Offline")
                self.assertIn("Disconnected. Reconnecting...", " ".join(br.texts(basic, "#log div")))

            old = a
            a = restart(old, env={"ORVI_BOOTSTRAP": b.addr}, while_stopped=offline)
            self.assertEqual(a.peer_id, old.peer_id)
            br.wait_text(basic, "#status-text", "Connected", timeout_ms=TIMEOUT_MS)
            br.wait_text(chat, "#status", "Connected", timeout_ms=TIMEOUT_MS)
            br.wait_text(basic, "#peer-list li", b.peer_id[:16] + "...", timeout_ms=TIMEOUT_MS)
            br.wait_text(chat, "#people .label", b.label, timeout_ms=TIMEOUT_MS)
            self.assertEqual(br.texts(basic, ".msg.system .bubble").count(joined), 1)
            self.assertEqual(br.texts(chat, "#people .label").count(b.label), 1)
            self.assertIn("#keep", br.texts(chat, "#chat-list .chat-name"))
            self.assertEqual(br.texts(chat, "#conv-name"), ["#keep"])
            # The page joins the global room again on every connection.
            joins = [f for f in br.sent(chat) if f == {"action": "join_room", "room": "global"}]
            self.assertEqual(len(joins), 2)
        finally:
            a.close()
            old.close()
            b.close()


class ProxyBrowsingTest(unittest.TestCase):
    def test_orvi_site_through_the_pac_file(self):
        site = "site" + RUN
        with WebNode(name=site) as a, WebNode(bootstrap=a.addr) as b:
            b.wait_for("  [+] Peer connected: " + a.label)
            br = _browser
            br.launch("proxied", args=["--proxy-pac-url=http://localhost:%d/proxy.pac" % b.web_port])
            try:
                br.page("proxied", "site")
                self.assertEqual(br.goto("site", "http://%s.orvi/" % site), 200)
                self.assertEqual(br.eval("site", "document.title"), site + ".orvi")
                self.assertEqual(br.eval("site", "document.querySelector('h1').textContent"), site + ".orvi")
                br.screenshot(page="site", path=os.path.join(SHOTS, "proxied-site.png"))
            finally:
                br.close_browser("proxied")


if __name__ == "__main__":
    unittest.main(verbosity=2)
