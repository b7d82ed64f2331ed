"""Site fetches ("content_request" over "/orvi/dm/1.0.0") between a real
orvi-node and the js-libp2p test peer, both ways: the js peer fetches files
of the node's site (bench_fetch), and p2p_node fetches the same files from
the js peer serving the same directory (serve_site). Both servers must give
the same answer byte for byte, for files and for refusals."""
import hashlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
from jspeer import DEFAULT_ACK, JsPeer  # noqa: E402
from nodelib import TIMEOUT, Node  # noqa: E402

P2P_NODE = os.environ.get("ORVI_P2P_NODE", "build/tests/interop/p2p_node")


def sha(b):
    return hashlib.sha256(b).hexdigest()


class SiteFetchInteropTest(unittest.TestCase):
    def test_same_answers_from_orvi_node_and_js(self):
        with Node(name="jsfetch") as node, JsPeer(connection_monitor=False) as js, \
                JsPeer(command=[os.path.abspath(P2P_NODE)]) as fetcher:
            site = os.path.join(node.data_dir, "site")
            node.wait_for('  Your site:     jsfetch.orvi (serving from "%s")\n' % site)
            with open(os.path.join(site, "index.html"), "rb") as f:
                index = f.read()
            # Every byte value: one- and two-byte elements on the wire.
            binary = bytes(range(256)) * 8
            with open(os.path.join(site, "logo.bin"), "wb") as f:
                f.write(binary)
            # Under 10 MiB as a file, over it as an answer (two bytes each).
            with open(os.path.join(site, "big.txt"), "wb") as f:
                f.write(b"a" * (6 * 1024 * 1024))
            self.assertEqual(js.serve_site(site)["ok"], True)
            js_addr = js.addr

            cases = [
                # path, status, content type, payload (None: not checked)
                ("/", 200, "text/html", index),
                ("/logo.bin", 200, "application/octet-stream", binary),
                ("/missing.html", 404, "text/html", b"<h1>404 - Not Found</h1>"),
                ("/../x", 403, "text/plain", b"403 Forbidden"),
                ("big.txt", 413, "text/plain", b"413 Payload Too Large"),
            ]
            for path, status, content_type, payload in cases:
                with self.subTest(path=path):
                    # js fetches from orvi-node: js decodes orvi's encoding.
                    got = js.bench_fetch(path, 1, addr=node.addr, timeout_ms=int(TIMEOUT * 1000))
                    self.assertEqual((got["status"], got["content_type"], got["accepted"]),
                                     (status, content_type, status == 200))
                    self.assertEqual((got["length"], got["sha256"]), (len(payload), sha(payload)))
                    self.assertEqual(len(got["ms_each"]), 1)
                    # p2p_node fetches from js: orvi's codec decodes js's
                    # encoding, which must be orvi's byte for byte.
                    ours = fetcher.call("content", addr=js_addr, path=path, timeout=TIMEOUT)
                    self.assertEqual((ours["status"], ours["content_type"], ours["accepted"]),
                                     (status, content_type, status == 200))
                    self.assertEqual(ours["sha256"], sha(payload))
                    self.assertEqual((ours["wire_length"], ours["wire_sha256"]),
                                     (got["wire_length"], got["wire_sha256"]))

            # Other direct messages still get the js peer's usual answer.
            ack = fetcher.call("content", addr=js_addr, path="hello", msg_type="dm", timeout=TIMEOUT)
            self.assertEqual(ack["wire_sha256"], sha(DEFAULT_ACK))
            # Turned off, content requests get the usual answer too.
            js.serve_site()
            off = fetcher.call("content", addr=js_addr, path="/", timeout=TIMEOUT)
            self.assertEqual(off["wire_sha256"], sha(DEFAULT_ACK))


if __name__ == "__main__":
    unittest.main()
