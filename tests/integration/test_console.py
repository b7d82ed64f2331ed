"""One real orvi-node process driven through its console: start-up lines with
and without ORVI_NAME, a bad bootstrap address, the commands that need no
other node, bad input on standard input, and /quit."""
import os
import re
import subprocess
import tempfile
import unittest

from nodelib import Node, NODE, free_port

BOX_END = "  └─────────────────────────────────────────────┘\n"
HELP = ("  Commands:\n"
        "    /msg <name> <text>    Send message by ORVI name\n"
        "    /dm <peerid> <text>   Send message by Peer ID\n"
        "    /register <name>      Register a ORVI name\n"
        "    /resolve <name>       Look up a ORVI name (also /lookup, /find)\n"
        "    /names                Your registered names (also /mynames)\n"
        "    /peers                Connected peers\n"
        "    /history <who> [n]    Past messages: name, peer ID or #room\n"
        "    /trust                Your trust score\n"
        "    /help                 This list (also /?)\n"
        "    /quit                 Exit (also /exit, /q)\n")


class StartupLinesTest(unittest.TestCase):
    def test_name_registers_and_creates_the_site(self):
        with Node(name="MySite") as node:
            site = os.path.join(node.data_dir, "site")
            expected = ("  Trust Score:   0.0 | Role: Newcomer\n\n"
                        "  Registered:    MySite.orvi\n"
                        "  Your site:     MySite.orvi (serving from \"%s\")\n"
                        "\n  ┌──" % site)
            self.assertIn(expected, node.output())
            self.assertTrue(os.path.isfile(os.path.join(site, "index.html")))
            # The own-name list holds the name as given.
            node.command("/names", "  Your ORVI names:\n    MySite.orvi\n")
            self.assertEqual(node.quit(), 0)

    def test_name_refused_by_register_is_registered_anyway(self):
        with Node(name="a") as node:
            self.assertIn("  Registered:    a.orvi\n", node.output())
            self.assertEqual(node.quit(), 0)

    def test_site_failure_does_not_stop_start_up(self):
        with tempfile.TemporaryDirectory() as data:
            # A file where the site directory should be.
            with open(os.path.join(data, "site"), "w") as f:
                f.write("in the way")
            with Node(name="alice", env={"ORVI_DATA_DIR": data}) as node:
                out = node.output()
                self.assertIn("  Registered:    alice.orvi\n", out)
                self.assertNotIn("  Your site:     alice.orvi", out)
                self.assertRegex(out, r"WARN +orvi_node: Failed to init site: ")
                self.assertEqual(node.quit(), 0)

    def test_bad_bootstrap_is_ignored_after_the_connecting_line(self):
        with Node(bootstrap="not a multiaddr") as node:
            # The web interface and proxy lines come between.
            node.wait_for(re.compile(re.escape(BOX_END) + r"\n  Chat UI: .*\n.*\n.*\n\n"
                                     r"  ORVI Proxy: .*\n  Connecting to network\.\.\.\n"))
            node.command("/peers", "  No peers connected.\n")
            self.assertEqual(node.quit(), 0)
            self.assertEqual(node.stderr(), "")


class ConsoleSessionTest(unittest.TestCase):
    def test_commands_without_other_nodes(self):
        with Node() as node:
            me = node.peer_id
            node.command("/trust", "  │  Role:     Newcomer" + " " * 14 + " │\n")
            node.command("/names", "  No names registered. Use /register <name>\n")
            node.command("/register Alice", "  ║  alice.orvi is now yours." + " " * 11 + " ║\n")
            # Asked of the network every time (here: nobody but this node).
            node.command("/resolve ALICE.orvi", "  ║  alice     .orvi  →  %s...  ║\n" % me[:16])
            node.wait_for("  Verified: signed by its owner\n")
            node.command("/register ab", "  Invalid name. Use 3-32 chars, alphanumeric and hyphens.\n")
            node.command("/msg nobody hi", "  Resolving nobody.orvi...\n")
            node.command("/dm %s hello" % me, "  [sent]: hello\n")
            node.command("/dm xyz hello", "  Invalid peer ID. Use /msg <name> instead.\n")
            node.command("just text", "  (Global chat coming soon. Use /msg <name> <text> for DMs)\n")
            node.command("/MSG a b", "  Unknown command. Type /help for commands.\n")
            node.command("/?", "    /quit                 Exit (also /exit, /q)\n")
            self.assertEqual(node.quit(), 0)
            self.assertTrue(node.output().endswith("  Goodbye.\n"), node.output()[-200:])

    def test_help_lists_every_command_and_its_aliases(self):
        # Every alias the list names does what its command does.
        with Node() as node:
            for word in ("/help", "/?"):
                with self.subTest(word):
                    node.command(word, HELP)
            node.command("/register helper", "  ║  helper.orvi is now yours.")
            for word in ("/resolve", "/lookup", "/find"):
                with self.subTest(word):
                    mark = node.mark()
                    node.command(word + " Helper.orvi", "  ║  helper    .orvi  →  %s...  ║\n" % node.peer_id[:16])
                    node.wait_for("  Verified: signed by its owner\n", since=mark)
            for word in ("/names", "/mynames"):
                with self.subTest(word):
                    node.command(word, "  Your ORVI names:\n    helper.orvi\n")
            self.assertEqual(node.quit(), 0)

    def test_invalid_utf8_does_not_end_the_console(self):
        with Node() as node:
            node.send(b"\xff\xfe")
            node.command(b"/resolve b\xffob", "  Resolving b\ufffdob.orvi...\n")
            node.command("/peers", "  No peers connected.\n")
            self.assertEqual(node.quit(), 0)

    def test_quit_words(self):
        for word in ("/exit", "/q and more"):
            with Node() as node:
                node.send(word)
                self.assertEqual(node.wait_exit(), 0)
                self.assertTrue(node.output().endswith("  Goodbye.\n"))

    def test_input_from_a_file_without_final_line_feed(self):
        with tempfile.TemporaryDirectory() as tmp:
            res = subprocess.run([NODE], input=b"/peers\n/q", capture_output=True, timeout=60,
                                 env={"PATH": os.environ.get("PATH", ""), "HOME": tmp,
                                      "ORVI_DATA_DIR": os.path.join(tmp, "d"),
                                      "ORVI_WEB_PORT": str(free_port()),
                                      "ORVI_PROXY_PORT": str(free_port())})
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertTrue(res.stdout.decode().endswith("  No peers connected.\n  Goodbye.\n"),
                        res.stdout[-300:])


if __name__ == "__main__":
    unittest.main()
