"""A real orvi-node started with a name hosts its default site, and another
peer fetches files of it over "/orvi/dm/1.0.0" with "content_request"
messages: the index page, nested and binary files byte for byte with their
content types, and the refusals (404, 403, and 413 for a file whose answer
cannot be delivered within the 10 MiB response limit). A symbolic link in
the site is followed while it stays inside the site; one that leads out of
it serves nothing.

The fetching peer is p2p_node (tests/interop), which builds the request and
decodes the answer with the node's own direct-message codec."""
import hashlib
import os
import sys
import unittest

from nodelib import Node, TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
P2P_NODE = os.environ.get("ORVI_P2P_NODE", "build/tests/interop/p2p_node")

NOT_FOUND = b"<h1>404 - Not Found</h1>"
FORBIDDEN = b"403 Forbidden"
TOO_LARGE = b"413 Payload Too Large"
RESPONSE_LIMIT = 10 * 1024 * 1024


class SiteFetchTest(unittest.TestCase):
    def test_peer_fetches_site_files(self):
        from jspeer import JsPeer

        with Node(name="Fetchy") as node, JsPeer(command=[os.path.abspath(P2P_NODE)]) as peer:
            site = os.path.join(node.data_dir, "site")
            node.wait_for('  Your site:     Fetchy.orvi (serving from "%s")\n' % site)
            with open(os.path.join(site, "index.html"), "rb") as f:
                index = f.read()
            self.assertIn(b"<title>Fetchy.orvi</title>", index)
            self.assertIn(b"<span>Fetchy</span>.orvi", index)

            nested = b"<p>first post</p>\n"
            os.makedirs(os.path.join(site, "blog", "2024"))
            with open(os.path.join(site, "blog", "2024", "first.html"), "wb") as f:
                f.write(nested)
            # Every byte value, so both one- and two-byte CBOR elements occur.
            binary = bytes(range(256)) * 40 + b"\x00\xff"
            with open(os.path.join(site, "logo.png"), "wb") as f:
                f.write(binary)
            os.makedirs(os.path.join(site, "docs"))
            with open(os.path.join(site, "docs", "index.html"), "wb") as f:
                f.write(b"not served for docs/")
            with open(os.path.join(node.data_dir, "secret.txt"), "wb") as f:
                f.write(b"outside the site")
            # Links placed in the site: one to a page inside it, others to
            # the file outside it (relative, absolute, through a directory).
            os.symlink("blog/2024/first.html", os.path.join(site, "post.html"))
            os.symlink("../secret.txt", os.path.join(site, "leak.txt"))
            os.symlink(os.path.join(node.data_dir, "secret.txt"), os.path.join(site, "abs_leak.txt"))
            os.symlink("..", os.path.join(site, "up"))
            # Under the limit as a file, but each byte >= 24 takes two bytes
            # in the answer, so the answer would be about 12 MiB.
            with open(os.path.join(site, "big.txt"), "wb") as f:
                f.write(b"a" * (6 * 1024 * 1024))
            # Over the limit as a file (sparse: refused without being read).
            with open(os.path.join(site, "huge.bin"), "wb") as f:
                f.truncate(RESPONSE_LIMIT + 1)

            cases = [
                # path, status, content type, body
                ("/", 200, "text/html", index),
                ("", 200, "text/html", index),
                ("//index.html", 200, "text/html", index),
                ("/blog/2024/first.html", 200, "text/html", nested),
                ("logo.png", 200, "image/png", binary),
                ("/missing.html", 404, "text/html", NOT_FOUND),
                ("docs/", 404, "text/html", NOT_FOUND),
                ("/../secret.txt", 403, "text/plain", FORBIDDEN),
                ("a..b.html", 403, "text/plain", FORBIDDEN),
                ("big.txt", 413, "text/plain", TOO_LARGE),
                ("huge.bin", 413, "text/plain", TOO_LARGE),
                ("post.html", 200, "text/html", nested),
                ("leak.txt", 404, "text/html", NOT_FOUND),
                ("abs_leak.txt", 404, "text/html", NOT_FOUND),
                ("up/secret.txt", 404, "text/html", NOT_FOUND),
                # The node still serves after refusing.
                ("blog/2024/first.html", 200, "text/html", nested),
            ]
            for path, status, content_type, body in cases:
                with self.subTest(path=path):
                    got = peer.call("content", addr=node.addr, path=path, tag=path,
                                    timeout=TIMEOUT)
                    self.assertEqual(got["tag"], path)
                    self.assertEqual((got["status"], got["content_type"], got["accepted"]),
                                     (status, content_type, status == 200))
                    self.assertEqual(got["length"], len(body))
                    self.assertEqual(bytes.fromhex(got["hex"]), body)
                    self.assertEqual(got["sha256"], hashlib.sha256(body).hexdigest())

            # A fetch is not a chat message: nothing reaches the console.
            self.assertNotIn("Message from", node.output())
            self.assertEqual(node.quit(), 0)


if __name__ == "__main__":
    unittest.main()
