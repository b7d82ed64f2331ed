"""The connection caps and time limits of the web interface and the proxy of
a real orvi-node process: a connection past a cap gets "503 Service
Unavailable" and is closed, the connections already open keep being
served, a freed place is taken again, and clients that send nothing are
dropped after the first-read time limit. (Header, body and WebSocket
message sizes are in test_web.py.)"""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from nodelib import TIMEOUT
from test_web import WebNode, curl, raw_exchange
from wslib import HandshakeRefused, WsClient

WEB_CAP = 2048
PROXY_CAP = 512
FIRST_READ_LIMIT = 15  # seconds, both servers; also the TLS handshake

REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\n"
           b"Content-Type: text/plain; charset=utf-8\r\n"
           b"Content-Length: 39\r\n"
           b"Connection: close\r\n"
           b"\r\n"
           b"Too many connections. Try again later.\n")
PAC_REQUEST = b"GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\n\r\n"
PAC_CLOSE = b"GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
CONNECT_ORVI = b"CONNECT alice.orvi:443 HTTP/1.1\r\n\r\n"
CONNECT_ORVI_ANSWER = (b"HTTP/1.1 501 Not Implemented\r\n\r\nORVI proxy does not support HTTPS "
                       b"for .orvi domains. Use http:// instead.\r\n")


def hold(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        socks.append(s)
    return socks


def read_response(sock):
    """Reads one HTTP response with a Content-Length (or up to the close)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while length is not None and len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def served_again(fn, timeout=TIMEOUT):
    """Retries fn until it returns true: a freed place is noticed when the
    server has seen the close."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return True
        time.sleep(0.1)
    return False


class ConnectionCapsTest(unittest.TestCase):
    def test_caps_refuse_politely_and_idle_clients_are_dropped(self):
        with WebNode() as n:
            ws = n.ws()
            ws.recv_json()  # the identity greeting
            web = hold(n.web_port, WEB_CAP - 1)  # with the WebSocket: the cap
            proxy = hold(n.proxy_port, PROXY_CAP)
            held_since = time.monotonic()
            try:
                # Past the cap: the refusal, also for a request already sent.
                self.assertEqual(raw_exchange(n.web_port, PAC_CLOSE), REFUSAL)
                self.assertEqual(raw_exchange(n.web_port, b""), REFUSAL)
                with self.assertRaises(HandshakeRefused) as e:
                    n.ws()
                self.assertIn(" 503 ", e.exception.status_line)
                self.assertEqual(raw_exchange(n.proxy_port, CONNECT_ORVI), REFUSAL)
                self.assertEqual(raw_exchange(n.proxy_port, b""), REFUSAL)

                # The open connections are served meanwhile.
                web[0].sendall(PAC_REQUEST)
                self.assertTrue(read_response(web[0]).startswith(b"HTTP/1.1 200 OK\r\n"))
                ws.send_json({"action": "register", "name": "capped"})
                self.assertEqual(ws.recv_until(lambda e: e.get("type") == "name_registered")[1],
                                 {"type": "name_registered", "name": "capped"})
                proxy[0].sendall(CONNECT_ORVI)
                self.assertEqual(proxy[0].recv(65536), CONNECT_ORVI_ANSWER)  # then closed
                self.assertEqual(proxy[0].recv(10), b"")

                # A freed place is taken by the next client.
                web[1].close()
                self.assertTrue(served_again(
                    lambda: raw_exchange(n.web_port, PAC_CLOSE).startswith(b"HTTP/1.1 200 OK")))
                self.assertTrue(served_again(
                    lambda: raw_exchange(n.proxy_port, CONNECT_ORVI) == CONNECT_ORVI_ANSWER))

                # Clients that send nothing are dropped after the first-read
                # time limit, which frees the places.
                for s in web[2:] + proxy[1:]:
                    s.settimeout(TIMEOUT)
                    self.assertEqual(s.recv(100), b"")
                waited = time.monotonic() - held_since
                self.assertGreater(waited, FIRST_READ_LIMIT - 2)
                self.assertLess(waited, FIRST_READ_LIMIT + 15)
                self.assertEqual(n.get("/proxy.pac")[0], 200)
                self.assertEqual(raw_exchange(n.proxy_port, CONNECT_ORVI), CONNECT_ORVI_ANSWER)
                # The WebSocket stays: it has its own, longer idle limit.
                ws.send_json({"action": "register", "name": "still"})
                self.assertEqual(ws.recv_until(lambda e: e.get("type") == "name_registered")[1],
                                 {"type": "name_registered", "name": "still"})
            finally:
                for s in web + proxy:
                    s.close()
                ws.close()

    def test_tls_cap_answers_after_the_handshake(self):
        tmp = tempfile.mkdtemp()
        try:
            key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
            with WebNode(env={"ORVI_TLS_CERT": cert, "ORVI_TLS_KEY": key}) as n:
                url = "https://localhost:%d/proxy.pac" % n.web_port
                held = hold(n.web_port, WEB_CAP)  # none of them starts TLS
                held_since = time.monotonic()
                try:
                    status, headers, body = curl(url, "--cacert", cert)
                    self.assertEqual((status, headers["connection"], body),
                                     (503, "close", b"Too many connections. Try again later.\n"))
                    with self.assertRaises(HandshakeRefused) as e:
                        WsClient(n.web_port, cafile=cert)
                    self.assertIn(" 503 ", e.exception.status_line)
                    # A held connection that starts TLS is served meanwhile.
                    ctx = ssl.create_default_context(cafile=cert)
                    tls = ctx.wrap_socket(held[0], server_hostname="localhost")
                    tls.sendall(PAC_CLOSE)
                    self.assertTrue(read_response(tls).startswith(b"HTTP/1.1 200 OK\r\n"))
                    tls.close()
                    # The others are dropped at the handshake time limit.
                    for s in held[1:]:
                        s.settimeout(TIMEOUT)
                        self.assertEqual(s.recv(100), b"")
                    waited = time.monotonic() - held_since
                    self.assertGreater(waited, FIRST_READ_LIMIT - 2)
                    self.assertLess(waited, FIRST_READ_LIMIT + 15)
                    self.assertEqual(curl(url, "--cacert", cert)[0], 200)
                finally:
                    for s in held:
                        s.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
