"""Several real orvi-node processes on loopback, each with its own data
directory and ports, driven through standard input and read on standard
output: bootstrap, names, direct messages, room messages relayed in a ring,
the trust score, and what happens when the network or the input ends.

Nodes on the same machine may also find each other (and other test nodes)
by mDNS, so checks name the peers they expect instead of counting peers."""
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
import uuid

from nodelib import NODE, Node, NodeError, TIMEOUT
from test_web import WebNode, is_event

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
P2P_NODE = os.environ.get("ORVI_P2P_NODE", "build/tests/interop/p2p_node")


def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | extra]) + n.to_bytes(size, "big")
    raise ValueError(n)


def cbor_text(s):
    b = s.encode()
    return cbor_head(3, len(b)) + b


def cbor_byte_items(b):
    """The bytes as the items of a CBOR array, one unsigned number each."""
    return b"".join(cbor_head(0, x) for x in b)


def cbor_byte_array(b):
    return cbor_head(4, len(b)) + cbor_byte_items(b)


def cbor_decode(data):
    """The value of one CBOR item (the kinds the direct-message protocol
    uses: numbers, byte and text strings, arrays, maps, true, false, null)."""
    def item(i):
        major, info = data[i] >> 5, data[i] & 31
        i += 1
        if info < 24:
            n = info
        elif info <= 27:
            size = 1 << (info - 24)
            n = int.from_bytes(data[i:i + size], "big")
            i += size
        else:
            raise ValueError("unsupported CBOR head %#x" % data[i - 1])
        if major == 0:
            return n, i
        if major == 1:
            return -1 - n, i
        if major in (2, 3):
            raw = data[i:i + n]
            return (raw if major == 2 else raw.decode()), i + n
        if major == 4:
            out = []
            for _ in range(n):
                v, i = item(i)
                out.append(v)
            return out, i
        if major == 5:
            out = {}
            for _ in range(n):
                k, i = item(i)
                out[k], i = item(i)
            return out, i
        if major == 7 and n in (20, 21, 22):
            return {20: False, 21: True, 22: None}[n], i
        raise ValueError("unsupported CBOR item %d/%d" % (major, n))

    value, end = item(0)
    if end != len(data):
        raise ValueError("%d bytes after the CBOR item" % (len(data) - end))
    return value


def read_direct_message(request):
    """The fields of a direct-message request; "payload" as bytes."""
    m = cbor_decode(request)
    payload = m["payload"]
    m["payload"] = payload if isinstance(payload, bytes) else bytes(payload)
    return m


def chat_message(payload):
    """The payload as a ChatMessage, checked key by key as a reader that
    follows the written form does; raises AssertionError when it is not one."""
    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        assert len(keys) == len(set(keys)), "a key twice in %r" % payload
        return dict(pairs)

    text = payload.decode("utf-8")
    msg = json.loads(text, object_pairs_hook=no_duplicates)
    assert isinstance(msg, dict), payload
    assert json.dumps(msg, ensure_ascii=False, separators=(",", ":"), sort_keys=True) == text, \
        "not compact JSON with sorted keys: %r" % text
    for key, kind in (("id", str), ("sender", str), ("content", dict), ("timestamp", str), ("signature", list)):
        assert isinstance(msg.get(key), kind), "%r: %s is not a %s" % (payload, key, kind.__name__)
    assert msg.get("sender_name") is None or isinstance(msg["sender_name"], str), payload
    assert all(isinstance(b, int) and 0 <= b <= 255 for b in msg["signature"]), payload
    assert list(msg["content"]) in (["Text"], ["File"]), payload
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", msg["timestamp"]), payload
    return msg


def shown_text(payload):
    """What a receiver shows for a direct-message payload: ("room", its
    text) for a room message, else a ChatMessage's text ("<file>" for a
    file), else the bytes as UTF-8 text."""
    try:
        value = json.loads(payload.decode("utf-8"))
        if isinstance(value, dict) and value.get("type") == "room_msg":
            return ("room", value.get("text") if isinstance(value.get("text"), str) else "")
    except ValueError:
        pass
    try:
        msg = chat_message(payload)
        return msg["content"]["Text"] if "Text" in msg["content"] else "<file>"
    except (ValueError, AssertionError):
        return payload.decode("utf-8", "replace")


def direct_message(sender, payload, msg_type="dm"):
    """The CBOR request of the direct-message protocol."""
    return (b"\xa5" + cbor_text("from") + cbor_text(sender)
            + cbor_text("payload") + cbor_byte_array(payload)
            + cbor_text("timestamp") + cbor_head(0, int(time.time()))
            + cbor_text("signature") + cbor_byte_array(b"")
            + cbor_text("msg_type") + cbor_text(msg_type))


def connected(a, b):
    """Waits until each of the two nodes has reported the other as connected."""
    a.wait_for("  [+] Peer connected: " + b.label)
    b.wait_for("  [+] Peer connected: " + a.label)


def trust_total(connections):
    return "%.1f" % min(40.0, 10 * math.log2(connections + 1))


class TwoNodesTest(unittest.TestCase):
    def test_names_messages_and_peers(self):
        with Node() as a, Node(bootstrap=a.addr) as b:
            self._conversation(a, b)

    def _conversation(self, a, b):
        b.wait_for("  Connecting to network...\n")
        connected(a, b)
        b.command("/peers", "    %s direct\n" % a.label)

        a.command("/register alice", "  ║  alice.orvi is now yours.")
        a.command("/register alice-two", "  ║  alice-two.orvi is now yours.")

        # Resolving shows the box and caches the record.
        b.command("/resolve alice", "  ║  alice     .orvi  →  %s...  ║\n" % a.peer_id[:16])
        # Again: asked of the network again, one box a lookup.
        mark = b.mark()
        b.command("/resolve alice", "  ║  alice     .orvi  →  %s...  ║\n" % a.peer_id[:16])
        b.wait_for("  Verified: signed by its owner\n", since=mark)
        b.command("/msg alice hello from b", "  [sent to alice.orvi]: hello from b\n")
        a.wait_for("  ┌── Message from %s ──\n  │ hello from b\n"
                   "  └────────────────────────────────\n\n" % b.label)

        # An unresolved name: the message waits for the record.
        start = b.mark()
        b.send("/msg Alice-Two.orvi second message")
        b.wait_for("  Resolving alice-two.orvi...\n", since=start)
        b.wait_for("  [sent to alice-two.orvi]: second message\n", since=start)
        a.wait_for("  │ second message\n")

        # By peer ID; B now knows A by its last resolved name.
        a.command("/dm %s back at you" % b.peer_id, "  [sent]: back at you\n")
        b.wait_for("  ┌── Message from alice-two.orvi ──\n  │ back at you\n")
        b.command("/peers", "    alice-two.orvi (%s) direct\n" % a.label)

        self.assertEqual(a.quit(), 0)
        b.wait_for("  [-] Peer disconnected: alice-two.orvi\n")
        self.assertEqual(b.quit(), 0)

    def test_node_without_console_keeps_serving(self):
        with Node(stdin=subprocess.DEVNULL) as a:
            with Node(bootstrap=a.addr) as b:
                connected(a, b)
                b.command("/dm %s are you there" % a.peer_id, "  [sent]: are you there\n")
                a.wait_for("  │ are you there\n")
                self.assertIsNone(a.proc.poll())


class TrustTest(unittest.TestCase):
    def test_trust_grows_with_each_connection(self):
        with Node() as hub:
            others = []
            try:
                for _ in range(3):
                    other = Node(bootstrap=hub.addr)
                    others.append(other)
                    hub.wait_for("  [+] Peer connected: " + other.label)
                    start = hub.mark()
                    hub.send("/trust")
                    m = hub.wait_for(re.compile(r"  │  Total:    (\d+\.\d)/100 "), since=start)
                    # Other test nodes may be found too: count the connections
                    # shown before the box.
                    out = hub.output()
                    box = out.rfind("  ┌── Trust Score")
                    seen = out[:box].count("  [+] Peer connected: ")
                    self.assertEqual(m.group(1), trust_total(seen))
                self.assertGreaterEqual(seen, 3)
                self.assertIn("  │  Role:     Member   ", hub.output()[box:])
                self.assertEqual(hub.quit(), 0)
            finally:
                for o in others:
                    o.close()


class RingTest(unittest.TestCase):
    def test_room_message_is_shown_once_on_each_node(self):
        from jspeer import JsPeer

        nodes = []
        try:
            nodes.append(Node())
            for i in range(1, 4):
                nodes.append(Node(bootstrap=nodes[i - 1].addr))
            # Each node knows its chain neighbours by bootstrap; the ring
            # closes when the first and the last find each other through
            # the hash table (or mDNS).
            for i in range(4):
                connected(nodes[i], nodes[(i + 1) % 4])
            text = "ring hello " + uuid.uuid4().hex[:8]
            line = "  [#global] tester: %s\n" % text
            with JsPeer(command=[os.path.abspath(P2P_NODE)]) as injector:
                payload = json.dumps({"type": "room_msg", "room": "global", "sender": injector.peer_id,
                                      "sender_name": "tester", "text": text}).encode()
                injector.dm(data=direct_message(injector.peer_id, payload), addr=nodes[0].addr)
                for n in nodes:
                    n.wait_for(line)
                # Copies keep coming back over the other paths for a moment;
                # none may be shown again.
                time.sleep(3)
                for n in nodes:
                    self.assertEqual(n.count(line), 1, n.output())
        finally:
            for n in nodes:
                n.close()


class TwoConnectionsTest(unittest.TestCase):
    """A peer with several connections to the node stays its peer while
    any of them is open, and gets room messages over the ones left."""

    def test_closing_some_connections_of_a_peer(self):
        from jspeer import JsPeer

        with WebNode() as b, JsPeer(command=[os.path.abspath(P2P_NODE)]) as peer:
            label = peer.peer_id[:12]
            ws = b.ws()
            try:
                ws.recv_until(is_event("identity"))
                for _ in range(3):
                    self.assertEqual(peer.dial(b.addr), b.peer_id)
                ids = sorted(c["connection"] for c in peer.connections() if c["peer"] == b.peer_id)
                self.assertEqual(len(ids), 3)
                b.wait_for("  [+] Peer connected: " + label)
                # The oldest, then the newest; one is left.
                for n, closing in enumerate((ids[0], ids[-1])):
                    with self.subTest(closed=n + 1):
                        peer.close_connection(closing)
                        peer.wait_event(lambda e: e["event"] == "connection_close"
                                        and e["connection"] == closing, timeout=TIMEOUT)
                        time.sleep(0.5)  # for B to read the end of that connection
                        b.command("/peers", "    %s direct\n" % label)
                        text = "room after close %d" % (n + 1)
                        ws.send_json({"action": "chat", "text": text})
                        # From B itself (other nodes found by mDNS may relay it too).
                        peer.wait_event(lambda e: e["event"] == "dm_request" and e["peer"] == b.peer_id
                                        and cbor_byte_items(text.encode()) in bytes.fromhex(e["hex"]),
                                        timeout=TIMEOUT)
                        self.assertNotIn("  [-] Peer disconnected: " + label, b.output())
                self.assertEqual(b.count("  [+] Peer connected: " + label), 1)
                # The last one closed: the peer has gone.
                peer.close_connection(ids[1])
                b.wait_for("  [-] Peer disconnected: " + label)
                m = b.command("/peers", re.compile(r"  (No peers connected\.|Connected peers \(\d+\):)\n"
                                                   r"(    .*\n)*"))
                self.assertNotIn(label, m.group(0))
            finally:
                ws.close()


class NoMulticastTest(unittest.TestCase):
    """A network namespace whose only interface is loopback, with no
    multicast route: the node goes on without local peer discovery."""

    def test_node_runs_without_local_discovery(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("nsenter") is None:
            self.skipTest("needs root, unshare and nsenter for a network namespace")
        node_bin = os.path.abspath(NODE)
        a = Node(argv=["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0"', node_bin])
        try:
            a.wait_for("  ORVI Proxy:    localhost:%d\n" % a.proxy_port)
            warning = re.compile(r"^\S+Z WARN +orvi_core::network: Local peer discovery \(mDNS\) is off: \S.*$",
                                 re.MULTILINE)
            self.assertEqual(len(warning.findall(a.output())), 1, a.output())
            self.assertNotIn("Failed to create mDNS behaviour", a.output() + a.stderr())
            a.command("/peers", "  No peers connected.\n")
            # The web interface serves, inside the namespace.
            web = subprocess.run(["nsenter", "-t", str(a.proc.pid), "-n", "curl", "-s", "-o", "/dev/null",
                                  "-w", "%{http_code}", "--max-time", "20",
                                  "http://127.0.0.1:%d/proxy.pac" % a.web_port], capture_output=True)
            self.assertEqual(web.stdout, b"200")
            # Peers are still found by address: a second node in the same namespace.
            with Node(bootstrap=a.addr, argv=["nsenter", "-t", str(a.proc.pid), "-n", node_bin]) as b:
                connected(a, b)
                a.command("/peers", "    %s direct\n" % b.label)
                self.assertEqual(b.quit(), 0)
            self.assertEqual(a.quit(), 0)
            self.assertEqual(a.stderr(), "")
        finally:
            a.close()


class JsPeerTest(unittest.TestCase):
    """A js-libp2p peer (the npm test peer) in the same network."""

    def test_direct_messages_both_ways(self):
        from jspeer import JsPeer, DEFAULT_ACK

        with Node() as a, JsPeer(kad=True) as js:
            js.dial(a.addr)
            a.command("/dm %s hello js" % js.peer_id, "  [sent]: hello js\n")
            got = js.wait_event(lambda e: e["event"] == "dm_request" and e["peer"] == a.peer_id,
                                timeout=TIMEOUT)
            request = read_direct_message(bytes.fromhex(got["hex"]))
            # A ChatMessage with the text: what a reader of direct messages shows.
            self.assertEqual(shown_text(request["payload"]), "hello js")
            self.assertEqual((request["from"], request["msg_type"]), (a.peer_id, "dm"))

            reply = js.dm(data=direct_message(js.peer_id, "hi from js ✓".encode()), addr=a.addr)
            a.wait_for("  ┌── Message from %s ──\n  │ hi from js ✓\n" % js.peer_id[:12])
            # The network task acknowledged it.
            self.assertEqual(reply["data"], DEFAULT_ACK)
            self.assertEqual(a.quit(), 0)


class EndingTest(unittest.TestCase):
    def test_network_failure_with_input_ended_stops_the_node(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen()
        try:
            port = blocker.getsockname()[1]
            node = Node(stdin=subprocess.DEVNULL, env={"ORVI_PORT": str(port)})
            try:
                self.assertEqual(node.wait_exit(), 1)
                self.assertIn("Network error: ", node.output())
                self.assertEqual(node.stderr(),
                                 "Error: The network service has stopped and standard input has ended\n")
            finally:
                node.close()
            # With the console still open the node goes on without the network.
            node = Node(env={"ORVI_PORT": str(port)})
            try:
                node.wait_for("Network error: ")
                node.command("/peers", "  No peers connected.\n")
                self.assertEqual(node.quit(), 0)
            finally:
                node.close()
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
