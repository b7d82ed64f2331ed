"""Our Kademlia (p2p_node) and js-libp2p's kad-dht on "/orvi/kad/1.0.0" in
one network: each finds the other's peers, stores records at the other and
finds the records the other stored."""
import hashlib
import os
import time
import unittest

from jspeer import JsPeer

P2P_NODE = os.environ.get("ORVI_P2P_NODE", "../../build/tests/interop/p2p_node")


def our_node():
    return JsPeer(command=[os.path.abspath(P2P_NODE)])


def wait_until(check, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def key_for(name):
    # Raw 32-byte keys, as the node derives them from names.
    return hashlib.sha256(("orvi/name/" + name).encode()).digest().hex()


class KademliaInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.js = [JsPeer(kad=True) for _ in range(3)]
        cls.ours = [our_node(), our_node()]
        # Our first node meets every js peer, our second only the first js
        # peer: the rest it has to find through the DHT.
        for js in cls.js:
            cls.ours[0].dial(js.addr)
        cls.ours[1].dial(cls.js[0].addr)

    @classmethod
    def tearDownClass(cls):
        for p in cls.ours + cls.js:
            p.close()

    def table(self, peer):
        return set(peer.call("kad_table")["peers"])

    def test_1_routing_tables_hold_each_other(self):
        js_ids = {js.peer_id for js in self.js}
        # Identify gives us their listen addresses.
        wait_until(lambda: js_ids <= self.table(self.ours[0]), what="js peers in our table")
        # js adds a peer once it sees it serve the Kademlia protocol.
        for js in self.js:
            wait_until(lambda: self.ours[0].peer_id in self.table(js), what="our node in a js table")

    def test_2_lookups_cross_implementations(self):
        everyone = {p.peer_id for p in self.js + self.ours}
        # Our second node finds js peers it never dialled.
        found = set(self.ours[1].call("kad_closest", key=key_for("anything"), timeout_ms=30_000)["peers"])
        self.assertGreaterEqual(found, {js.peer_id for js in self.js})
        # js finds our nodes.
        found = set(self.js[2].call("kad_closest", key=key_for("anything"), timeout_ms=30_000)["peers"])
        self.assertIn(self.ours[0].peer_id, found)
        self.assertLessEqual(found, everyone)

    def test_3_our_record_is_stored_by_js_and_found_by_js(self):
        key, value = key_for("alice"), b"record from us".hex()
        reply = self.ours[0].call("kad_put", key=key, value=value, timeout=90)
        self.assertGreaterEqual(reply["stored"], 3)
        # js answers PUT_VALUE even when it does not store; a js lookup of
        # its own proves the record is held by js peers.
        got = self.js[2].call("kad_get", key=key, timeout_ms=30_000)
        holders = {r["peer"] for r in got["records"] if r["hex"] == value}
        self.assertTrue(holders & {js.peer_id for js in self.js}, (got, self.js[2].peer_id))

    def test_4_js_record_is_stored_by_us_and_found_by_us(self):
        key, value = key_for("bob"), b"record from js".hex()
        self.js[1].call("kad_put", key=key, value=value, timeout_ms=30_000)
        # Our first node holds a copy (it is among the few peers there are) ...
        local = self.ours[0].call("kad_get", key=key, timeout=90)
        self.assertIn(None, [r["peer"] for r in local["records"] if r["hex"] == value], local)
        # ... and our second node finds the record at js peers as well.
        got = self.ours[1].call("kad_get", key=key, timeout=90)
        holders = {r["peer"] for r in got["records"] if r["hex"] == value}
        self.assertTrue(holders & {js.peer_id for js in self.js}, got)

    def test_5_missing_key_finds_nothing_on_either_side(self):
        key = key_for("nobody-has-this")
        self.assertEqual(self.ours[1].call("kad_get", key=key, timeout=90)["records"], [])
        self.assertEqual(self.js[0].call("kad_get", key=key, timeout_ms=30_000)["records"], [])


if __name__ == "__main__":
    unittest.main()
