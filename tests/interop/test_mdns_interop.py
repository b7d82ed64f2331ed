"""mDNS discovery between our p2p layer (p2p_node) and js-libp2p's
@libp2p/mdns: each discovers the other, whichever starts first, and the
addresses found can be dialled.

Multicast runs inside a network namespace made for the test (`ip netns`),
with loopback and a veth pair (10.77.0.1/24) whose first end carries the
route for 224.0.0.0/4, so nothing reaches or comes from the machine's real
network. Where no namespace can be created the tests are skipped.
"""
import os
import subprocess
import unittest

from jspeer import HERE, NODEJS, JsPeer

P2P_NODE = os.environ.get("ORVI_P2P_NODE", "../../build/tests/interop/p2p_node")
LINK_ADDR = "10.77.0.1"


class PrivateNetwork:
    """A network namespace with multicast on a veth link."""

    def __init__(self):
        self.name = "orvi-mdns-%d" % os.getpid()

    def _run(self, *args, inside=True):
        cmd = (["ip", "netns", "exec", self.name] if inside else []) + list(args)
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)

    def up(self):
        self._run("ip", "netns", "add", self.name, inside=False)
        try:
            self._run("ip", "link", "set", "lo", "up")
            self._run("ip", "link", "add", "mdns0", "type", "veth", "peer", "name", "mdns1")
            self._run("ip", "addr", "add", LINK_ADDR + "/24", "dev", "mdns0")
            self._run("ip", "link", "set", "mdns0", "up")
            self._run("ip", "link", "set", "mdns1", "up")
            self._run("ip", "route", "add", "224.0.0.0/4", "dev", "mdns0")
        except Exception:
            self.down()
            raise

    def down(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)

    def wrap(self, cmd):
        return ["ip", "netns", "exec", self.name] + list(cmd)


def strip_peer(addr):
    return addr.rsplit("/p2p/", 1)[0]


class MdnsInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = PrivateNetwork()
        try:
            cls.net.up()
        except (OSError, subprocess.SubprocessError) as exc:
            raise unittest.SkipTest("cannot create a network namespace here: %r" % exc)

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def start_js(self):
        env = dict(os.environ, ORVI_JS_MDNS="1", ORVI_JS_LISTEN_HOST="0.0.0.0")
        js = JsPeer(command=self.net.wrap([NODEJS, os.path.join(HERE, "peer.mjs"), "--port", "0"]), env=env)
        self.addCleanup(js.close)
        return js

    def start_ours(self):
        ours = JsPeer(command=self.net.wrap([os.path.abspath(P2P_NODE)]))
        self.addCleanup(ours.close)
        started = ours.call("mdns_start", listen="/ip4/0.0.0.0/tcp/0")
        return ours, [strip_peer(a) for a in started["addrs"]]

    def check_both_ways(self, js, ours, our_addrs):
        # Ours finds js at the addresses js listens on.
        found = ours.wait_event(
            lambda e: e["event"] == "mdns_discovered" and e["peer"] == js.peer_id, timeout=30)
        js_addrs = [strip_peer(a) for a in js.addrs]
        self.assertIn(found["addr"], js_addrs)
        # js finds ours, with our real link address among the ones announced.
        seen = js.wait_event(
            lambda e: e["event"] == "mdns_discovered" and e["peer"] == ours.peer_id, timeout=30)
        announced = [strip_peer(a) for a in seen["addrs"]]
        self.assertTrue(set(announced) & set(our_addrs), (announced, our_addrs))
        self.assertTrue(any("/ip4/%s/" % LINK_ADDR in a for a in announced), announced)
        # What ours discovered is good enough to dial.
        link = [e for e in ours.events() if e["event"] == "mdns_discovered" and e["peer"] == js.peer_id]
        addr = next((e["addr"] for e in [found] + link if LINK_ADDR in e["addr"]), found["addr"])
        self.assertEqual(ours.dial(addr + "/p2p/" + js.peer_id), js.peer_id)

    def test_ours_started_first(self):
        ours, our_addrs = self.start_ours()
        js = self.start_js()
        self.check_both_ways(js, ours, our_addrs)

    def test_js_started_first(self):
        js = self.start_js()
        ours, our_addrs = self.start_ours()
        self.check_both_ways(js, ours, our_addrs)

    def test_two_of_ours_and_js_on_one_host(self):
        # Three processes share port 5353; every one finds the other two.
        js = self.start_js()
        a, _ = self.start_ours()
        b, _ = self.start_ours()
        for finder, wanted in ((a, b), (a, js), (b, a), (b, js)):
            finder.wait_event(
                lambda e, w=wanted: e["event"] == "mdns_discovered" and e["peer"] == w.peer_id, timeout=30)
        for wanted in (a, b):
            js.wait_event(
                lambda e, w=wanted: e["event"] == "mdns_discovered" and e["peer"] == w.peer_id, timeout=30)
        # A goodbye from b reaches a at once.
        b.call("mdns_stop")
        gone = a.wait_event(lambda e: e["event"] == "mdns_expired" and e["peer"] == b.peer_id, timeout=30)
        self.assertEqual(gone["peer"], b.peer_id)


if __name__ == "__main__":
    unittest.main()
