"""NAT behaviour of the test internet (netns.py) and PortMapper against a
miniupnpd router, all inside network namespaces this test creates and
removes. Needs root; exits 77 (skipped for CTest) where namespaces cannot
be made. PortMapper cases need ORVI_NAT_PROBE (the p2p_nat_probe program)
and miniupnpd.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns  # noqa: E402

TOOL = [sys.executable, os.path.join(HERE, "tcp_tool.py")]
PROBE = os.environ.get("ORVI_NAT_PROBE", "")
TIMEOUT = float(os.environ.get("ORVI_TEST_TIMEOUT", "30"))
SERVER_PORT = 7000


class Lines:
    """A process's standard output, read by a thread so waits have limits."""

    def __init__(self, proc):
        self.proc = proc
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def next(self, timeout=TIMEOUT):
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output within {timeout} s; so far {self.seen}")
        if line is None:
            raise AssertionError(f"process ended; its output was {self.seen}")
        self.seen.append(line)
        return line

    def wait_for(self, prefix, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line


def start_servers(net, count):
    """An address-echo server on each public host, for `count` connections."""
    for host in net.public:
        proc = net.spawn(host.ns, [*TOOL, "serve", str(SERVER_PORT), str(count)],
                         stdout=subprocess.PIPE, text=True)
        Lines(proc).wait_for("listening")


def seen_from(net, ns, host_ip, source_port=0):
    """The (ip, port) a public server saw our connection come from."""
    args = [*TOOL, "connect", host_ip, str(SERVER_PORT)]
    if source_port:
        args.append(str(source_port))
    out = net.run(ns, args, timeout=TIMEOUT).stdout.strip()
    ip, port = out.rsplit(":", 1)
    return ip, int(port)


class RouterBehaviourTest(unittest.TestCase):
    """What hole punching has to work with behind each kind of router."""

    @classmethod
    def setUpClass(cls):
        cls.net = netns.Internet(homes=["cone", "symmetric"], public_hosts=3).__enter__()
        cls.addClassCleanup(cls.net.close)
        start_servers(cls.net, 16)

    def home(self, kind):
        return next(h for h in self.net.homes if h.kind == kind)

    def test_public_host_sees_the_router_address_behind_a_cone_router(self):
        home = self.home("cone")
        ip, port = seen_from(self.net, home.host.ns, self.net.public[0].ip, source_port=41000)
        self.assertEqual(ip, home.router.ip)
        self.assertNotEqual(ip, home.host.ip)
        # Free ports are kept, which makes the mapping predictable.
        self.assertEqual(port, 41000)

    def test_one_source_port_to_several_hosts(self):
        # kind -> whether every destination sees the same external port.
        cases = {"cone": True, "symmetric": False}
        for i, (kind, same) in enumerate(cases.items()):
            with self.subTest(kind=kind):
                home = self.home(kind)
                source = 42000 + i
                seen = [seen_from(self.net, home.host.ns, pub.ip, source) for pub in self.net.public]
                self.assertEqual({ip for ip, _ in seen}, {home.router.ip})
                ports = {port for _, port in seen}
                if same:
                    self.assertEqual(ports, {source})
                else:
                    # Random ports per connection: three destinations that all
                    # saw one port would be a 1-in-a-billion coincidence.
                    self.assertGreater(len(ports), 1, seen)

    def test_teardown_removes_every_namespace(self):
        with netns.Internet(homes=["cone"], public_hosts=1) as net:
            names = list(net.namespaces)
            self.assertTrue(set(names) <= set(netns._list_namespaces()))
        self.assertFalse(set(names) & set(netns._list_namespaces()))


@unittest.skipUnless(PROBE and os.path.exists(PROBE), "ORVI_NAT_PROBE (p2p_nat_probe) not given")
@unittest.skipIf(netns.miniupnpd_unavailable(), str(netns.miniupnpd_unavailable()))
class PortMapperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netns.Internet(homes=["upnp", "cone"], public_hosts=1).__enter__()
        cls.addClassCleanup(cls.net.close)
        cls.upnp = cls.net.homes[0]
        cls.cone = cls.net.homes[1]
        cls.public = cls.net.public[0]

    def probe(self, home, port, method, *extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ORVI_LOG": "debug"}
        proc = self.net.spawn(home.host.ns, [PROBE, str(port), method, *extra], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=env)
        lines = Lines(proc)
        lines.wait_for("listening")
        return proc, lines

    def stop(self, proc, lines):
        proc.send_signal(signal.SIGTERM)
        lines.wait_for("stopped")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)

    def dial(self, ip, port):
        return self.net.run(self.public.ns, [*TOOL, "connect", ip, str(port)], check=False,
                            timeout=TIMEOUT)

    def test_mapped_port_reaches_the_home_and_is_removed_at_stop(self):
        for port, method in ((4100, "upnp"), (4101, "natpmp")):
            with self.subTest(method=method):
                proc, lines = self.probe(self.upnp, port, method)
                line = lines.wait_for("external ")
                self.assertEqual(line, f"external /ip4/{self.upnp.router.ip}/tcp/{port}")
                self.assertIn(f"--dport {port}", self.net.nat_rules(self.upnp))
                if method == "upnp":
                    self.assertRegex(self.net.miniupnpd_log(self.upnp),
                                     rf"AddPortMapping: ext port {port} .*orvi-node")

                reached = self.dial(self.upnp.router.ip, port)
                self.assertEqual(reached.stdout.strip(), "orvi-nat-probe", reached.stderr)

                self.stop(proc, lines)
                self.assertNotIn(f"--dport {port}", self.net.nat_rules(self.upnp))
                refused = self.dial(self.upnp.router.ip, port)
                self.assertNotEqual(refused.returncode, 0)

    def test_mapping_is_renewed_before_its_lease_ends(self):
        # The shortest lease PortMapper accepts; it renews at half of it.
        proc, lines = self.probe(self.upnp, 4103, "natpmp", "--lease", "60")
        lines.wait_for("external ")
        request = "NAT-PMP port mapping request : 4103->192.168.1.2:4103 tcp lifetime=60s"
        deadline = time.monotonic() + 60 + TIMEOUT
        while self.net.miniupnpd_log(self.upnp).count(request) < 2:
            self.assertLess(time.monotonic(), deadline, "no renewal within the lease")
            time.sleep(0.5)
        self.assertIn("--dport 4103", self.net.nat_rules(self.upnp))
        self.stop(proc, lines)
        # A renewal that keeps the address is not a change.
        self.assertEqual(len([l for l in lines.seen if l.startswith("external ")]), 1)
        self.assertNotIn("--dport 4103", self.net.nat_rules(self.upnp))

    def test_no_gateway_is_a_normal_outcome(self):
        proc, lines = self.probe(self.cone, 4200, "both")
        self.assertEqual(lines.wait_for("none"), "none")
        self.stop(proc, lines)
        self.assertFalse([l for l in lines.seen if l.startswith("external ")])

    def test_stop_during_discovery_leaves_no_mapping(self):
        # SIGTERM at once: the release queued behind the first request
        # removes whatever that request obtained.
        proc, lines = self.probe(self.upnp, 4102, "upnp")
        self.stop(proc, lines)
        self.assertIn("AddPortMapping: ext port 4102", self.net.miniupnpd_log(self.upnp))
        self.assertNotIn("--dport 4102", self.net.nat_rules(self.upnp))


def main():
    reason = netns.unavailable()
    if reason:
        print(f"SKIP: {reason}")
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
