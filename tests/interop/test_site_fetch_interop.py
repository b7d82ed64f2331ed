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


def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    size = 1 if n < 0x100 else 2 if n < 0x10000 else 4
    return bytes([major << 5 | {1: 24, 2: 25, 4: 26}[size]]) + n.to_bytes(size, "big")


def text(s):
    return head(3, len(s.encode())) + s.encode()


def pairs(*kv):
    """A CBOR map of already encoded values."""
    return head(5, len(kv)) + b"".join(text(k) + v for k, v in kv)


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
            served = {}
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
                    served[path] = got["wire_sha256"]

            # A request in another key order with an indefinite payload
            # array is served too; without msg_type it is an ordinary one.
            path = b"/logo.bin"
            request = [("msg_type", text("content_request")), ("timestamp", head(0, 20)),
                       ("payload", b"\x9f" + b"".join(head(0, b) for b in path) + b"\xff"),
                       ("signature", b"\x80"), ("from", text(fetcher.peer_id))]
            got = fetcher.dm(data=pairs(*request), addr=js_addr)
            self.assertEqual(sha(got["data"]), served["/logo.bin"])
            got = fetcher.dm(data=pairs(*request[1:]), addr=js_addr)
            self.assertEqual(got["data"], DEFAULT_ACK)
            # Other direct messages still get the js peer's usual answer.
            ack = fetcher.call("content", addr=js_addr, path="hello", msg_type="dm", timeout=TIMEOUT)
            self.assertEqual(ack["wire_sha256"], sha(DEFAULT_ACK))
            # Turned off, content requests get the usual answer too.
            js.serve_site()
            off = fetcher.call("content", addr=js_addr, path="/", timeout=TIMEOUT)
            self.assertEqual(off["wire_sha256"], sha(DEFAULT_ACK))

    def test_js_decodes_what_the_decoding_rules_accept(self):
        """Answers made by hand, served by p2p_node, fetched by js."""
        ok_fields = [("accepted", b"\xf4"), ("payload", b"\x80"), ("content_type", text("")),
                     ("status", head(0, 200))]
        # An indefinite array, a two-byte and a longer head for small values.
        indefinite = b"\x9f\x01\x18\xc8\x19\x00\x05\xff"
        cases = [
            # name, answer, (status, content type, payload) or an error text
            ("keys in another order, an unknown key skipped, indefinite payload",
             pairs(("status", head(0, 404)), ("x", b"\x82\x01\xa1\x61\x62\x80"),
                   ("content_type", text("text/x")), ("payload", indefinite), ("accepted", b"\xf5")),
             (404, "text/x", bytes([1, 200, 5]))),
            ("duplicate field", pairs(*ok_fields, ("status", head(0, 200))), "duplicate field"),
            ("missing field", pairs(*ok_fields[:3]), "missing field status"),
            ("payload as a byte string", pairs(ok_fields[0], ("payload", b"\x42\x01\x02"),
                                               *ok_fields[2:]), "array of bytes"),
            ("payload element over 255", pairs(ok_fields[0], ("payload", b"\x81\x19\x01\x00"),
                                               *ok_fields[2:]), "up to 255"),
            ("status over 16 bits", pairs(*ok_fields[:3], ("status", head(0, 70000))), "up to 65535"),
            ("cut short", pairs(*ok_fields)[:-1], "unexpected end"),
        ]
        with JsPeer(connection_monitor=False) as js, JsPeer(command=[os.path.abspath(P2P_NODE)]) as server:
            for name, answer, want in cases:
                with self.subTest(name):
                    server.set_dm_response(data=answer)
                    got = js.call("bench_fetch", check=False, addr=server.addr, path="/", count=1)
                    if isinstance(want, str):
                        self.assertFalse(got["ok"], got)
                        self.assertIn(want, got["error"])
                    else:
                        self.assertTrue(got["ok"], got)
                        self.assertEqual((got["status"], got["content_type"], got["sha256"]),
                                         (want[0], want[1], sha(want[2])))


if __name__ == "__main__":
    unittest.main()
