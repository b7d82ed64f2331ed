"""The web interface reached from another machine (ORVI_PUBLIC), shown with
two network namespaces made here and joined by a veth pair: the node runs in
one (10.79.0.1), curl and Python sockets in the other (10.79.0.2). Nothing
leaves the two namespaces, and both are removed at the end, also when a test
fails.

Beyond loopback every route and the WebSocket ask for the access token the
node printed at start; its link sets a cookie that carries it from then on;
a Host the node is not known by is refused even with the token (DNS
rebinding); loopback stays as open as before. TLS alone keeps the interface
on loopback."""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from nodelib import NODE, TIMEOUT
from test_web import WebNode, curl
from wslib import HandshakeRefused, WsClient

NODE_ADDR = "10.79.0.1"
CLIENT_ADDR = "10.79.0.2"
LINK = re.compile(r"  Access link:   (https?)://([^/\s]+):(\d+)/\?token=([0-9a-f]{64})\n")
CLONE_NEWNET = 0x40000000


class NamespacePair:
    """Two network namespaces, the node's and the client's, joined by a veth
    pair; loopback up in both."""

    def __init__(self):
        self.node = "orvi-web-node-%d" % os.getpid()
        self.client = "orvi-web-client-%d" % os.getpid()

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def up(self):
        try:
            self._ip("netns", "add", self.node)
            self._ip("netns", "add", self.client)
            self._ip("-n", self.node, "link", "add", "web0", "type", "veth", "peer", "name", "web1",
                     "netns", self.client)
            self._ip("-n", self.node, "addr", "add", NODE_ADDR + "/24", "dev", "web0")
            self._ip("-n", self.client, "addr", "add", CLIENT_ADDR + "/24", "dev", "web1")
            for ns, dev in ((self.node, "web0"), (self.client, "web1")):
                self._ip("-n", ns, "link", "set", "lo", "up")
                self._ip("-n", ns, "link", "set", dev, "up")
        except Exception:
            self.down()
            raise

    def down(self):
        for ns in (self.client, self.node):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)

    def wrap(self, ns):
        return ["ip", "netns", "exec", ns]

    def call_in(self, ns, fn):
        """Runs fn() on a thread that has entered `ns`; sockets it opens stay
        in that namespace wherever they are used afterwards. Returns fn's
        value or raises its exception."""
        out = {}

        def run():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open("/run/netns/" + ns) as f:
                    if libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns into " + ns)
                out["value"] = fn()
            except BaseException as e:  # handed to the caller
                out["error"] = e

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]


def setUpModule():
    global net
    if os.geteuid() != 0 or shutil.which("ip") is None:
        raise unittest.SkipTest("needs root and ip for network namespaces")
    net = NamespacePair()
    try:
        net.up()
    except (OSError, subprocess.SubprocessError) as exc:
        raise unittest.SkipTest("cannot create network namespaces here: %r" % exc)


def tearDownModule():
    net.down()


def start_node(env, data_dir=None):
    """A node in the node's namespace; its web port answers once it has
    printed the proxy line (start-up waits for the bind)."""
    full = dict(env)
    if data_dir:
        full["ORVI_DATA_DIR"] = data_dir
    n = WebNode(env=full, wait_web=False, argv=net.wrap(net.node) + [os.path.abspath(NODE)])
    n.wait_for("  ORVI Proxy:    localhost:%d\n" % n.proxy_port)
    return n


class PublicInterfaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = start_node({"ORVI_PUBLIC": "1"})
        m = cls.node.wait_for(LINK)
        cls.scheme, cls.link_host, port, cls.token = m.groups()
        cls.port = cls.node.web_port
        assert int(port) == cls.port
        cls.base = "http://%s:%d" % (NODE_ADDR, cls.port)
        cls.cookie = "orvi_access_%d=%s" % (cls.port, cls.token)

    @classmethod
    def tearDownClass(cls):
        cls.node.close()

    def remote(self, path, *args):
        return curl(self.base + path, *args, wrap=net.wrap(net.client))

    def remote_ws(self, headers):
        full = {"Host": "%s:%d" % (NODE_ADDR, self.port)}
        full.update(headers)
        return net.call_in(net.client, lambda: WsClient(self.port, host=NODE_ADDR, headers=full, timeout=TIMEOUT))

    def test_without_the_token_every_route_and_the_websocket_are_refused(self):
        wrong = "0" * 64 if self.token != "0" * 64 else "1" * 64
        routes = ["/", "/chat", "/browse/anyone.orvi/", "/proxy.pac", "/site/", "/static/x.css", "/x.html", "/ws"]
        for path in routes:
            for extra in ((), ("-H", "Cookie: orvi_access_%d=%s" % (self.port, wrong)), ("-X", "POST"),
                          ("-H", "Host: localhost:%d" % self.port)):
                with self.subTest(path=path, extra=extra):
                    status, _, body = self.remote(path, *extra)
                    self.assertEqual(status, 401, body)
                    self.assertEqual(body, b"Unauthorized: open the access link the node printed at start\n")
        self.assertEqual(self.remote("/chat?token=" + wrong)[0], 401)
        for headers in ({}, {"Cookie": "orvi_access_%d=%s" % (self.port, wrong)}, {"Cookie": "other=" + self.token}):
            with self.subTest(ws=headers), self.assertRaises(HandshakeRefused) as refused:
                self.remote_ws(headers)
            self.assertIn(" 401 ", refused.exception.status_line + " ")

    def test_the_link_sets_a_cookie_that_opens_everything(self):
        status, headers, body = self.remote("/chat?room=dev&token=" + self.token)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "/chat?room=dev")
        self.assertEqual(headers["set-cookie"], "%s; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict" % self.cookie)
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertNotIn(self.token.encode(), body)

        # A browser's way: follow the link, keep the cookie, come back later.
        with tempfile.TemporaryDirectory() as tmp:
            jar = os.path.join(tmp, "jar")
            status, _, body = self.remote("/?token=" + self.token, "-L", "-c", jar, "-b", jar)
            self.assertEqual(status, 200)
            self.assertIn(b"<html", body)
            for path, want in (("/chat", 200), ("/proxy.pac", 200), ("/browse/nobody-here.orvi/", 404)):
                with self.subTest(path=path):
                    self.assertEqual(self.remote(path, "-b", jar)[0], want)

        ws = self.remote_ws({"Cookie": "a=b; " + self.cookie})
        try:
            self.assertEqual(ws.recv_json(), {"type": "identity", "peer_id": self.node.peer_id, "name": None})
        finally:
            ws.close()
        # A WebSocket client that cannot keep a cookie may bring the link.
        ws = net.call_in(net.client, lambda: WsClient(self.port, host=NODE_ADDR, path="/ws?token=" + self.token,
                                                      headers={"Host": "%s:%d" % (NODE_ADDR, self.port)}))
        try:
            self.assertEqual(ws.recv_json()["type"], "identity")
        finally:
            ws.close()

    def test_dns_rebinding_is_refused_even_with_the_token(self):
        for host in ("attacker.example", "attacker.example:%d" % self.port, "10.79.0.99"):
            with self.subTest(host=host):
                status, _, _ = self.remote("/chat", "-H", "Host: " + host, "-H", "Cookie: " + self.cookie)
                self.assertEqual(status, 403)
                self.assertEqual(self.remote("/?token=" + self.token, "-H", "Host: " + host)[0], 403)
                with self.assertRaises(HandshakeRefused) as refused:
                    self.remote_ws({"Host": host, "Cookie": self.cookie})
                self.assertIn(" 403 ", refused.exception.status_line + " ")
        # Another site's page with the cookie in hand cannot open the WebSocket.
        with self.assertRaises(HandshakeRefused) as refused:
            self.remote_ws({"Cookie": self.cookie, "Origin": "http://attacker.example"})
        self.assertIn(" 403 ", refused.exception.status_line + " ")

    def test_loopback_needs_no_token(self):
        on_node = net.wrap(net.node)
        for host in ("127.0.0.1:%d" % self.port, "localhost"):
            status, _, _ = curl("http://127.0.0.1:%d/proxy.pac" % self.port, "-H", "Host: " + host, wrap=on_node)
            self.assertEqual(status, 200)
        # From loopback under the public name: the token, as from anywhere.
        status, _, _ = curl("http://127.0.0.1:%d/chat" % self.port, "-H", "Host: %s" % NODE_ADDR, wrap=on_node)
        self.assertEqual(status, 401)
        # A foreign Host is refused on loopback too.
        status, _, _ = curl("http://127.0.0.1:%d/chat" % self.port, "-H", "Host: attacker.example", wrap=on_node)
        self.assertEqual(status, 403)
        ws = net.call_in(net.node, lambda: WsClient(self.port, host="127.0.0.1"))
        try:
            self.assertEqual(ws.recv_json()["type"], "identity")
        finally:
            ws.close()

    def test_the_token_is_printed_once_and_never_logged(self):
        self.assertEqual(self.link_host, NODE_ADDR)
        self.assertEqual(self.scheme, "http")
        out = self.node.output()
        self.assertEqual(out.count(self.token), 1)
        line = next(l for l in out.splitlines() if self.token in l)
        self.assertTrue(line.startswith("  Access link:   "), line)
        self.assertNotIn(self.token, self.node.stderr())
        path = os.path.join(self.node.data_dir, "web-access-token")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertEqual(f.read(), self.token + "\n")


class TokenAcrossRestartsTest(unittest.TestCase):
    def test_kept_across_restarts_replaced_when_others_may_read_it(self):
        data = tempfile.mkdtemp(prefix="orvi-web-public-")
        try:
            def token_of_a_run():
                with start_node({"ORVI_PUBLIC": "1"}, data_dir=data) as n:
                    return n.wait_for(LINK).group(4), n.output()

            first, _ = token_of_a_run()
            again, _ = token_of_a_run()
            self.assertEqual(again, first)
            path = os.path.join(data, "web-access-token")
            os.chmod(path, 0o644)
            replaced, out = token_of_a_run()
            self.assertNotEqual(replaced, first)
            self.assertIn("replacing the web access token", out)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        finally:
            shutil.rmtree(data, ignore_errors=True)


class ConfiguredNamesTest(unittest.TestCase):
    def test_public_hosts_name_the_interface(self):
        name = "orvi-node.test"
        with start_node({"ORVI_PUBLIC": "1", "ORVI_PUBLIC_HOSTS": "%s, 10.79.0.50" % name}) as n:
            m = n.wait_for(LINK)
            self.assertEqual(m.group(2), name)
            token, port = m.group(4), n.web_port
            resolve = ("--resolve", "%s:%d:%s" % (name, port, NODE_ADDR))
            cookie = ("-H", "Cookie: orvi_access_%d=%s" % (port, token))
            client = net.wrap(net.client)
            self.assertEqual(curl("http://%s:%d/chat" % (name, port), *resolve, *cookie, wrap=client)[0], 200)
            self.assertEqual(curl("http://%s:%d/chat" % (name, port), *resolve, wrap=client)[0], 401)
            # The machine's own address is no longer one of its names.
            self.assertEqual(curl("http://%s:%d/chat" % (NODE_ADDR, port), *cookie, wrap=client)[0], 403)


class TlsAloneTest(unittest.TestCase):
    def test_tls_without_public_stays_on_loopback(self):
        tmp = tempfile.mkdtemp()
        try:
            key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            with start_node({"ORVI_TLS_CERT": cert, "ORVI_TLS_KEY": key}) as n:
                n.wait_for("  HTTPS:         https://127.0.0.1:%d\n" % n.web_port)
                self.assertNotIn("Access link", n.output())
                proc = subprocess.run(net.wrap(net.client) + ["curl", "-s", "-k", "--max-time", "10",
                                                             "https://%s:%d/proxy.pac" % (NODE_ADDR, n.web_port)],
                                      capture_output=True)
                self.assertEqual(proc.returncode, 7, proc)  # could not connect
                status, _, _ = curl("https://127.0.0.1:%d/proxy.pac" % n.web_port, "-k", wrap=net.wrap(net.node))
                self.assertEqual(status, 200)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
