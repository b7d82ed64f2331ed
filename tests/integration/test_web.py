"""The web interface and the local proxy of real orvi-node processes, driven
by real clients: curl for the HTTP routes (plain and TLS), a WebSocket client
for /ws, and two nodes for browsing a site by name through /browse/ and the
proxy. Hostile input (malformed requests, oversized headers, idle clients,
floods) must leave the server serving everyone else."""
import concurrent.futures
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from nodelib import Node, NodeError, TIMEOUT, free_port
from wslib import HandshakeRefused, WsClient

PNG = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]) + bytes(range(256)) * 4
SITE_NOT_FOUND = (b"<h1>404 - Page not found</h1><p>No site files found. "
                  b"Create files in your site directory.</p>")


# The log level at which a node logs each site request it serves.
SERVED_LOG = "orvi_core::network=info"


def pac(port):
    return ("function FindProxyForURL(url, host) {\n"
            "    if (shExpMatch(host, \"*.orvi\") || dnsDomainIs(host, \".orvi\")) {\n"
            "        return \"PROXY localhost:%d\";\n"
            "    }\n"
            "    return \"DIRECT\";\n"
            "}" % port).encode()


def curl(url, *args, timeout=TIMEOUT, wrap=()):
    """Runs curl (through `wrap`, for example in a network namespace);
    returns (status, headers with lower-case names, body)."""
    with tempfile.TemporaryDirectory() as tmp:
        hfile, bfile = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        proc = subprocess.run([*wrap, "curl", "-s", "-S", "--max-time", str(timeout), "-D", hfile,
                               "-o", bfile, *args, url], capture_output=True)
        if proc.returncode != 0:
            raise AssertionError("curl %s failed: %s" % (url, proc.stderr.decode()))
        with open(hfile, "rb") as f:
            blocks = f.read().decode("latin-1").strip().split("\r\n\r\n")
        head = blocks[-1].split("\r\n")  # the last response (after a 200 for CONNECT)
        status = int(head[0].split()[1])
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        body = b""
        if os.path.exists(bfile):
            with open(bfile, "rb") as f:
                body = f.read()
        return status, headers, body


def raw_exchange(port, data, timeout=TIMEOUT, shut=False):
    """Sends raw bytes and reads until the server closes; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


class HttpConnection:
    """One kept connection to a server: sends raw bytes and reads answers
    one at a time by their Content-Length, keeping what follows."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before a whole answer; got %r" % self.buf[:300])
        self.buf += chunk

    def answer(self):
        """(status line, headers with lower-case names, body, whole answer)."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers["content-length"])
        while len(rest) < length:
            self._fill()
            rest = self.buf.partition(b"\r\n\r\n")[2]
        whole = head + b"\r\n\r\n" + rest[:length]
        self.buf = rest[length:]
        return lines[0], headers, rest[:length], whole

    def rest_until_closed(self):
        """Whatever comes until the server closes (a reset counts as closed)."""
        out, self.buf = self.buf, b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def wait_listening(port, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listens on port %d" % port)


class WebNode(Node):
    """A node with known web and proxy ports, waited for until both listen."""

    def __init__(self, env=None, wait_web=True, **kw):
        self.web_port = free_port()
        self.proxy_port = free_port()
        full = {"ORVI_WEB_PORT": str(self.web_port), "ORVI_PROXY_PORT": str(self.proxy_port)}
        full.update(env or {})
        super().__init__(env=full, **kw)
        self.site = os.path.join(self.data_dir, "site")
        if wait_web:
            self.wait_for("  ORVI Proxy:    localhost:%d\n" % self.proxy_port)
            wait_listening(self.web_port)
            wait_listening(self.proxy_port)

    def close(self):
        # Sanitizer builds report memory errors on standard error.
        err = self.stderr()
        super().close()
        if "AddressSanitizer" in err or "runtime error:" in err:
            raise AssertionError("sanitizer report from node %s:\n%s" % (self.peer_id, err))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.web_port, path)

    def get(self, path, *args):
        return curl(self.url(path), *args)

    def ws(self, **kw):
        return WsClient(self.web_port, **kw)

    def write_site(self, rel, data):
        path = os.path.join(self.site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


class RoutesTest(unittest.TestCase):
    """One node in plain mode; every route, status and header."""

    @classmethod
    def setUpClass(cls):
        cls.node = WebNode()

    @classmethod
    def tearDownClass(cls):
        cls.node.close()

    def test_start_up_lines(self):
        p = self.node.web_port
        self.node.wait_for("  Chat UI:       http://localhost:%d\n"
                           "  Your site:     http://localhost:%d/site/\n"
                           "  Browse ORVI:   http://localhost:%d/browse/name.orvi\n\n" % (p, p, p))
        self.assertEqual(self.node.stderr(), "")

    def test_proxy_pac_for_any_method_and_tail(self):
        for args in ((), ("-X", "POST"),):
            for path in ("/proxy.pac", "/proxy.pac/x"):
                status, headers, body = self.node.get(path, *args)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/x-ns-proxy-autoconfig")
                self.assertEqual(body, pac(self.node.proxy_port))

    def test_index_follows_the_site_directory_without_restart(self):
        n = self.node
        index = os.path.join(n.site, "index.html")
        if os.path.exists(index):
            os.remove(index)
        status, headers, chat_page = n.get("/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn(b"<html", chat_page)
        n.write_site("index.html", "<p>my own page</p>")
        self.assertEqual(n.get("/")[2], b"<p>my own page</p>")
        # Not UTF-8: the chat page again.
        n.write_site("index.html", b"\xff\xfe")
        self.assertEqual(n.get("/")[2], chat_page)
        n.write_site("index.html", "<p>my own page</p>")

    def test_site_file_changes_show_at_once(self):
        # Small files may be kept between requests; every change of their
        # content, even one of the same size, is served on the next request.
        n = self.node
        n.write_site("kept.html", "version 1")
        past = time.time() - 10  # old enough to be kept
        os.utime(os.path.join(n.site, "kept.html"), (past, past))
        time.sleep(2.1)  # the change time too
        for _ in range(3):
            self.assertEqual(n.get("/site/kept.html")[2], b"version 1")
        n.write_site("kept.html", "version 2")
        self.assertEqual(n.get("/site/kept.html")[2], b"version 2")
        # Replaced by another file with the same times and size.
        other = os.path.join(n.site, "other.html")
        with open(other, "w") as f:
            f.write("version 3")
        os.utime(other, (past, past))
        os.replace(other, os.path.join(n.site, "kept.html"))
        self.assertEqual(n.get("/site/kept.html")[2], b"version 3")
        os.remove(os.path.join(n.site, "kept.html"))
        self.assertEqual(n.get("/site/kept.html")[0], 404)

    def test_site_route(self):
        n = self.node
        n.write_site("index.html", "<p>my own page</p>")
        n.write_site("logo.png", PNG)
        n.write_site("blog/index.html", "blog")
        cases = [
            ("/site/", 200, "text/html", b"<p>my own page</p>"),
            ("/site", 200, "text/html", b"<p>my own page</p>"),
            ("/site/logo.png", 200, "image/png", PNG),
            ("/site/a..b.html", 403, "text/html; charset=utf-8", b"<h1>403 Forbidden</h1>"),
            ("/site/missing.html", 404, "text/html; charset=utf-8", SITE_NOT_FOUND),
            ("/site/blog/", 404, "text/html; charset=utf-8", SITE_NOT_FOUND),
            # An absolute remainder stays inside the site directory.
            ("/site//etc/passwd", 404, "text/html; charset=utf-8", SITE_NOT_FOUND),
            ("/site/%2e%2e/%2e%2e/etc/passwd", 404, "text/html; charset=utf-8", SITE_NOT_FOUND),
        ]
        for path, status, ctype, body in cases:
            with self.subTest(path=path):
                got = n.get(path, "--path-as-is")
                self.assertEqual(got[0], status)
                self.assertTrue(got[1]["content-type"].startswith(ctype), got[1])
                self.assertEqual(got[2], body)

    def test_chat_routes_and_static_files(self):
        n = self.node
        n.write_site("chat", "a file named chat")
        n.write_site("sub/index.html", "sub index")
        n.write_site("style.css", "body{}")
        status, headers, body = n.get("/chat")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        # Framed by their own origin only: another site cannot lay them under its page.
        self.assertEqual((headers["x-frame-options"], headers["content-security-policy"]),
                         ("SAMEORIGIN", "frame-ancestors 'self'"))
        self.assertNotEqual(body, b"a file named chat")
        self.assertEqual(n.get("/static/chat")[2], b"a file named chat")
        self.assertEqual(n.get("/sub/")[2], b"sub index")
        self.assertEqual(n.get("/static/sub")[2], b"sub index")
        status, headers, body = n.get("/style%2Ecss")
        self.assertEqual((status, headers["content-type"], body), (200, "text/css", b"body{}"))
        for path in ("/nothing.html", "/%2e%2e/%2e%2e/etc/passwd", "/..%2fetc/passwd",
                     "/a%5cb", "/%zz", "/static/..%2f..%2fetc%2fpasswd"):
            with self.subTest(path=path):
                self.assertEqual(n.get(path, "--path-as-is")[0], 404)
        self.assertEqual(n.get("/style.css", "-X", "POST")[0], 405)

    def test_conditional_requests_and_ranges(self):
        n = self.node
        n.write_site("logo.png", PNG)
        status, headers, body = n.get("/logo.png")
        self.assertEqual((status, body), (200, PNG))
        self.assertEqual(headers["content-type"], "image/png")
        etag, modified = headers["etag"], headers["last-modified"]
        self.assertEqual(n.get("/logo.png", "-H", "If-None-Match: " + etag)[0], 304)
        self.assertEqual(n.get("/logo.png", "-H", "If-Modified-Since: " + modified)[0], 304)
        self.assertEqual(n.get("/logo.png", "-H", "If-None-Match: \"other\"")[0], 200)
        self.assertEqual(n.get("/logo.png", "-H",
                               "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT")[0], 412)
        status, headers, body = n.get("/logo.png", "-H", "Range: bytes=8-15")
        self.assertEqual((status, body), (206, PNG[8:16]))
        self.assertEqual(headers["content-range"], "bytes 8-15/%d" % len(PNG))
        self.assertEqual(n.get("/logo.png", "-H", "Range: bytes=-4")[2], PNG[-4:])
        self.assertEqual(n.get("/logo.png", "-H", "Range: bytes=99999-")[0], 416)
        # If-Range with a stale validator: the whole file.
        got = n.get("/logo.png", "-H", "Range: bytes=0-1", "-H", "If-Range: \"stale\"")
        self.assertEqual((got[0], got[2]), (200, PNG))
        reply = raw_exchange(n.web_port, b"HEAD /logo.png HTTP/1.1\r\nHost: localhost\r\n"
                                         b"Connection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertIn(b"Content-Length: %d\r\n" % len(PNG), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n"), reply)  # no body

    def test_foreign_host_is_refused_on_loopback(self):
        n = self.node
        status, _, _ = n.get("/proxy.pac", "-H", "Host: attacker.example")
        self.assertEqual(status, 403)
        for host in ("localhost:%d" % n.web_port, "127.0.0.1", "[::1]:1"):
            self.assertEqual(n.get("/proxy.pac", "-H", "Host: " + host)[0], 200)

    def test_hostile_requests_leave_the_server_serving(self):
        n = self.node
        reply = raw_exchange(n.web_port, b"THIS IS NOT HTTP\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply)
        reply = raw_exchange(n.web_port, b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                             b"a" * 100000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 431"), reply[:80])
        reply = raw_exchange(n.web_port, b"POST /proxy.pac HTTP/1.1\r\nHost: localhost\r\n"
                             b"Content-Length: 10000000\r\n\r\n" + b"x" * 70000)
        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:80])
        # A client that sends nothing is dropped; others are served meanwhile.
        idle = socket.create_connection(("127.0.0.1", n.web_port))
        idle.settimeout(TIMEOUT)
        self.assertEqual(n.get("/proxy.pac")[0], 200)
        start = time.monotonic()
        self.assertEqual(idle.recv(100), b"")
        self.assertLess(time.monotonic() - start, TIMEOUT)
        idle.close()
        self.assertEqual(n.get("/proxy.pac")[0], 200)


class BindAndTlsTest(unittest.TestCase):
    def test_bind_error_is_reported_and_the_node_runs_on(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        try:
            with WebNode(env={"ORVI_WEB_PORT": str(port)}, wait_web=False) as n:
                n.wait_for("  ORVI Proxy:    localhost:%d\n" % n.proxy_port)
                deadline = time.monotonic() + TIMEOUT
                while "error binding" not in n.stderr() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertRegex(n.stderr(), r"^error binding to 127\.0\.0\.1:%d: .+\n$" % port)
                n.command("/peers", "  No peers connected.\n")
        finally:
            blocker.close()

    def _cert(self, tmp, kind):
        key, cert = os.path.join(tmp, kind + ".key"), os.path.join(tmp, kind + ".crt")
        if kind == "rsa":
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "2048"], check=True,
                           capture_output=True)
        elif kind == "ec":
            subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                            "-out", key], check=True, capture_output=True)
        else:  # PKCS#8
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", key], check=True,
                           capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=localhost"], check=True, capture_output=True)
        with open(key) as f:
            head = f.readline()
        return cert, key, head

    def test_tls_with_rsa_ec_and_pkcs8_keys(self):
        tmp = tempfile.mkdtemp()
        try:
            heads = set()
            for kind in ("rsa", "ec", "pkcs8"):
                cert, key, head = self._cert(tmp, kind)
                heads.add(head.strip())
                with self.subTest(kind=kind), WebNode(env={"ORVI_TLS_CERT": cert,
                                                           "ORVI_TLS_KEY": key}) as n:
                    p = n.web_port
                    n.wait_for("  HTTPS:         https://127.0.0.1:%d\n"
                               "  Your site:     https://localhost:%d/site/\n"
                               "  Browse ORVI:   https://localhost:%d/browse/name.orvi\n\n" % (p, p, p))
                    url = "https://localhost:%d/proxy.pac" % p
                    status, headers, body = curl(url, "--cacert", cert)
                    self.assertEqual((status, body), (200, pac(n.proxy_port)))
                    n.write_site("index.html", "tls page")
                    self.assertEqual(curl("https://localhost:%d/site/" % p, "--cacert", cert)[2],
                                     b"tls page")
                    # TLS alone stays on loopback, where other host names are refused.
                    self.assertEqual(curl(url, "-k", "-H", "Host: other.example")[0], 403)
                    ws = WsClient(p, cafile=cert)
                    self.assertEqual(ws.recv_json()["type"], "identity")
                    ws.close()
            self.assertEqual(heads, {"-----BEGIN RSA PRIVATE KEY-----",
                                     "-----BEGIN EC PRIVATE KEY-----",
                                     "-----BEGIN PRIVATE KEY-----"})
            # Certificate without key: plain mode.
            cert, _, _ = self._cert(tmp, "ec")
            with WebNode(env={"ORVI_TLS_CERT": cert}) as n:
                n.wait_for("  Chat UI:       http://localhost:%d\n" % n.web_port)
                self.assertEqual(n.get("/proxy.pac")[0], 200)
            # A key that cannot be loaded: the bind error, the node runs on.
            bad = os.path.join(tmp, "bad.key")
            with open(bad, "w") as f:
                f.write("not a key\n")
            with WebNode(env={"ORVI_TLS_CERT": cert, "ORVI_TLS_KEY": bad}, wait_web=False) as n:
                deadline = time.monotonic() + TIMEOUT
                while "error binding" not in n.stderr() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertRegex(n.stderr(), r"^error binding to 127\.0\.0\.1:%d: .+\n$" % n.web_port)
            # With ORVI_PUBLIC: every interface, the token's link over https,
            # and a cookie sent over TLS only.
            cert, key, _ = self._cert(tmp, "ec")
            with WebNode(env={"ORVI_TLS_CERT": cert, "ORVI_TLS_KEY": key, "ORVI_PUBLIC": "1",
                              "ORVI_PUBLIC_HOSTS": "my-machine.lan"}) as n:
                p = n.web_port
                n.wait_for("  HTTPS:         https://0.0.0.0:%d\n" % p)
                token = n.wait_for(re.compile(r"  Access link:   https://my-machine\.lan:%d/\?token=([0-9a-f]{64})\n"
                                              % p)).group(1)
                resolve = ("--resolve", "my-machine.lan:%d:127.0.0.1" % p, "--cacert", cert, "-k")
                url = "https://my-machine.lan:%d/chat" % p
                self.assertEqual(curl(url, *resolve)[0], 401)
                status, headers, _ = curl(url + "?token=" + token, *resolve)
                self.assertEqual((status, headers["location"]), (303, "/chat"))
                self.assertTrue(headers["set-cookie"].endswith("; HttpOnly; SameSite=Strict; Secure"), headers)
                self.assertEqual(curl(url, *resolve, "-H", "Cookie: orvi_access_%d=%s" % (p, token))[0], 200)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_public_plain_server_listens_on_all_interfaces(self):
        with WebNode(env={"ORVI_PUBLIC": "", "ORVI_PUBLIC_HOSTS": "my-machine.lan"}) as n:
            out = subprocess.run(["ss", "-Hltn", "sport = :%d" % n.web_port], capture_output=True,
                                 text=True).stdout
            self.assertIn("0.0.0.0:%d" % n.web_port, out)
            token = n.wait_for(re.compile(r"  Access link:   http://my-machine\.lan:%d/\?token=([0-9a-f]{64})\n"
                                          % n.web_port)).group(1)
            cookie = ("-H", "Cookie: orvi_access_%d=%s" % (n.web_port, token))
            # Under a public name the token is asked for, from this machine too.
            self.assertEqual(n.get("/proxy.pac", "-H", "Host: my-machine.lan")[0], 401)
            self.assertEqual(n.get("/proxy.pac", "-H", "Host: my-machine.lan", *cookie)[0], 200)
            # A name the interface is not known by is refused, token or not.
            self.assertEqual(n.get("/proxy.pac", "-H", "Host: other.lan", *cookie)[0], 403)
            # From loopback under a loopback name: as without ORVI_PUBLIC.
            self.assertEqual(n.get("/proxy.pac")[0], 200)

    def test_tls_alone_listens_on_loopback_only(self):
        tmp = tempfile.mkdtemp()
        try:
            cert, key, _ = self._cert(tmp, "ec")
            with WebNode(env={"ORVI_TLS_CERT": cert, "ORVI_TLS_KEY": key}) as n:
                out = subprocess.run(["ss", "-Hltn", "sport = :%d" % n.web_port], capture_output=True,
                                     text=True).stdout
                self.assertIn("127.0.0.1:%d" % n.web_port, out)
                self.assertNotIn("0.0.0.0:%d" % n.web_port, out)
                self.assertNotIn("Access link", n.output())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def is_event(kind):
    return lambda ev: ev.get("type") == kind


class ConnectedPair:
    """Test-case mixin: nodes A and B, connected to each other, for the class."""

    @classmethod
    def setUpClass(cls):
        cls.a = WebNode()
        cls.b = WebNode(bootstrap=cls.a.addr)
        cls.a.wait_for("  [+] Peer connected: " + cls.b.label)
        cls.b.wait_for("  [+] Peer connected: " + cls.a.label)

    @classmethod
    def tearDownClass(cls):
        cls.b.close()
        cls.a.close()


class WebSocketTest(ConnectedPair, unittest.TestCase):
    """Two connected nodes; browsers on B."""

    def test_greeting_identity_then_peers(self):
        ws = self.a.ws()  # A never registers a name here
        try:
            first = ws.recv_text()
            self.assertEqual(first, '{"name":null,"peer_id":"%s","type":"identity"}' % self.a.peer_id)
            greetings = []
            while True:
                try:
                    greetings.append(ws.recv_json(timeout=2))
                except TimeoutError:
                    break
            self.assertIn({"type": "peer_discovered", "peer_id": self.b.peer_id,
                           "display": self.b.peer_id[:12]}, greetings)
            self.assertTrue(all(g["type"] == "peer_discovered" for g in greetings))
        finally:
            ws.close()

    def _open(self):
        ws = self.b.ws()
        ws.recv_until(is_event("identity"))
        return ws

    def test_dm_reaches_the_peer_and_every_connection(self):
        clients = [self._open() for _ in range(3)]
        try:
            clients[1].abort()  # a closed client in the list
            time.sleep(0.2)
            mark = self.a.mark()
            clients[0].send_json({"action": "dm", "peer_id": self.a.peer_id, "text": "hello web"})
            expected = {"type": "dm_sent", "to": self.a.peer_id, "text": "hello web", "state": "delivered"}
            # The sending browser learns the message's id at once; every
            # browser is told "dm_sent" once the peer has acknowledged it.
            accepted = clients[0].recv_until(is_event("dm_accepted"))[1]
            for ws in (clients[0], clients[2]):
                sent = ws.recv_until(is_event("dm_sent"))[1]
                self.assertEqual({k: sent[k] for k in expected}, expected)
                self.assertEqual(sent["id"], accepted["id"])
            self.a.wait_for("hello web", since=mark)
            # Invalid peer ID, missing fields, unknown actions, bad JSON and
            # binary frames do nothing and keep the connection open.
            for bad in ('{"action":"dm","peer_id":"nope","text":"x"}', '{"action":"dm","text":"x"}',
                        '{"action":"fly"}', '{"action":5}', '[1,2]', 'not json', '{"a":', '"x"',
                        '[' * 10000 + ']' * 10000):
                clients[0].send_text(bad)
            clients[0].send_binary(b"\x00\x01binary")
            self.assertTrue(clients[0].expect_silence(1.0))
            clients[0].send_json({"action": "dm", "peer_id": self.a.peer_id, "text": "still here"})
            self.assertEqual(clients[0].recv_until(is_event("dm_sent"))[1]["text"], "still here")
        finally:
            for ws in clients:
                ws.close()

    def test_chat_register_resolve_and_join(self):
        ws = self._open()
        try:
            mark = self.a.mark()
            ws.send_json({"action": "chat", "text": "room hello", "room": 7})
            self.a.wait_for("  [#global] %s: room hello" % self.b.label, since=mark)
            ws.send_json({"action": "room_message", "text": "in dev", "room": "dev"})
            self.a.wait_for("  [#dev] %s: in dev" % self.b.label, since=mark)
            # Our own message is not shown back to the sender's console.
            self.assertEqual(self.b.count("room hello"), 0)
            ws.send_json({"action": "register", "name": "alice.orvi"})  # invalid: the dot
            ws.send_json({"action": "register", "name": "WebName"})
            self.assertEqual(ws.recv_until(is_event("name_registered"))[1],
                             {"type": "name_registered", "name": "webname"})
            ws.send_json({"action": "join_room", "room": "dev"})
            ws.send_json({"action": "resolve", "name": "WebName.ORVI"})
            ws.send_json({"action": "msg", "name": "webname", "text": "x"})
            # A later connection greets with the new name.
            ws2 = self.b.ws()
            self.assertEqual(ws2.recv_json()["name"], "webname")
            ws2.close()
        finally:
            ws.close()

    def test_main_loop_notices_reach_the_browser(self):
        # A node of its own: a client another test left without reading can
        # hold the shared node's broadcasts (and so its main loop) for a while.
        with WebNode() as a:
            ws = a.ws()
            try:
                ws.recv_until(is_event("identity"))
                with WebNode(bootstrap=a.addr) as c:
                    ev = ws.recv_until(lambda e: e.get("type") == "peer_discovered"
                                       and e.get("peer_id") == c.peer_id)[1]
                    self.assertEqual(ev["display"], c.peer_id[:12])
                    c.send("/dm %s from the console" % a.peer_id)
                    ev = ws.recv_until(is_event("dm_received"))[1]
                    self.assertEqual((ev["from"], ev["text"]), (c.peer_id, "from the console"))
                    self.assertEqual(c.quit(), 0)
                # The notice goes out when the main loop reports the disconnection.
                a.wait_for("  [-] Peer disconnected: " + c.label)
                ev = ws.recv_until(lambda e: e.get("type") == "peer_disconnected"
                                   and e.get("peer_id") == c.peer_id, timeout=TIMEOUT)[1]
                self.assertEqual(ev, {"type": "peer_disconnected", "peer_id": c.peer_id})
            finally:
                ws.close()

    def test_cross_origin_upgrade_is_refused(self):
        p = self.b.web_port
        for origin in ("http://evil.example", "null", "http://localhost:%d.evil" % p):
            with self.subTest(origin=origin):
                with self.assertRaises(HandshakeRefused) as e:
                    self.b.ws(headers={"Origin": origin})
                self.assertIn(" 403 ", e.exception.status_line + " ")
        ws = self.b.ws(headers={"Origin": "http://localhost:%d" % p})
        self.assertEqual(ws.recv_json()["type"], "identity")
        ws.close()
        # /ws without the upgrade headers falls through to the file routes.
        self.assertEqual(self.b.get("/ws")[0], 404)

    def test_floods_and_oversized_messages(self):
        flood = self._open()
        other = self._open()
        try:
            for i in range(2000):
                flood.send_text("junk %d" % i)
            for i in range(50):
                flood.send_json({"action": "dm", "peer_id": self.a.peer_id, "text": "f%d" % i})
            # The other client gets every dm_sent, in order, and stays served.
            for i in range(50):
                self.assertEqual(other.recv_until(is_event("dm_sent"))[1]["text"], "f%d" % i)
            big = self._open()
            big.send_text("x" * 200000)
            with self.assertRaises((ConnectionError, OSError)):
                while True:
                    big.recv_frame(timeout=TIMEOUT)
            big.abort()
            self.assertEqual(self.b.get("/proxy.pac")[0], 200)
        finally:
            flood.close()
            other.close()


class NamesAcrossClientsTest(unittest.TestCase):
    """Names cross the node's clients: what one registers, the console and
    every browser know, and a browser's message by name reaches its owner."""

    def test_names_registered_in_the_browser_and_on_the_console(self):
        with WebNode() as n:
            clients = [n.ws(), n.ws()]
            try:
                for ws in clients:
                    self.assertIsNone(ws.recv_until(is_event("identity"))[1]["name"])
                clients[0].send_json({"action": "register", "name": "FromWeb"})
                for ws in clients:
                    self.assertEqual(ws.recv_until(is_event("name_registered"))[1],
                                     {"type": "name_registered", "name": "fromweb"})
                n.command("/names", re.compile(r"  Your ORVI names:\n    fromweb\.orvi\n(?!    )"))
                n.command("/register FromConsole", "  ║  fromconsole.orvi is now yours.")
                for ws in clients:
                    self.assertEqual(ws.recv_until(is_event("name_registered"))[1],
                                     {"type": "name_registered", "name": "fromconsole"})
                later = n.ws()
                self.assertEqual(later.recv_json(), {"type": "identity", "peer_id": n.peer_id,
                                                     "name": "fromconsole"})
                later.close()
                n.command("/names", re.compile(r"  Your ORVI names:\n    fromweb\.orvi\n"
                                               r"    fromconsole\.orvi\n(?!    )"))
            finally:
                for ws in clients:
                    ws.close()

    def test_msg_by_name_from_the_browser(self):
        with WebNode() as a, WebNode(bootstrap=a.addr) as b:
            a.wait_for("  [+] Peer connected: " + b.label)
            # A name of this run alone: nodes of other tests may be found by mDNS.
            bob = "bob-" + uuid.uuid4().hex[:8]
            b.command("/register " + bob, "  ║  %s.orvi is now yours." % bob)
            clients = [a.ws(), a.ws()]
            try:
                for ws in clients:
                    ws.recv_until(is_event("identity"))
                # The first resolves through a lookup, the second from the cache.
                for name, text in ((bob, "hi"), (bob.upper() + ".orvi", "hi again")):
                    with self.subTest(name=name):
                        mark = b.mark()
                        clients[0].send_json({"action": "msg", "name": name, "text": text})
                        b.wait_for("  ┌── Message from %s ──\n  │ %s\n" % (a.label, text), since=mark)
                        for ws in clients:
                            sent = ws.recv_until(is_event("dm_sent"))[1]
                            self.assertEqual((sent["to"], sent["text"], sent["state"]),
                                             (b.peer_id, text, "delivered"))
            finally:
                for ws in clients:
                    ws.close()


class OwnSiteByNameTest(unittest.TestCase):
    """A node opening its own names serves them from its own site, without
    asking the network, through the browse route and the proxy alike."""

    def test_own_names_through_browse_and_proxy(self):
        with WebNode(name="selfhost") as n:
            n.write_site("blog/post.html", "<p>own post</p>")
            n.command("/register second-own", "  ║  second-own.orvi is now yours.")
            with open(os.path.join(n.site, "index.html"), "rb") as f:
                index = f.read()
            self.assertIn(b"selfhost", index)  # the page made at start
            proxy = ("-x", "http://127.0.0.1:%d" % n.proxy_port)
            for name in ("selfhost", "second-own"):
                cases = [
                    ("/", 200, index),
                    ("/blog/post.html", 200, b"<p>own post</p>"),
                    ("/missing.html", 404, None),
                ]
                for path, status, body in cases:
                    for route, fetch in (
                            ("browse", lambda: n.get("/browse/%s.orvi%s" % (name, path))),
                            ("proxy", lambda: curl("http://%s.orvi%s" % (name, path), *proxy))):
                        with self.subTest(name=name, path=path, route=route):
                            start = time.monotonic()
                            got = fetch()
                            # Well under the 10 s an answer from the network may take.
                            self.assertLess(time.monotonic() - start, 5)
                            self.assertEqual(got[0], status, got[2][:300])
                            if body is not None:
                                self.assertEqual(got[2], body)


class BrowseAndProxyTest(unittest.TestCase):
    """Node A hosts the site of alice; node B browses it."""

    @classmethod
    def setUpClass(cls):
        # A logs every content request it gets.
        cls.a = WebNode(name="alice", env={"ORVI_LOG": SERVED_LOG})
        cls.a.write_site("logo.png", PNG)
        cls.a.write_site("blog/post.html", "<p>post</p>")
        cls.b = WebNode(bootstrap=cls.a.addr)
        cls.a.wait_for("  [+] Peer connected: " + cls.b.label)
        cls.b.wait_for("  [+] Peer connected: " + cls.a.label)
        with open(os.path.join(cls.a.site, "index.html"), "rb") as f:
            cls.index = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.b.close()
        cls.a.close()

    def proxy_get(self, url, *args):
        return curl(url, "-x", "http://127.0.0.1:%d" % self.b.proxy_port, *args)

    def test_browse_route(self):
        status, headers, body = self.b.get("/browse/alice.orvi/")
        self.assertEqual((status, body), (200, self.index))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn("sandbox", headers["content-security-policy"])
        self.assertEqual(self.b.get("/browse/alice")[2], self.index)
        self.assertEqual(self.b.get("/browse/alice.orvi/blog/post.html")[2], b"<p>post</p>")
        status, _, body = self.b.get("/browse/alice.orvi/missing.html")
        self.assertEqual(status, 404)
        # An image is shown as text with invalid UTF-8 replaced.
        status, _, body = self.b.get("/browse/alice.orvi/logo.png")
        self.assertEqual(status, 200)
        self.assertEqual(body, PNG.decode("utf-8", "replace").encode())

    def test_other_sites_requests_fetch_nothing(self):
        """Requests as a browser sends them for another site's page (fetch
        metadata, Origin) are refused before the node looks the name up or
        asks the peer; the user's own requests are served."""
        path = "/browse/alice.orvi/blog/post.html"
        own = "http://127.0.0.1:%d" % self.b.web_port

        def meta(site, mode, dest):
            return ("-H", "Sec-Fetch-Site: " + site, "-H", "Sec-Fetch-Mode: " + mode, "-H", "Sec-Fetch-Dest: " + dest)

        refused = [
            ("image", meta("cross-site", "no-cors", "image")),
            ("script from another port", meta("same-site", "no-cors", "script")),
            ("frame", meta("cross-site", "navigate", "iframe")),
            ("fetch()", meta("cross-site", "cors", "empty") + ("-H", "Origin: http://evil.example")),
            ("posted form", ("-X", "POST") + meta("cross-site", "navigate", "document")),
            ("old browser's form", ("-X", "POST", "-H", "Origin: http://evil.example")),
        ]
        allowed = [
            ("curl", ()),
            ("typed", meta("none", "navigate", "document")),
            ("the chat page's fetch()", meta("same-origin", "cors", "empty") + ("-H", "Origin: " + own)),
            ("a link on another site", meta("cross-site", "navigate", "document")),
        ]
        served = "Content request from %s" % self.b.peer_id
        mark = self.a.mark()
        for what, args in refused:
            with self.subTest(refused=what):
                status, headers, body = self.b.get(path, *args)
                self.assertEqual(status, 403)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertTrue(body.startswith(b"Forbidden: "), body)
        for what, args in allowed:
            with self.subTest(allowed=what):
                self.assertEqual(self.b.get(path, *args)[:3:2], (200, b"<p>post</p>"))
        # The peer was asked once for each allowed request, never for a refused one.
        deadline = time.monotonic() + TIMEOUT
        while self.a.count(served, since=mark) < len(allowed) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.a.count(served, since=mark), len(allowed))

    def test_proxy_fetches_by_name(self):
        status, headers, body = self.proxy_get("http://alice.orvi/")
        self.assertEqual((status, body), (200, self.index))
        status, headers, body = self.proxy_get("http://alice.orvi/logo.png")
        self.assertEqual((status, headers["content-type"], body), (200, "image/png", PNG))
        self.assertEqual(headers["content-length"], str(len(PNG)))
        self.assertEqual(self.proxy_get("http://alice.orvi:8080/blog/post.html")[2], b"<p>post</p>")
        # Origin form with a Host header.
        reply = raw_exchange(self.b.proxy_port, b"GET /blog/post.html HTTP/1.1\r\nHost: alice.orvi:8080\r\n"
                                                b"Connection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n<p>post</p>"))
        self.assertEqual(self.proxy_get("http://alice.orvi/missing.html")[0], 404)

    def test_proxy_keeps_connections_for_names(self):
        """A connection carries further .orvi requests while its client keeps
        it: whole, pipelined, or arriving in pieces; it ends with a request
        that closes, with a relay or tunnel, with one it cannot read, or when
        its next head is over the size limit."""
        get = b"GET http://alice.orvi/blog/post.html HTTP/1.1\r\nHost: alice.orvi\r\n"
        post = b"<p>post</p>"
        # Every answer but its Connection header is the one a closing client gets.
        closing = raw_exchange(self.b.proxy_port, get + b"Connection: close\r\n\r\n")
        self.assertIn(b"\r\nConnection: close\r\n\r\n", closing)
        with HttpConnection(self.b.proxy_port) as c:
            c.send(get + b"\r\n")
            status, headers, body, whole = c.answer()
            self.assertEqual((status, headers["connection"], body), ("HTTP/1.1 200 OK", "keep-alive", post))
            self.assertEqual(whole.replace(b"Connection: keep-alive", b"Connection: close"), closing)
            # Origin form, then a request in pieces, then two in one send.
            c.send(b"GET /logo.png HTTP/1.1\r\nHost: alice.orvi:8080\r\n\r\nGET http://alice.orvi/ HT")
            status, headers, body, _ = c.answer()
            self.assertEqual((status, headers["content-type"], body), ("HTTP/1.1 200 OK", "image/png", PNG))
            c.send(b"TP/1.1\r\n")
            c.send(b"\r\n")
            self.assertEqual(c.answer()[2], self.index)
            c.send(get + b"\r\n" + b"GET http://alice.orvi/missing.html HTTP/1.1\r\n\r\n")
            self.assertEqual(c.answer()[2], post)
            status, headers, _, _ = c.answer()
            self.assertEqual((status, headers["connection"]), ("HTTP/1.1 404 Not Found", "keep-alive"))
            # HTTP/1.0 asking to keep it, then "Connection: close": its answer is the last.
            c.send(b"GET http://alice.orvi/blog/post.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            self.assertEqual(c.answer()[1]["connection"], "keep-alive")
            c.send(get + b"Connection: close\r\n\r\n" + get + b"\r\n")
            self.assertEqual(c.answer()[3], closing)
            self.assertEqual(c.rest_until_closed(), b"")
        # Whatever follows a kept request and is not a kept .orvi request is
        # the connection's last: answered as on a connection of its own.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        closed_port = server.getsockname()[1]
        server.close()
        last = [
            (get + b"Connection: close\r\n\r\n", closing),
            (b"GET http://alice.orvi/blog/post.html HTTP/1.0\r\n\r\n", closing),
            (b"HEAD http://alice.orvi/blog/post.html HTTP/1.1\r\n\r\n", closing),
            (b"CONNECT alice.orvi:443 HTTP/1.1\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented\r\n\r\nORVI proxy does not support HTTPS for .orvi domains. "
             b"Use http:// instead.\r\n"),
            (b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % closed_port, b"HTTP/1.1 502 Bad Gateway\r\n\r\n"),
            (b"GET /\r\n\r\n", b""),  # two words: no answer
            (b"GET /x HTTP/1.1\r\nX-Long: " + b"a" * 9000, b""),  # a head over 8 KiB
        ]
        for request, reply in last:
            with self.subTest(request=request[:60]), HttpConnection(self.b.proxy_port) as c:
                c.send(get + b"\r\n")
                self.assertEqual(c.answer()[2], post)
                try:
                    c.send(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the long head: closed while it was sent
                self.assertEqual(c.rest_until_closed(), reply)
        # The node serves on.
        self.assertEqual(self.proxy_get("http://alice.orvi/")[2], self.index)

    def test_concurrent_fetches_of_one_page_each_get_it(self):
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            futures = [pool.submit(self.b.get, "/browse/alice.orvi/") for _ in range(3)]
            futures += [pool.submit(self.proxy_get, "http://alice.orvi/") for _ in range(3)]
            for f in futures:
                status, _, body = f.result()
                self.assertEqual((status, body), (200, self.index))

    def test_connect_and_unresolved_names(self):
        for target in (b"alice.orvi:443", b"x.orvi.example.com:443"):
            reply = raw_exchange(self.b.proxy_port, b"CONNECT " + target + b" HTTP/1.1\r\n\r\n")
            self.assertEqual(reply, b"HTTP/1.1 501 Not Implemented\r\n\r\nORVI proxy does not support "
                                    b"HTTPS for .orvi domains. Use http:// instead.\r\n")
        # Two words, or nothing at all: no answer.
        self.assertEqual(raw_exchange(self.b.proxy_port, b"GET /\r\n\r\n"), b"")
        self.assertEqual(raw_exchange(self.b.proxy_port, b"", shut=True), b"")
        # CONNECT to a local server: tunnelled both ways.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen()
        port = server.getsockname()[1]
        with socket.create_connection(("127.0.0.1", self.b.proxy_port), timeout=TIMEOUT) as c:
            c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port)
            peer, _ = server.accept()
            self.assertEqual(c.recv(100), b"HTTP/1.1 200 Connection Established\r\n\r\n")
            c.sendall(b"ping")
            self.assertEqual(peer.recv(100), b"ping")
            peer.sendall(b"pong")
            self.assertEqual(c.recv(100), b"pong")
            peer.close()
            self.assertEqual(c.recv(100), b"")
        server.close()
        reply = raw_exchange(self.b.proxy_port, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port)
        self.assertEqual(reply, b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
        # Unknown names: the not-resolved pages once the lookup has ended.
        status, headers, body = self.b.get("/browse/nobody-here.orvi/")
        self.assertEqual(status, 404)
        self.assertIn(b"<h1>nobody-here.orvi</h1><p>Could not resolve this name.", body)
        status, _, body = self.b.get("/browse/Alice.ORVI/")
        self.assertEqual(status, 404)
        self.assertIn(b"<title>alice.orvi.orvi</title>", body)
        status, headers, body = self.proxy_get("http://nobody-here.orvi/")
        self.assertEqual((status, headers["content-type"]), (404, "text/html"))
        self.assertIn(b"<h1 style='color:#f85149'>nobody-here.orvi</h1>", body)


class StoppedPeerTest(unittest.TestCase):
    def test_a_stopped_site_host_times_out(self):
        with WebNode(name="gone") as a, WebNode(bootstrap=a.addr) as b:
            b.wait_for("  [+] Peer connected: " + a.label)
            self.assertEqual(b.get("/browse/gone.orvi/")[0], 200)  # resolves the name
            a.proc.kill()
            a.proc.wait()
            # A request that fails (the peer refuses connections now) is
            # answered at once rather than at the time limit.
            status, _, body = b.get("/browse/gone.orvi/")
            self.assertEqual(status, 504)
            self.assertIn(b"Request timed out. The peer may be slow or unreachable.", body)
            status, headers, body = curl("http://gone.orvi/", "-x", "http://127.0.0.1:%d" % b.proxy_port)
            self.assertEqual(status, 504)
            self.assertIn(b"<p style='color:#7d8590'>Request timed out.</p>", body)


class PlainRelayTest(unittest.TestCase):
    """Plain HTTP relayed to port 80, inside a network namespace of its own
    where a test server owns port 80."""

    def test_relay_to_port_80(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("nsenter") is None:
            self.skipTest("needs root, unshare and nsenter for a network namespace")
        tmp = tempfile.mkdtemp()
        try:
            with open(os.path.join(tmp, "hello.txt"), "w") as f:
                f.write("from port 80")
            node_bin = os.path.abspath(os.environ.get("ORVI_NODE_BIN", "build/orvi-node"))
            # The node joins its mDNS group on the namespace's loopback.
            script = ("ip link set lo up && ip link set lo multicast on && "
                      "ip route add 224.0.0.0/4 dev lo && "
                      "{ (cd %s && exec python3 -m http.server 80 --bind 127.0.0.1 >/dev/null 2>&1) & "
                      "exec %s; }" % (tmp, node_bin))
            # The node and its port 80 server run in a fresh network namespace.
            n = WebNode(wait_web=False, argv=["unshare", "-n", "sh", "-c", script])
            try:
                n.wait_for("  ORVI Proxy:    localhost:%d\n" % n.proxy_port)
                pid = str(n.proc.pid)
                deadline = time.monotonic() + TIMEOUT
                out = b""
                while time.monotonic() < deadline:
                    proc = subprocess.run(["nsenter", "-t", pid, "-n", "curl", "-s", "-i", "--max-time",
                                           "20", "-x", "http://127.0.0.1:%d" % n.proxy_port,
                                           "http://127.0.0.1/hello.txt"], capture_output=True)
                    out = proc.stdout
                    if b"from port 80" in out:
                        break
                    time.sleep(0.5)
                self.assertTrue(out.startswith(b"HTTP/1.0 200"), out)
                self.assertTrue(out.endswith(b"from port 80"), out)
                # No route to the host inside the namespace: the 502 page.
                proc = subprocess.run(["nsenter", "-t", pid, "-n", "curl", "-s", "-i", "--max-time", "20",
                                       "-x", "http://127.0.0.1:%d" % n.proxy_port, "http://10.255.255.1/"],
                                      capture_output=True)
                self.assertTrue(proc.stdout.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), proc.stdout)
                self.assertIn(b"<h1>502 Bad Gateway</h1><p>Could not connect to 10.255.255.1</p>",
                              proc.stdout)
            finally:
                n.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
