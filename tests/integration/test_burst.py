"""Five nodes in a mesh, a browser on each, and a burst of room messages from
every browser at once. Every node keeps answering its console and its
browsers while the burst goes on, and shows every message of the others
exactly once."""
import collections
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nodelib import Node  # noqa: E402
from wslib import WsClient  # noqa: E402

NODES = 5
# Messages sent by each browser; ORVI_BURST_MESSAGES makes the burst smaller
# on a machine that is too slow for the full one.
PER_NODE = int(os.environ.get("ORVI_BURST_MESSAGES", "2000"))
# The whole burst must have been shown everywhere within this.
DELIVERY_LIMIT = 240


def text_of(sender, i):
    return "burst %s %d" % (sender, i)


class Reader(threading.Thread):
    """Reads one browser connection to its end, keeping what it was told."""

    def __init__(self, ws):
        super().__init__(daemon=True)
        self.ws = ws
        self.room = {}
        self.other = []
        self.lock = threading.Lock()
        self.error = None

    def run(self):
        try:
            while True:
                event = self.ws.recv_json(timeout=DELIVERY_LIMIT)
                with self.lock:
                    if event.get("type") == "room_message":
                        key = (event["sender_name"], event["text"])
                        self.room[key] = self.room.get(key, 0) + 1
                    else:
                        self.other.append((time.monotonic(), event))
        except Exception as e:  # the connection closed at the end of the test
            self.error = e

    def room_count(self):
        with self.lock:
            return len(self.room)

    def wait_other(self, pred, since, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for at, event in self.other:
                    if at >= since and pred(event):
                        return at
            time.sleep(0.005)
        return None


class BurstTest(unittest.TestCase):
    def test_room_burst_from_every_browser(self):
        names = ["burst%d" % i for i in range(NODES)]
        nodes = []
        try:
            nodes.append(Node(name=names[0]))
            for i in range(1, NODES):
                nodes.append(Node(name=names[i], bootstrap=nodes[0].addr))
            # A full mesh: every node lists every other one (nodes of other
            # tests on this machine may show up too, found by mDNS).
            deadline = time.monotonic() + 60
            for n in nodes:
                while True:
                    mark = n.mark()
                    n.send("/peers")
                    n.wait_for("  Connected peers (", since=mark)
                    out = n.output()
                    listed = out[out.rfind("  Connected peers ("):]
                    if all("    %s" % m.label in listed for m in nodes if m is not n):
                        break
                    self.assertLess(time.monotonic(), deadline, "no full mesh:\n" + n.output())
                    time.sleep(0.5)

            clients = [WsClient(n.web_port) for n in nodes]
            readers = []
            for ws in clients:
                self.assertEqual(ws.recv_json()["type"], "identity")
                reader = Reader(ws)
                reader.start()
                readers.append(reader)

            def send_all(i):
                for k in range(PER_NODE):
                    clients[i].send_json({"action": "chat", "text": text_of(names[i], k)})

            senders = [threading.Thread(target=send_all, args=(i,)) for i in range(NODES)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(timeout=DELIVERY_LIMIT)

            # While the burst is still being handled, every console answers.
            for n in nodes:
                n.command("/peers", "  Connected peers (", timeout=DELIVERY_LIMIT)

            # Every message of the others shows once on every node, on its
            # console and in its browser.
            expected = (NODES - 1) * PER_NODE
            deadline = time.monotonic() + DELIVERY_LIMIT
            while time.monotonic() < deadline and any(r.room_count() < expected for r in readers):
                time.sleep(0.2)
            time.sleep(2)  # copies still travelling may not show again
            for i, (n, reader) in enumerate(zip(nodes, readers)):
                shown = collections.Counter(n.output().splitlines(keepends=True))
                with reader.lock:
                    room = dict(reader.room)
                missing = []
                for j in range(NODES):
                    for k in range(PER_NODE):
                        key = (names[j], text_of(names[j], k))
                        line = "  [#global] %s: %s\n" % key
                        if j == i:
                            if key in room or shown[line]:
                                missing.append((key, "own message shown"))
                            continue
                        if room.get(key) != 1 or shown[line] != 1:
                            missing.append((key, room.get(key), shown[line]))
                self.assertEqual(missing[:5], [], "node %d: %d messages not shown exactly once" %
                                 (i, len(missing)))

            # No node stalled: once the burst has been shown, each one
            # answers its console and a browser's action at once.
            for i, n in enumerate(nodes):
                sent_at = time.monotonic()
                n.command("/peers", "  Connected peers (", timeout=DELIVERY_LIMIT)
                console_delay = time.monotonic() - sent_at
                sent_at = time.monotonic()
                clients[i].send_json({"action": "dm", "peer_id": nodes[(i + 1) % NODES].peer_id,
                                      "text": "after the burst"})
                got = readers[i].wait_other(lambda e: e.get("type") == "dm_sent", sent_at, DELIVERY_LIMIT)
                self.assertIsNotNone(got, "node %d did not answer its browser" % i)
                self.assertLess(console_delay, 1.0, "node %d: console" % i)
                self.assertLess(got - sent_at, 1.0, "node %d: browser" % i)
            for ws in clients:
                ws.close()
        finally:
            for n in nodes:
                n.close()


if __name__ == "__main__":
    unittest.main()
