"""Our GossipSub (p2p_node) against js-libp2p's (@chainsafe/libp2p-gossipsub):
messages both ways on "orvi/chat/room/global", unsigned messages from a js
peer that does not sign, and a message with a wrong signature dropped."""
import os
import unittest

from jspeer import JsPeer, JsPeerCommandError

P2P_NODE = os.environ.get("ORVI_P2P_NODE", "../../build/tests/interop/p2p_node")
TOPIC = "orvi/chat/room/global"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(text):
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\0" * (len(text) - len(text.lstrip("1"))) + raw


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def message_rpc(topic, data, author=None, seqno=None, signature=None):
    """An RPC carrying one pubsub Message."""
    msg = b""
    if author is not None:
        msg += field(1, author)
    msg += field(2, data)
    if seqno is not None:
        msg += field(3, seqno)
    msg += field(4, topic.encode())
    if signature is not None:
        msg += field(5, signature)
    return field(2, msg)


def js_peer(mode):
    return JsPeer(env=dict(os.environ, ORVI_JS_GOSSIPSUB=mode))


def our_node():
    return JsPeer(command=[os.path.abspath(P2P_NODE)])


def connect_and_subscribe(ours, js):
    """Both subscribe to TOPIC over one connection and see each other's
    subscription (js publishes only to peers it knows are subscribed)."""
    ours.call("gossip_subscribe", topic=TOPIC)
    js.call("gossip_subscribe", topic=TOPIC)
    ours.dial(js.addr)
    js.wait_event(lambda e: e["event"] == "gossip_subscription" and e["peer"] == ours.peer_id
                  and e["topic"] == TOPIC and e["subscribe"], timeout=20)
    ours.wait_event(lambda e: e["event"] == "gossip_subscribed" and e["peer"] == js.peer_id
                    and e["topic"] == TOPIC, timeout=20)


def gossip_from(peer, data, timeout=20):
    return peer.wait_event(lambda e: e["event"] == "gossip_message" and e["hex"] == data.hex(),
                           timeout=timeout)


class SignedGossipInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.js = js_peer("sign")
        cls.ours = our_node()
        connect_and_subscribe(cls.ours, cls.js)

    @classmethod
    def tearDownClass(cls):
        cls.ours.close()
        cls.js.close()

    def test_1_messages_both_ways(self):
        sent = self.ours.call("gossip_publish", topic=TOPIC, hex=b"hello from orvi".hex())
        got = gossip_from(self.js, b"hello from orvi")
        self.assertEqual(got["topic"], TOPIC)
        self.assertEqual(got["from"], self.ours.peer_id)
        self.assertEqual(got["type"], "signed")
        self.assertTrue(sent["msg_id"].startswith(self.ours.peer_id))

        self.js.call("gossip_publish", topic=TOPIC, hex=b"hello from js".hex())
        got = gossip_from(self.ours, b"hello from js")
        self.assertEqual(got["topic"], TOPIC)
        self.assertEqual(got["source"], self.js.peer_id)
        self.assertEqual(got["propagation_source"], self.js.peer_id)
        self.assertTrue(got["msg_id"].startswith(self.js.peer_id))

    def test_2_wrong_signature_dropped_unsigned_accepted(self):
        # On a stream of its own, js sends a message claiming its own
        # authorship with a signature that does not verify, then an
        # unsigned one; both arrive in that order on one stream.
        forged = message_rpc(TOPIC, b"forged", author=b58decode(self.js.peer_id),
                             seqno=(12345).to_bytes(8, "big"), signature=bytes(64))
        plain = message_rpc(TOPIC, b"raw unsigned")
        self.js.call("gossip_raw", peer=self.ours.peer_id, frames=[forged.hex(), plain.hex()])
        got = gossip_from(self.ours, b"raw unsigned")
        self.assertIsNone(got["source"])
        self.assertTrue(got["msg_id"].startswith("sha256:"))
        # A properly signed message after it still arrives; the forged one never did.
        self.js.call("gossip_publish", topic=TOPIC, hex=b"after the forgery".hex())
        gossip_from(self.ours, b"after the forgery")
        forged_seen = [e for e in self.ours.events()
                       if e["event"] == "gossip_message" and e["hex"] == b"forged".hex()]
        self.assertEqual(forged_seen, [])

    def test_3_publish_without_subscribers_fails(self):
        with self.assertRaises(JsPeerCommandError) as err:
            self.ours.call("gossip_publish", topic="nobody/here", hex="00")
        self.assertEqual(err.exception.reply["error"], "no peers subscribed to the topic")


class UnsignedGossipInterop(unittest.TestCase):
    def test_unsigned_messages_from_js_are_accepted(self):
        with js_peer("nosign") as js, our_node() as ours:
            connect_and_subscribe(ours, js)
            js.call("gossip_publish", topic=TOPIC, hex=b"anonymous".hex())
            got = gossip_from(ours, b"anonymous")
            self.assertIsNone(got["source"])
            self.assertEqual(got["topic"], TOPIC)
            self.assertEqual(got["propagation_source"], js.peer_id)


if __name__ == "__main__":
    unittest.main()
