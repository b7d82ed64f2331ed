"""Start-up of the real orvi-node binary: printed lines, key file, errors."""
import base64
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from nodelib import free_port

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


if __name__ == "__main__":
    unittest.main()
