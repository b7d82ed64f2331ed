"""Checks the js-libp2p test peer and its driver against each other, so that
interop failures with orvi-node can be blamed on orvi-node and not on the
harness. Two js peers: A (fixed key, custom identify versions) dials B."""

import hashlib
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jspeer import DEFAULT_ACK, HERE, NODEJS, JsPeer, JsPeerCommandError, pattern  # noqa: E402

MiB = 1024 * 1024
SEED_A = bytes(range(1, 33))
DM = "/orvi/dm/1.0.0"
PERF = "/perf/1.0.0"


def start_peers(*kwargs_list):
    """Starts several peers in parallel (each takes a moment to load libp2p)."""
    peers = [None] * len(kwargs_list)
    errors = []

    def start(i, kwargs):
        try:
            peers[i] = JsPeer(**kwargs)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=start, args=(i, kw)) for i, kw in enumerate(kwargs_list)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        for p in peers:
            if p is not None:
                p.close()
        raise errors[0]
    return peers


def strip_p2p(addr):
    return addr.split("/p2p/")[0]


class JsPeerSelfCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a, cls.b = start_peers(
            dict(seed=SEED_A, protocol_version="orvi/selfcheck", agent_version="js-selfcheck-a"),
            dict(agent_version="js-selfcheck-b"))
        try:
            cls.dialed = cls.a.dial(cls.b.addr)
            # The events of this first connection, before any test clears events.
            cls.b_opened = cls.b.wait_event(
                lambda e: e["event"] == "connection_open" and e["peer"] == cls.a.peer_id)
            cls.a_identified_b = cls.a.wait_event(
                lambda e: e["event"] == "identify" and e["peer"] == cls.b.peer_id)
            cls.b_identified_a = cls.b.wait_event(
                lambda e: e["event"] == "identify" and e["peer"] == cls.a.peer_id)
        except Exception:
            cls.a.close()
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        codes = [(p.close(), p) for p in (cls.a, cls.b)]
        for code, p in codes:
            if code != 0:
                raise AssertionError("peer.mjs exited with %s:\n%s" % (code, p.stderr_tail()))
            stray = [line for line in p.stderr_tail(10_000).splitlines() if line.startswith("[non-JSON stdout]")]
            if stray:
                raise AssertionError("peer.mjs wrote non-JSON lines to stdout: %s" % stray[:5])

    def tearDown(self):
        # Every test leaves B answering with the default acknowledgement.
        self.b.set_dm_response()

    def dm_requests_from_a(self, count):
        return [self.b.wait_event(lambda e: e["event"] == "dm_request" and e["peer"] == self.a.peer_id,
                                  timeout=10)
                for _ in range(count)]

    def test_fixed_key_and_listen_address(self):
        out = subprocess.run([NODEJS, "peer_ids.mjs", SEED_A.hex()], cwd=HERE,
                             capture_output=True, text=True, timeout=60, check=True).stdout.split()
        self.assertEqual(out, [SEED_A.hex(), self.a.peer_id])
        for p in (self.a, self.b):
            self.assertEqual(len(p.addrs), 1, p.addrs)
            self.assertRegex(p.addr, r"^/ip4/127\.0\.0\.1/tcp/[1-9][0-9]*/p2p/" + p.peer_id + "$")

    def test_dial_connection_events_and_identify_both_ways(self):
        self.assertEqual(self.dialed, self.b.peer_id)
        opened = self.b_opened
        self.assertEqual(opened["direction"], "inbound")
        self.assertTrue(opened["remote_addr"].startswith("/ip4/127.0.0.1/tcp/"))

        a_saw_b = self.a_identified_b
        self.assertEqual(a_saw_b["agent_version"], "js-selfcheck-b")
        for proto in (DM, PERF, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"):
            self.assertIn(proto, a_saw_b["protocols"])
        self.assertEqual(a_saw_b["listen_addrs"], [strip_p2p(self.b.addr)])

        b_saw_a = self.b_identified_a
        self.assertEqual(b_saw_a["protocol_version"], "orvi/selfcheck")
        self.assertEqual(b_saw_a["agent_version"], "js-selfcheck-a")

    def test_dm_default_ack_is_byte_exact(self):
        for request in (b"hello orvi", b""):
            reply = self.a.dm(request, addr=self.b.addr)
            self.assertEqual(reply["data"], DEFAULT_ACK)
            self.assertEqual(reply["length"], 43)
            self.assertEqual(reply["sha256"], hashlib.sha256(DEFAULT_ACK).hexdigest())
            self.assertEqual(self.dm_requests_from_a(1)[0]["hex"], request.hex())
        # by peer ID over the existing connection
        self.assertEqual(self.a.dm(b"\x00\xff", peer=self.b.peer_id)["data"], DEFAULT_ACK)
        self.assertEqual(self.dm_requests_from_a(1)[0]["hex"], "00ff")

    def test_dm_configured_responses(self):
        self.b.set_dm_response(data=b"\x01\x02\x03")
        self.assertEqual(self.a.dm(b"x", addr=self.b.addr)["data"], b"\x01\x02\x03")
        self.b.set_dm_response(data=b"")
        reply = self.a.dm(b"x", addr=self.b.addr)
        self.assertEqual((reply["length"], reply["data"]), (0, b""))
        self.b.set_dm_response(size=1000)  # jspeer.pattern mirrors the js pattern
        self.assertEqual(self.a.dm(b"x", addr=self.b.addr)["data"], pattern(1000))
        self.dm_requests_from_a(3)

    def test_dm_timeout_when_the_response_is_late(self):
        self.b.set_dm_response(delay_ms=3000)
        reply = self.a.dm(b"slow", addr=self.b.addr, timeout_ms=300, check=False)
        self.assertFalse(reply["ok"])
        self.assertIn("300 ms", reply["error"])
        self.dm_requests_from_a(1)

    def test_dm_response_limit_is_10_mib(self):
        for size in (9 * MiB, 10 * MiB):
            self.b.set_dm_response(size=size)
            reply = self.a.dm(b"big", addr=self.b.addr)
            self.assertEqual(reply["length"], size)
            self.assertEqual(reply["sha256"], hashlib.sha256(pattern(size)).hexdigest())
            self.assertNotIn("hex", reply)  # large bodies come as length + digest only

        self.b.set_dm_response(size=11 * MiB)
        reply = self.a.dm(b"too big", addr=self.b.addr, check=False)
        self.assertFalse(reply["ok"])
        self.assertIn("exceeds", reply["error"])
        self.b.set_dm_response()
        self.assertEqual(self.a.dm(b"after", addr=self.b.addr)["data"], DEFAULT_ACK)
        self.dm_requests_from_a(4)

    def test_dm_request_limit_is_1_mib(self):
        self.assertEqual(self.a.dm(b"\x5a" * MiB, addr=self.b.addr)["data"], DEFAULT_ACK)
        self.assertEqual(self.dm_requests_from_a(1)[0]["hex"], "5a" * MiB)

        with self.assertRaises(JsPeerCommandError):
            self.a.dm(b"\x5a" * (MiB + 1), addr=self.b.addr)
        self.b.wait_event(lambda e: e["event"] == "dm_request_too_large" and e["peer"] == self.a.peer_id)
        self.assertEqual(self.a.dm(b"after", addr=self.b.addr)["data"], DEFAULT_ACK)
        self.dm_requests_from_a(1)

    def test_dm_many_on_one_connection(self):
        reply = self.a.dm_many(b"many", count=200, addr=self.b.addr)
        self.assertEqual((reply["succeeded"], reply["failed"]), (200, 0), reply["errors"])
        self.assertTrue(reply["identical"])
        self.assertEqual(bytes.fromhex(reply["hex"]), DEFAULT_ACK)
        self.assertTrue(all(e["hex"] == b"many".hex() for e in self.dm_requests_from_a(200)))
        self.assertEqual(len([c for c in self.a.connections() if c["peer"] == self.b.peer_id]), 1)

    def test_peer_info_reflects_identify(self):
        info = self.a.peer_info(self.b.peer_id)
        self.assertTrue(info["identified"])
        self.assertEqual(info["agent_version"], "js-selfcheck-b")
        for proto in (DM, PERF, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"):
            self.assertIn(proto, info["protocols"])
        self.assertIn(strip_p2p(self.b.addr), info["listen_addrs"])

        info = self.b.peer_info(self.a.peer_id)
        self.assertEqual(info["protocol_version"], "orvi/selfcheck")
        self.assertIn(strip_p2p(self.a.addr), info["listen_addrs"])

        unknown = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"
        reply = self.a.call("peer_info", peer=unknown, wait_ms=0, check=False)
        self.assertFalse(reply["ok"])

    def test_perf_transfers_exact_byte_counts(self):
        for up, down in ((256 * 1024, 2 * MiB), (0, 0), (3, 0), (0, 70_000)):
            reply = self.a.perf(upload=up, download=down, addr=self.b.addr)
            self.assertEqual((reply["uploaded"], reply["downloaded"]), (up, down))
            self.assertGreaterEqual(reply["ms"], 0)

    def test_connections_and_hangup(self):
        self.a.dial(self.b.addr)
        self.a.events(clear=True)
        self.b.events(clear=True)
        mine = [c for c in self.a.connections() if c["peer"] == self.b.peer_id]
        theirs = [c for c in self.b.connections() if c["peer"] == self.a.peer_id]
        self.assertEqual([c["direction"] for c in mine], ["outbound"])
        self.assertEqual([c["direction"] for c in theirs], ["inbound"])

        self.a.hangup(peer=self.b.peer_id)
        self.a.wait_event(lambda e: e["event"] == "connection_close" and e["peer"] == self.b.peer_id)
        self.b.wait_event(lambda e: e["event"] == "connection_close" and e["peer"] == self.a.peer_id)
        self.assertEqual([c for c in self.a.connections() if c["peer"] == self.b.peer_id], [])

        self.assertEqual(self.a.dial(self.b.addr), self.b.peer_id)  # leave A connected to B
        self.b.wait_event(lambda e: e["event"] == "connection_open" and e["peer"] == self.a.peer_id)

    def test_failed_commands_get_an_error_reply(self):
        # nothing listens on port 1 of the loopback address
        reply = self.a.call("dial", addr="/ip4/127.0.0.1/tcp/1", timeout_ms=5000, check=False)
        self.assertFalse(reply["ok"])
        self.assertTrue(reply["error"])
        for cmd, fields in (("no_such_command", {}), ("dm", {"hex": "00"}),
                            ("dm", {"addr": self.b.addr, "hex": "abc"}),
                            ("set_dm_response", {"size": -1})):
            reply = self.a.call(cmd, check=False, **fields)
            self.assertFalse(reply["ok"], (cmd, fields))
        # and the peer still works
        self.assertEqual(self.a.dm(b"ok?", addr=self.b.addr)["data"], DEFAULT_ACK)
        self.dm_requests_from_a(1)


class JsPeerBenchCommands(unittest.TestCase):
    """The benchmark commands that bench/bench_p2p.py sends to both js and our
    node: they must measure what they claim (new connections, real streams)."""

    @classmethod
    def setUpClass(cls):
        cls.c, cls.d = start_peers(dict(connection_monitor=False), dict(connection_monitor=False))

    @classmethod
    def tearDownClass(cls):
        for p in (cls.c, cls.d):
            p.close()

    def setUp(self):
        self.c.close_all()
        self.c.events(clear=True)
        self.d.events(clear=True)

    def inbound_from_c(self):
        return [e for e in self.d.events() if e["event"] == "connection_open" and e["peer"] == self.c.peer_id]

    def test_bench_dial_opens_identifies_and_closes_each_connection(self):
        self.c.dial(self.d.addr)
        self.c.wait_event(lambda e: e["event"] == "identify")
        self.d.wait_event(lambda e: e["event"] == "connection_open")
        self.c.events(clear=True)
        self.d.events(clear=True)
        reply = self.c.bench_dial(self.d.addr, 5)
        self.assertEqual(reply["count"], 5)
        self.assertGreater(reply["ms"], 0)
        # the existing connection went first, then five new ones came and went
        self.assertEqual(len(self.inbound_from_c()), 5)
        self.assertEqual(len([e for e in self.c.events() if e["event"] == "identify"]), 5)
        self.assertEqual([c for c in self.c.connections() if c["peer"] == self.d.peer_id], [])

    def test_connect_many_keeps_separate_connections_and_close_all_ends_them(self):
        reply = self.c.connect_many(self.d.addr, 20)
        self.assertEqual(reply["count"], 20)
        self.assertNotIn("error", reply)
        theirs = [c for c in self.d.connections() if c["peer"] == self.c.peer_id]
        self.assertEqual(len(theirs), 20)
        self.assertEqual(len({c["remote_addr"] for c in theirs}), 20)  # 20 source ports

        self.assertEqual(self.c.close_all()["closed"], 20)
        self.assertEqual(self.c.connections(), [])

    def test_bench_dm_sends_every_request_on_its_own_stream(self):
        for count, concurrency in ((7, 1), (50, 16), (3, 64)):
            self.d.events(clear=True)
            reply = self.c.bench_dm(count, b"bench", concurrency=concurrency, addr=self.d.addr)
            self.assertEqual((reply["count"], reply["failed"]), (count, 0), reply)
            got = [self.d.wait_event(lambda e: e["event"] == "dm_request") for _ in range(count)]
            self.assertTrue(all(e["hex"] == b"bench".hex() for e in got))

    def test_bench_dm_counts_failures(self):
        self.d.set_dm_response(delay_ms=2000)
        try:
            reply = self.c.bench_dm(3, b"slow", concurrency=3, addr=self.d.addr)
            self.assertEqual(reply["failed"], 0)
            reply = self.c.call("bench_dm", addr=self.d.addr, hex="00", count=2, concurrency=2,
                                timeout_ms=300, timeout=30)
            self.assertEqual((reply["count"], reply["failed"]), (2, 2))
        finally:
            self.d.set_dm_response()

    def test_bad_counts_are_refused(self):
        for cmd in ("bench_dial", "bench_dm", "connect_many"):
            reply = self.c.call(cmd, addr=self.d.addr, count=0, check=False)
            self.assertFalse(reply["ok"], cmd)
        reply = self.c.call("bench_dial", addr=strip_p2p(self.d.addr), count=1, check=False)
        self.assertFalse(reply["ok"])
        reply = self.c.call("bench_dial", addr=self.d.addr, count=2, concurrency=2, check=False)
        self.assertFalse(reply["ok"])


if __name__ == "__main__":
    unittest.main()
