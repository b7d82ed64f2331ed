"""Start-up of the real orvi-node binary: printed lines, key file, errors."""
import base64
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import uuid

from nodelib import Node, TIMEOUT, free_port
from test_web import WebNode, raw_exchange, wait_listening

NODE = os.environ.get("ORVI_NODE_BIN", "build/orvi-node")

BANNER = (
    "\n"
    "  ╔══════════════════════════════════════════════╗\n"
    "  ║                                              ║\n"
    "  ║     ORVI - Halvane                           ║\n"
    "  ║     Trustless. Decentralized. Yours.         ║\n"
    "  ║                                              ║\n"
    "  ╚══════════════════════════════════════════════╝\n"
    "\n"
)
BOX = (
    "  ┌─────────────────────────────────────────────┐\n"
    "  │  Commands:                                   │\n"
    "  │                                              │\n"
    "  │  /msg <name> <text>   Message by ORVI name   │\n"
    "  │  /dm <peerid> <text>  Message by Peer ID     │\n"
    "  │  /register <name>     Register a ORVI name   │\n"
    "  │  /resolve <name>      Look up a ORVI name    │\n"
    "  │  /names               Your registered names  │\n"
    "  │  /peers               Connected peers        │\n"
    "  │  /trust               Your trust score       │\n"
    "  │  /quit                Exit                   │\n"
    "  │                                              │\n"
    "  │  Or just type to chat in #global             │\n"
    "  └─────────────────────────────────────────────┘\n"
)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_node(env_extra, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "ORVI_WEB_PORT": str(free_port()), "ORVI_PROXY_PORT": str(free_port())}
    env.update(env_extra)
    return subprocess.run(
        [NODE], env=env, input=b"/quit\n", capture_output=True, timeout=60
    )


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_first_and_second_start(self):
        first = run_node({}, self.home)
        self.assertEqual(first.returncode, 0, first.stderr)
        out = first.stdout.decode()
        self.assertTrue(out.startswith(BANNER), out)
        lines = out[len(BANNER):].split("\n")
        self.assertRegex(lines[0], r"^  Your Peer ID:  12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$")
        self.assertEqual(lines[1], "  Trust Score:   0.0 | Role: Newcomer")
        self.assertEqual(lines[2], "")
        self.assertEqual(lines[3], "")
        self.assertIn("\n\n" + BOX + "\n", out)
        self.assertNotIn("Registered:", out)

        key = os.path.join(self.home, ".local/share/orvi-node/identity.key")
        st = os.stat(key)
        self.assertEqual(st.st_size, 64)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        second = run_node({}, self.home)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(lines[0], second.stdout.decode())

    def test_log_filter(self):
        data = os.path.join(self.home, "d")
        shown = run_node({"ORVI_DATA_DIR": data, "ORVI_LOG": "info"}, self.home)
        text = shown.stdout.decode()
        self.assertRegex(
            text, r"\n\S+Z INFO  orvi_core::identity: Generating new node identity\n")
        self.assertIn("orvi_core::identity: Node identity: 12D3KooW", text)
        again = run_node({"ORVI_DATA_DIR": data, "ORVI_LOG": "debug"}, self.home)
        self.assertIn('Loading existing identity from "%s/identity.key"' % data,
                      again.stdout.decode())
        # A filter that does not parse means "warn": no info lines.
        quiet = run_node({"ORVI_DATA_DIR": data, "ORVI_LOG": "chatty"}, self.home)
        self.assertNotIn("INFO", quiet.stdout.decode())

    def test_short_key_file_is_fatal(self):
        data = os.path.join(self.home, "d")
        os.makedirs(data)
        with open(os.path.join(data, "identity.key"), "wb") as f:
            f.write(bytes(63))
        res = run_node({"ORVI_DATA_DIR": data}, self.home)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(
            res.stderr.decode(),
            "Error: Failed to deserialize identity key\n\nCaused by:\n"
            "    Ed25519 keypair must be 64 bytes, got 63\n")
        self.assertNotIn("Your Peer ID", res.stdout.decode())

    def test_unusable_key_file_is_fatal_and_kept(self):
        # Each bad key file ends the start-up with its error and is left as
        # it was: a node must never replace an identity it failed to read.
        cases = [
            ("truncated", lambda p: write_bytes(p, bytes(range(40))),
             "Error: Failed to deserialize identity key\n\nCaused by:\n"
             "    Ed25519 keypair must be 64 bytes, got 40\n"),
            ("directory", lambda p: os.mkdir(p),
             "Error: Failed to read identity key\n\nCaused by:\n    Is a directory (os error 21)\n"),
            ("mismatched halves", lambda p: write_bytes(p, bytes(64)),
             "Error: Failed to deserialize identity key\n\nCaused by:\n"
             "    Ed25519 public key does not match the secret key\n"),
        ]
        for label, make, error in cases:
            with self.subTest(label):
                data = os.path.join(self.home, label.replace(" ", "_"))
                os.makedirs(data)
                key = os.path.join(data, "identity.key")
                make(key)
                before = None if os.path.isdir(key) else read_bytes(key)
                res = run_node({"ORVI_DATA_DIR": data}, self.home)
                self.assertEqual(res.returncode, 1, res.stdout)
                self.assertEqual(res.stderr.decode(), error)
                self.assertNotIn("Your Peer ID", res.stdout.decode())
                if before is None:
                    self.assertTrue(os.path.isdir(key))
                else:
                    self.assertEqual(read_bytes(key), before)

    def test_unreadable_key_file_is_fatal_and_kept(self):
        # A key file the node's user may not read. Root reads any file, so as
        # root the node runs as "nobody" (from a copy of the binary that user
        # can reach), with a data directory it can enter but a key file it
        # cannot read.
        os.chmod(self.home, 0o755)
        data = os.path.join(self.home, "d")
        os.makedirs(data, mode=0o755)
        os.chmod(data, 0o755)
        key = os.path.join(data, "identity.key")
        write_bytes(key, os.urandom(64))
        before = read_bytes(key)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "ORVI_DATA_DIR": data, "ORVI_WEB_PORT": str(free_port()),
               "ORVI_PROXY_PORT": str(free_port())}
        if os.geteuid() == 0:
            os.chmod(key, 0o600)  # owned by root: nobody may not read it
            binary = os.path.join(self.home, "orvi-node")
            shutil.copy(NODE, binary)
            os.chmod(binary, 0o755)
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary]
        else:
            os.chmod(key, 0)
            argv = [NODE]
        res = subprocess.run(argv, env=env, input=b"/quit\n", capture_output=True, timeout=60)
        os.chmod(key, 0o600)
        self.assertEqual(res.returncode, 1, res.stdout)
        self.assertEqual(res.stderr.decode(),
                         "Error: Failed to read identity key\n\nCaused by:\n"
                         "    Permission denied (os error 13)\n")
        self.assertNotIn("Your Peer ID", res.stdout.decode())
        self.assertEqual(read_bytes(key), before)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

    def test_secret_key_stays_in_the_key_file(self):
        # With every log line on, the secret half of the identity appears in
        # no output and in no other file of the data directory, in any of
        # the usual spellings.
        data = os.path.join(self.home, "d")
        res = run_node({"ORVI_DATA_DIR": data, "ORVI_LOG": "trace", "ORVI_NAME": "secretcheck"},
                       self.home)
        self.assertEqual(res.returncode, 0, res.stderr)
        key_path = os.path.join(data, "identity.key")
        self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
        secret = read_bytes(key_path)[:32]
        spellings = [secret, secret.hex().encode(), secret.hex().upper().encode(),
                     base64.b64encode(secret).rstrip(b"="),
                     base64.urlsafe_b64encode(secret).rstrip(b"=")]
        outputs = {"stdout": res.stdout, "stderr": res.stderr}
        for root, _, files in os.walk(data):
            for name in files:
                path = os.path.join(root, name)
                if path != key_path:
                    outputs[path] = read_bytes(path)
        self.assertGreater(len(res.stdout), 1000)  # the trace lines are there
        for where, text in outputs.items():
            for spelling in spellings:
                self.assertNotIn(spelling, text, where)

    def test_uncreatable_data_dir_is_fatal(self):
        blocker = os.path.join(self.home, "file")
        with open(blocker, "w") as f:
            f.write("x")
        res = run_node({"ORVI_DATA_DIR": os.path.join(blocker, "sub")}, self.home)
        self.assertEqual(res.returncode, 1)
        self.assertTrue(
            res.stderr.decode().startswith(
                "Error: Failed to create data directory\n\nCaused by:\n    "),
            res.stderr)


class DefaultSiteTest(unittest.TestCase):
    """The page made at start for ORVI_NAME is what the node serves on
    /site/ and what a peer fetches by the name, wherever the site directory
    is: under the default data directory in HOME, or at ORVI_SITE_DIR."""

    def test_default_page_is_served_from_where_it_was_made(self):
        elsewhere = tempfile.mkdtemp(prefix="orvi-site-")
        try:
            home_site = lambda n: os.path.join(n.tmp, ".local/share/orvi-node/site")  # noqa: E731
            cases = [
                ("homesite", {"ORVI_DATA_DIR": None}, home_site),
                ("sitedir", {"ORVI_DATA_DIR": None, "ORVI_SITE_DIR": os.path.join(elsewhere, "a")},
                 lambda n: os.path.join(elsewhere, "a")),
                ("sitedir-data", {"ORVI_SITE_DIR": os.path.join(elsewhere, "b")},
                 lambda n: os.path.join(elsewhere, "b")),
            ]
            for label, env, site_of in cases:
                # A name of this run alone: nodes of other tests may be found by mDNS.
                name = label + "-" + uuid.uuid4().hex[:8]
                with self.subTest(label), WebNode(name=name, env=env) as a, \
                        WebNode(bootstrap=a.addr) as b:
                    site = site_of(a)
                    self.assertIn('  Your site:     %s.orvi (serving from "%s")\n' % (name, site),
                                  a.output())
                    if "ORVI_SITE_DIR" in env:
                        self.assertFalse(os.path.exists(os.path.join(a.tmp, ".local/share/orvi-node/site")))
                        self.assertFalse(os.path.exists(os.path.join(a.data_dir, "site")))
                    index = os.path.join(site, "index.html")
                    with open(index, "rb") as f:
                        page = f.read()
                    self.assertIn(name.encode(), page)
                    a.wait_for("  [+] Peer connected: " + b.label)
                    # And a change to the file shows on both: served from there.
                    for expected in (page, b"<p>changed</p>"):
                        with open(index, "wb") as f:
                            f.write(expected)
                        for got in (a.get("/site/"), b.get("/browse/%s.orvi/" % name)):
                            self.assertEqual((got[0], got[2]), (200, expected))
        finally:
            shutil.rmtree(elsewhere, ignore_errors=True)


class StopSignalTest(unittest.TestCase):
    """SIGTERM and SIGINT stop the node cleanly; its ports are free for the
    next node at once."""

    def test_signal_stops_the_node_and_frees_its_ports(self):
        for signo, word in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(word), WebNode() as a, WebNode(bootstrap=a.addr) as b:
                a.wait_for("  [+] Peer connected: " + b.label)
                # Open connections on each port, which the stopping node
                # closes itself: a peer, a browser, an idle proxy client.
                ws = a.ws()
                ws.recv_json()
                idle = socket.create_connection(("127.0.0.1", a.proxy_port), timeout=TIMEOUT)
                try:
                    a.proc.send_signal(signo)
                    # Promptly: well before any idle client's time limit (15 s
                    # for the web and the proxy) could have ended it.
                    self.assertEqual(a.wait_exit(timeout=10), 0, a.stderr())
                    self.assertTrue(a.output().endswith("  Stopping (%s).\n  Goodbye.\n" % word),
                                    a.output()[-300:])
                    self.assertEqual(a.stderr(), "")
                finally:
                    ws.abort()
                    idle.close()
                # The same ports again, straight away.
                a.kill()  # keeps the output of the run that ended
                a.restart()
                a.wait_for("  ORVI Proxy:    localhost:%d\n" % a.proxy_port)
                wait_listening(a.web_port)
                self.assertEqual(a.get("/proxy.pac")[0], 200)
                reply = raw_exchange(a.proxy_port, b"CONNECT x.orvi:443 HTTP/1.1\r\n\r\n")
                self.assertTrue(reply.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), reply)
                with Node(bootstrap=a.addr) as c:
                    a.wait_for("  [+] Peer connected: " + c.label)
                self.assertNotIn("Network error", a.output())
                self.assertNotIn("Failed to start proxy", a.output())
                self.assertEqual(a.stderr(), "")


if __name__ == "__main__":
    unittest.main()
