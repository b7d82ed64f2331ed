"""Our p2p layer (p2p_node) against js-libp2p: TCP, Noise, Yamux, Identify
and "/orvi/dm/1.0.0" request-response, in both directions, byte-exact."""
import os
import struct
import unittest

from jspeer import DEFAULT_ACK, JsPeer, JsPeerCommandError, pattern

P2P_NODE = os.environ.get("ORVI_P2P_NODE", "../../build/tests/interop/p2p_node")

# A DirectMessage {from "a", payload "hi", timestamp 20, signature [], msg_type "dm"}.
REQUEST = bytes.fromhex(
    "a5 64 66 72 6f 6d 61 61 67 70 61 79 6c 6f 61 64 82 18 68 18 69 69 74 69 6d 65"
    "73 74 61 6d 70 14 69 73 69 67 6e 61 74 75 72 65 80 68 6d 73 67 5f 74 79 70 65"
    "62 64 6d")


def our_node():
    return JsPeer(command=[os.path.abspath(P2P_NODE)])


class ConnectionInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.js = JsPeer(protocol_version="/js/id/1.0.0")
        cls.ours = our_node()

    @classmethod
    def tearDownClass(cls):
        cls.ours.close()
        cls.js.close()

    def test_1_we_dial_js_and_identify_both_ways(self):
        self.assertEqual(self.ours.dial(self.js.addr), self.js.peer_id)
        theirs = self.js.peer_info(self.ours.peer_id)
        self.assertEqual(theirs["protocol_version"], "/orvi/id/1.0.0")
        for proto in ("/orvi/dm/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"):
            self.assertIn(proto, theirs["protocols"])
        ours = self.ours.peer_info(self.js.peer_id)
        self.assertEqual(ours["protocol_version"], "/js/id/1.0.0")
        self.assertIn("/orvi/dm/1.0.0", ours["protocols"])
        self.assertIn(self.js.addr.rsplit("/p2p/", 1)[0], ours["listen_addrs"])

    def test_2_direct_message_both_ways_byte_exact(self):
        reply = self.ours.dm(REQUEST, addr=self.js.addr)
        self.assertEqual(reply["data"], DEFAULT_ACK)
        got = self.js.wait_event(lambda e: e["event"] == "dm_request")
        self.assertEqual(bytes.fromhex(got["hex"]), REQUEST)
        self.assertEqual(got["peer"], self.ours.peer_id)

        reply = self.js.dm(REQUEST, addr=self.ours.addr)
        self.assertEqual(reply["data"], DEFAULT_ACK)
        got = self.ours.wait_event(lambda e: e["event"] == "dm_request")
        self.assertEqual(bytes.fromhex(got["hex"]), REQUEST)
        self.assertEqual(got["peer"], self.js.peer_id)

    def test_3_two_hundred_concurrent_requests_on_one_connection(self):
        res = self.js.dm_many(REQUEST, count=200, addr=self.ours.addr)
        self.assertEqual(res["succeeded"], 200, res)
        self.assertTrue(res["identical"])

    def test_4_large_responses_from_js(self):
        try:
            self.js.set_dm_response(size=9 * 1024 * 1024)
            reply = self.ours.dm(REQUEST, addr=self.js.addr)
            self.assertEqual(reply["length"], 9 * 1024 * 1024)
            import hashlib
            self.assertEqual(reply["sha256"], hashlib.sha256(pattern(9 * 1024 * 1024)).hexdigest())

            self.js.set_dm_response(size=11 * 1024 * 1024)
            failed = self.ours.dm(REQUEST, addr=self.js.addr, check=False)
            self.assertFalse(failed["ok"])
        finally:
            self.js.set_dm_response()
        # The connection and both nodes go on.
        self.assertEqual(self.ours.dm(REQUEST, addr=self.js.addr)["data"], DEFAULT_ACK)

    def test_5_large_responses_to_js(self):
        try:
            self.ours.set_dm_response(size=9 * 1024 * 1024)
            reply = self.js.dm(REQUEST, addr=self.ours.addr, timeout_ms=20_000)
            self.assertEqual(reply["length"], 9 * 1024 * 1024)
            self.ours.set_dm_response(size=11 * 1024 * 1024)
            with self.assertRaises(JsPeerCommandError):
                self.js.dm(REQUEST, addr=self.ours.addr, timeout_ms=20_000)
        finally:
            self.ours.set_dm_response()
        self.assertEqual(self.js.dm(REQUEST, addr=self.ours.addr)["data"], DEFAULT_ACK)


class JsDialsUs(unittest.TestCase):
    def test_js_dials_and_identifies(self):
        with JsPeer() as js, our_node() as ours:
            self.assertEqual(js.dial(ours.addr), ours.peer_id)
            info = js.peer_info(ours.peer_id)
            self.assertEqual(info["protocol_version"], "/orvi/id/1.0.0")
            self.assertIn("/ipfs/ping/1.0.0", info["protocols"])
            self.assertEqual(ours.peer_info(js.peer_id)["protocols"].count("/ipfs/id/1.0.0"), 1)

    def test_dial_by_dns_name(self):
        with JsPeer() as js, our_node() as ours:
            port = js.addr.split("/tcp/")[1].split("/")[0]
            for proto in ("dns4", "dns"):
                addr = "/%s/localhost/tcp/%s/p2p/%s" % (proto, port, js.peer_id)
                self.assertEqual(ours.dial(addr), js.peer_id)
            with self.assertRaises(JsPeerCommandError):
                ours.dial("/dns4/no-such-host.invalid/tcp/%s/p2p/%s" % (port, js.peer_id))

    def test_dial_with_wrong_peer_id_fails(self):
        with JsPeer() as js, our_node() as ours:
            other = JsPeer()
            try:
                wrong = js.addr.rsplit("/p2p/", 1)[0] + "/p2p/" + other.peer_id
            finally:
                other.close()
            with self.assertRaises(JsPeerCommandError) as ctx:
                ours.dial(wrong)
            self.assertIn("peer ID mismatch", str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
