"""Conversations that last: real orvi-node processes on loopback with their
stores (orvi.db in each data directory), stopped, killed and started again.

- History: direct and room messages between two nodes are in /history on
  both consoles, in the same order, after both restart.
- Outbox: messages for a peer that is away wait (also across a restart of
  the sender), reach it in order once it is back, or are given up after
  the expiry; /history marks them.
- A restarted node without ORVI_BOOTSTRAP dials the peers it knew and
  registers its names again (in a network namespace of its own when the
  test may make one, so that local discovery cannot do it instead).
- One node per data directory: a second one exits and changes nothing.
- The store file: damaged or newer files are refused and left as they
  are, its mode is 0600, a full disk loses the message it reports and
  nothing else (what its journal took is stored once there is room).
- A js-libp2p peer that knows only the written forms reads our messages
  (ChatMessage JSON) and its plain text is shown and stored.
"""
import contextlib
import hashlib
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from nodelib import NODE, Node, NodeError, TIMEOUT
from test_network import direct_message, read_direct_message, shown_text, chat_message
from test_web import WebNode, wait_listening
from wslib import WsClient

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
P2P_NODE = os.environ.get("ORVI_P2P_NODE", "build/tests/interop/p2p_node")

HISTORY_HEAD = re.compile(r"  History with (.+) \(last (\d+)\):\n")
HISTORY_LINE = r"    \[\d{4}-\d\d-\d\d \d\d:\d\d\] (.+?): (.*?)(?:  \((queued|not delivered)\))?\n"
# Delivery states in the store.
PENDING, DELIVERED, FAILED, SENT = 1, 2, 3, 4


def history(node, who, n=None):
    """/history on the node's console: [(from, text, mark or None)], oldest
    first; [] for "No messages with ... yet."."""
    start = node.mark()
    node.send("/history %s%s" % (who, "" if n is None else " %d" % n))
    m = node.wait_for(re.compile(r"  History with .+ \(last (\d+)\):\n|  No messages with .+ yet\.\n"),
                      since=start)
    if m.group(1) is None:
        return []
    lines = node.wait_for(re.compile(HISTORY_HEAD.pattern + "((?:" + HISTORY_LINE + "){%s})" % m.group(1)),
                          since=start)
    return [(f, t, mark or None) for f, t, mark in re.findall(HISTORY_LINE, lines.group(3))]


def shown_box(label, text):
    return "  ┌── Message from %s ──\n  │ %s\n" % (label, text)


def connected(a, b, since_a=0, since_b=0):
    """Waits until each node has reported the other (by its label, or by
    a name it resolved and the label) as connected."""
    shown = r"  \[\+\] Peer connected: (?:\S+\.orvi \()?%s"
    a.wait_for(re.compile(shown % b.label), since=since_a)
    b.wait_for(re.compile(shown % a.label), since=since_b)


def room_message(node, room, text):
    """Sends a room message from the node's web interface (a browser's
    "chat" action): the console has no command for rooms."""
    ws = WsClient(node.web_port)
    try:
        ws.recv_text()  # identity
        ws.send_json({"action": "chat", "room": room, "text": text})
    finally:
        ws.close_cleanly()


def snapshot(directory):
    """Every entry under `directory`: its type, mode, size, mtime and a hash
    of a file's bytes."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, directory)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                     st.st_size, st.st_mtime_ns, digest)
    return out


@contextlib.contextmanager
def network_namespace():
    """A network namespace with loopback only (no multicast route, so no
    local peer discovery), as the prefix of a command that runs in it; None
    when this user may not make one."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        yield None
        return
    name = "orvi-hist-" + uuid.uuid4().hex[:8]
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        yield None
        return
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        yield ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


class ConversationTest(unittest.TestCase):
    def test_history_is_the_same_on_both_sides_after_restarts(self):
        room = "hist" + uuid.uuid4().hex[:8]  # other tests' nodes may be found by mDNS
        with WebNode() as a, WebNode(bootstrap=a.addr) as b:
            connected(a, b)
            # Each waits for the one before it, so that the order is defined.
            direct, rooms = [], []
            for sender, receiver, text in ((a, b, "hello b"), (b, a, "hello a ✓"), (a, b, "how are you?"),
                                           (b, a, "fine: thanks"), (a, b, '{"type":"room_msg"}')):
                sender.command("/dm %s %s" % (receiver.peer_id, text), "  [sent]: %s\n" % text)
                receiver.wait_for(shown_box(sender.label, text))
                direct.append((sender, text))
            for sender, receiver, text in ((a, b, "room one"), (b, a, "room two"), (a, b, "room three")):
                room_message(sender, room, text)
                receiver.wait_for("  [#%s] %s: %s\n" % (room, sender.label, text))
                rooms.append((sender, text))

            # A leaves with /quit, B is killed; both come back.
            self.assertEqual(a.stop(), 0)
            b.kill()
            a.restart()
            b.restart()
            for node, other in ((a, b), (b, a)):
                def seen_by_node(said):
                    return [("you" if s is node else other.label, t, None) for s, t in said]
                self.assertEqual(history(node, other.peer_id), seen_by_node(direct))
                self.assertEqual(history(node, "#" + room), seen_by_node(rooms))
                # The last n, still oldest first.
                self.assertEqual(history(node, other.peer_id, 2), seen_by_node(direct)[-2:])
            # Nothing was stored twice, and nothing else was stored.
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.stop(), 0)
            for node in (a, b):
                rows = node.stored_messages()
                self.assertEqual(sorted(r["text"] for r in rows), sorted(t for _, t in direct + rooms))
                self.assertEqual({r["state"] for r in rows if r["outgoing"] and r["kind"] == 0}, {DELIVERED})
                self.assertEqual({r["state"] for r in rows if r["outgoing"] and r["kind"] == 1}, {SENT})


class OutboxTest(unittest.TestCase):
    def _pair(self, a_env=None):
        """A, and B with a name that A has resolved; B is stopped."""
        name = "ob" + uuid.uuid4().hex[:8]
        a = Node(env=a_env)
        b = Node(bootstrap=a.addr)
        connected(a, b)
        b.command("/register " + name, "  ║  %s.orvi is now yours." % name)
        a.command("/resolve " + name, "  Name Resolved")
        mark = a.mark()
        b.kill()
        a.wait_for("  [-] Peer disconnected: %s.orvi\n" % name, since=mark)
        return a, b, name

    def _queue(self, a, name, texts):
        who = name + ".orvi"
        for text in texts:
            start = a.mark()
            a.send("/msg %s %s" % (name, text))
            a.wait_for("  [queued for %s]: %s\n  (%s cannot be reached now; the message is sent when it is back.)\n"
                       % (who, text, who), since=start)

    def test_messages_wait_for_the_peer_and_arrive_in_order(self):
        a, b, name = self._pair()
        who = name + ".orvi"
        texts = ["first while away", "second while away", "third while away"]
        try:
            self._queue(a, name, texts)
            self.assertEqual(history(a, name), [("you", t, "queued") for t in texts])
            # The sender crashes too: the outbox is in its store.
            a.kill()
            a.restart()
            self.assertEqual(history(a, name), [("you", t, "queued") for t in texts])
            mark = a.mark()
            b.restart()
            for text in texts:
                a.wait_for("  [delivered to %s]: %s\n" % (who, text), since=mark)
            positions = [b.wait_for(shown_box(a.label, t)).start() for t in texts]
            self.assertEqual(positions, sorted(positions))
            self.assertEqual(history(a, name), [("you", t, None) for t in texts])
            # A message written now goes after them, at once.
            a.command("/msg %s after they arrived" % name, "  [sent to %s]: after they arrived\n" % who)
            b.wait_for(shown_box(a.label, "after they arrived"))
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.stop(), 0)
            for text in texts:
                self.assertEqual(b.count(shown_box(a.label, text)), 1)
            received = [r["text"] for r in b.stored_messages("outgoing = 0")]
            self.assertEqual(received, texts + ["after they arrived"])
            sent = a.stored_messages("outgoing = 1")
            self.assertEqual([(r["text"], r["state"]) for r in sent],
                             [(t, DELIVERED) for t in texts + ["after they arrived"]])
        finally:
            a.close()
            b.close()

    def test_messages_not_delivered_in_time_are_given_up(self):
        a, b, name = self._pair(a_env={"ORVI_OUTBOX_EXPIRY": "3"})
        who = name + ".orvi"
        texts = ["lost one", "lost two", "lost three"]
        try:
            mark = a.mark()
            self._queue(a, name, texts)
            for text in texts:
                a.wait_for("  [not delivered to %s]: %s\n  (%s was not reached in time; the message was given up.)\n"
                           % (who, text, who), since=mark)
            self.assertEqual(history(a, name), [("you", t, "not delivered") for t in texts])
            # Given up for good: not sent after a restart of either side. A
            # later message would arrive after them, so its arrival shows
            # they are not on their way.
            a.kill()
            a.restart()
            b.restart()
            connected(a, b)
            a.command("/msg %s a later one" % name, "  [sent to %s]: a later one\n" % who)
            b.wait_for(shown_box(a.label, "a later one"))
            self.assertEqual(history(a, name), [("you", t, "not delivered") for t in texts] +
                             [("you", "a later one", None)])
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.stop(), 0)
            for text in texts:
                self.assertNotIn(text, b.output())
            self.assertEqual([r["text"] for r in b.stored_messages("outgoing = 0")], ["a later one"])
            self.assertEqual([r["state"] for r in a.stored_messages("outgoing = 1")], [FAILED] * 3 + [DELIVERED])
        finally:
            a.close()
            b.close()


class RestartTest(unittest.TestCase):
    """A node started again without ORVI_BOOTSTRAP finds its earlier peers
    and its names. In a namespace of their own the nodes cannot find each
    other by mDNS, so only the stored peers can bring them together."""

    def test_peers_dialled_and_names_registered_again(self):
        with network_namespace() as ns:
            argv = (ns or []) + [os.path.abspath(NODE)]
            name = "kp" + uuid.uuid4().hex[:8]
            a = Node(argv=argv)
            b = Node(bootstrap=a.addr, argv=argv)
            c = None
            try:
                if ns:
                    self.assertIn("Local peer discovery (mDNS) is off", a.output())
                connected(a, b)
                b.command("/register " + name, "  ║  %s.orvi is now yours." % name)
                a.kill()
                b.kill()
                # A first, while B is away (its dial fails); then B, with no
                # bootstrap, dials A. A's record store is empty after its
                # restart: the name is found only if B registers it again.
                a.restart()
                b.restart(env={"ORVI_BOOTSTRAP": None})
                self.assertIn("  Registered:    %s.orvi (kept from the last run)\n" % name, b.output())
                connected(a, b)
                b.command("/peers", "    %s direct\n" % a.label)
                a.command("/names", "  No names registered. Use /register <name>\n")
                b.command("/names", "    %s.orvi\n" % name)
                # A lookup asks the peers in C's routing table: it waits
                # until A is there (after identify, a debug line).
                c = Node(bootstrap=a.addr, argv=argv, env={"ORVI_LOG": "info,orvi_core::network=debug"})
                c.wait_for("Kademlia routing updated: " + a.peer_id)
                c.command("/resolve " + name, "  ║  %s.orvi  →  %s...  ║\n" % (name, b.peer_id[:16]))
                # And A, started again while B runs, dials B.
                a.kill()
                mark = b.mark()
                a.restart()
                connected(a, b, since_b=mark)
                a.command("/peers", "    %s direct\n" % b.label)
                for n in (a, b, c):
                    self.assertEqual(n.quit(), 0)
            finally:
                for n in (a, b, c):
                    if n:
                        n.close()


class DataDirectoryTest(unittest.TestCase):
    def test_second_node_on_the_same_directory_changes_nothing(self):
        # Alone in a namespace: no peer found by mDNS writes to A's store
        # while the directory is compared.
        with network_namespace() as ns:
            argv = (ns or []) + [os.path.abspath(NODE)]
            with Node(name="owner" + uuid.uuid4().hex[:6], argv=argv) as a:
                a.command("/dm %s a note to self" % a.peer_id, "  [sent]: a note to self\n")
                self.assertEqual(a.stop(), 0)
                a.restart()
                # The store's jobs run in order: once this answers, what the
                # start queued is written.
                self.assertEqual(history(a, a.peer_id), [("you", "a note to self", None)])
                before = snapshot(a.data_dir)
                self.assertIn("orvi.lock", before)
                with Node(env={"ORVI_DATA_DIR": a.data_dir}, argv=argv, wait_ready=False) as second:
                    self.assertEqual(second.wait_exit(), 1)
                    lock = os.path.join(a.data_dir, "orvi.lock")
                    self.assertEqual(second.stderr(),
                                     "Error: Another orvi-node is already running with the data directory %s "
                                     "(it holds %s). Stop it, or give this one its own directory with "
                                     "ORVI_DATA_DIR.\n" % (a.data_dir, lock))
                    self.assertNotIn("Your Peer ID", second.output())
                self.assertEqual(snapshot(a.data_dir), before)
                # The first goes on as before.
                self.assertEqual(history(a, a.peer_id), [("you", "a note to self", None)])
                self.assertEqual(a.quit(), 0)


class StoreFileTest(unittest.TestCase):
    def _made(self):
        """A node that ran once and stopped: its store holds one message."""
        node = Node()
        node.command("/dm %s kept" % node.peer_id, "  [sent]: kept\n")
        self.assertEqual(node.stop(), 0)
        return node

    def test_damaged_or_newer_store_is_refused_and_left_as_it_is(self):
        real = self._made()
        try:
            with open(real.store_file, "rb") as f:
                good = f.read()
        finally:
            real.close()

        def newer(path):
            with open(path, "wb") as f:
                f.write(good)
            db = sqlite3.connect(path)
            db.execute("PRAGMA user_version = 99")
            db.commit()
            db.close()

        def write(data):
            def make(path):
                with open(path, "wb") as f:
                    f.write(data)
            return make

        cases = [
            ("random bytes", write(os.urandom(8192)), "is damaged or not a database"),
            ("text", write(b"not a database\n" * 100), "is damaged or not a database"),
            ("header and noise", write(b"SQLite format 3\x00" + os.urandom(4080)), "is damaged or not a database"),
            ("newer schema", newer, "has schema version 99, newer than this orvi-node knows (2)"),
        ]
        for label, make, error in cases:
            with self.subTest(label), Node() as node:
                self.assertEqual(node.stop(), 0)
                for extra in ("-wal", "-shm"):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(node.store_file + extra)
                os.unlink(node.store_file)
                make(node.store_file)
                os.chmod(node.store_file, 0o644)
                os.utime(node.store_file, ns=(1_600_000_000_000_000_000,) * 2)
                before = snapshot(node.data_dir)
                node.restart(wait_ready=False)
                self.assertEqual(node.wait_exit(), 1)
                err = node.stderr()
                self.assertTrue(err.startswith("Error: "), err)
                self.assertIn("The store %s %s" % (node.store_file, error), err)
                self.assertIn("left as it is", err)
                self.assertNotIn("Your Peer ID", node.output())
                # Not a byte, mode or time changed; no journal beside it.
                after = snapshot(node.data_dir)
                after.pop("orvi.lock", None)
                before.pop("orvi.lock", None)
                self.assertEqual(after, before)

    def test_empty_store_file_is_a_new_store(self):
        # A file created and never written (a crash at the first start).
        with Node() as node:
            self.assertEqual(node.stop(), 0)
            for extra in ("", "-wal", "-shm"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(node.store_file + extra)
            open(node.store_file, "wb").close()
            node.restart()
            node.command("/dm %s into an empty file" % node.peer_id, "  [sent]: into an empty file\n")
            self.assertEqual(node.stop(), 0)
            self.assertEqual([r["text"] for r in node.stored_messages()], ["into an empty file"])

    def test_store_is_readable_by_its_owner_only(self):
        with Node() as node:
            node.command("/dm %s private" % node.peer_id, "  [sent]: private\n")
            for suffix in ("", "-wal", "-shm"):
                path = node.store_file + suffix
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
            self.assertEqual(node.stop(), 0)
            # A store another program opened up is narrowed at the next start.
            os.chmod(node.store_file, 0o644)
            node.restart()
            self.assertEqual(stat.S_IMODE(os.stat(node.store_file).st_mode), 0o600)
            self.assertEqual(node.quit(), 0)

    def test_full_disk_loses_only_what_it_reports(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mount = tempfile.mkdtemp(prefix="orvi-full-")
        res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", mount],
                             capture_output=True)
        if res.returncode != 0:
            os.rmdir(mount)
            self.skipTest("mount is not permitted here: %s" % res.stderr.decode().strip())
        a = b = None
        try:
            a = Node(env={"ORVI_DATA_DIR": os.path.join(mount, "data")})
            b = Node(bootstrap=a.addr)
            connected(a, b)
            b.command("/dm %s before the disk filled" % a.peer_id, "  [sent]: before the disk filled\n")
            filler = os.path.join(mount, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                for _ in range(1024):  # the file system's size in 2 KiB blocks: bounded
                    os.write(fd, b"\0" * 2048)
                self.fail("the file system did not fill")
            except OSError:
                pass
            finally:
                os.close(fd)
            # To A: the journal's last page still has room, so it is kept
            # there and acknowledged, and shown; the database cannot take it.
            mark = a.mark()
            b.command("/dm %s while the disk is full" % a.peer_id, "  [sent]: while the disk is full\n")
            a.wait_for(re.compile(r"  \[not stored\] a message from %s \(kept in the journal, stored when there "
                                  r"is room\): .*full" % re.escape(b.label)), since=mark)
            a.wait_for(shown_box(b.label, "while the disk is full"), since=mark)
            # Too big for that page: neither journal nor database can keep
            # it, so it is not acknowledged; B keeps it.
            big = "a long one " + "x" * 5000
            mark = a.mark()
            b.send("/dm %s %s" % (a.peer_id, big))
            a.wait_for(re.compile(r"  \[not stored\] a message from %s \(not acknowledged; its sender will send it "
                                  r"again\): .*full" % re.escape(b.label)), since=mark)
            b.wait_for(re.compile(r"  \[queued for %s\]: a long one x" % re.escape(a.label)))
            self.assertNotIn("│ a long one", a.output())
            # From A: not stored, said so, and sent all the same.
            a.command("/dm %s written on a full disk" % b.peer_id,
                      re.compile(r"  \[not stored\] a message to %s: .*full.*\n(?:.*\n)*"
                                 r"  \[sent\]: written on a full disk\n" % re.escape(b.label)))
            b.wait_for(shown_box(a.label, "written on a full disk"))
            a.command("/peers", "    %s direct\n" % b.label)
            # Space again: B's next try is stored and shown, once, after the
            # journaled one, which the store takes first.
            os.unlink(filler)
            mark = b.mark()
            a.wait_for("  │ a long one x")
            b.wait_for(re.compile(r"  \[delivered to %s\]: a long one x" % re.escape(a.label)), since=mark)
            self.assertEqual([t for _, t, _ in history(a, b.peer_id)],
                             ["before the disk filled", "while the disk is full", big])
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.quit(), 0)
            self.assertEqual(a.count(shown_box(b.label, "while the disk is full")), 1)
            self.assertEqual(a.count("  │ a long one x"), 1)
            self.assertEqual([r["text"] for r in a.stored_messages()],
                             ["before the disk filled", "while the disk is full", big])
        finally:
            for n in (a, b):
                if n:
                    n.close()
            subprocess.run(["umount", mount], capture_output=True)
            os.rmdir(mount)


class JsPeerTest(unittest.TestCase):
    """A js-libp2p peer that knows only the written forms: plain text and
    ChatMessage payloads in direct messages."""

    def test_our_messages_are_read_and_its_plain_text_is_kept(self):
        from jspeer import DEFAULT_ACK, JsPeer

        texts = ["hello js", "unicode ✓ ünïcödé 😀", '{"type":"room_msg","room":"x","text":"not a room"}',
                 'quotes " and \\ backslash', "<b>markup</b> & more"]
        with Node() as a, JsPeer(kad=True) as js:
            js.dial(a.addr)
            ids = set()
            for text in texts:
                with self.subTest(text=text):
                    a.command("/dm %s %s" % (js.peer_id, text), "  [sent]: %s\n" % text)
                    got = js.wait_event(lambda e: e["event"] == "dm_request" and e["peer"] == a.peer_id,
                                        timeout=TIMEOUT)
                    request = read_direct_message(bytes.fromhex(got["hex"]))
                    self.assertEqual((request["from"], request["msg_type"]), (a.peer_id, "dm"))
                    self.assertEqual(shown_text(request["payload"]), text)
                    msg = chat_message(request["payload"])
                    self.assertEqual(msg["sender"], a.peer_id)
                    ids.add(msg["id"])
            self.assertEqual(len(ids), len(texts))

            # Plain text twice: two messages (no id, so never taken for a copy).
            for _ in range(2):
                reply = js.dm(data=direct_message(js.peer_id, "hi from js ✓".encode()), addr=a.addr)
                self.assertEqual(reply["data"], DEFAULT_ACK)
            a.wait_for(re.compile("(?s)" + re.escape(shown_box(js.peer_id[:12], "hi from js ✓")) + ".*"
                                  + re.escape(shown_box(js.peer_id[:12], "hi from js ✓"))))
            # A ChatMessage sent twice (its sender missed our answer): both
            # acknowledged, shown and kept once.
            copy = json.dumps({"id": "js-1", "sender": js.peer_id, "sender_name": None,
                               "content": {"Text": "sent twice"}, "timestamp": "2026-01-02T03:04:05+01:00",
                               "signature": []}).encode()
            for _ in range(2):
                reply = js.dm(data=direct_message(js.peer_id, copy), addr=a.addr)
                self.assertEqual(reply["data"], DEFAULT_ACK)
            a.wait_for(shown_box(js.peer_id[:12], "sent twice"))
            mine = [(f, t) for f, t, _ in history(a, js.peer_id)]
            label = js.peer_id[:12]
            self.assertEqual(mine, [("you", t) for t in texts] +
                             [(label, "hi from js ✓"), (label, "hi from js ✓"), (label, "sent twice")])
            self.assertEqual(a.quit(), 0, a.stderr())
            self.assertEqual(a.count(shown_box(label, "sent twice")), 1)
            rows = a.stored_messages("outgoing = 0")
            self.assertEqual([(r["peer"], r["text"]) for r in rows],
                             [(js.peer_id, "hi from js ✓")] * 2 + [(js.peer_id, "sent twice")])
            self.assertEqual(rows[2]["id"], "js-1")
            self.assertNotEqual(rows[0]["id"], rows[1]["id"])


if __name__ == "__main__":
    unittest.main()
