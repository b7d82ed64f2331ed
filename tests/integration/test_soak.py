"""Soak and fault test: 20 real nodes on loopback for several minutes with
random direct messages (console /dm), room messages (a browser's WebSocket
"chat" action), name registrations (console /register) and site fetches
(curl on the web interface's /browse route), while nodes are killed with
SIGKILL and started again on the same data directory and ports.

Checked at the end, from the consoles and, once every node has stopped,
from each node's store (orvi.db, read with sqlite3):
- every direct message the sender saw acknowledged ("[sent]" or, after it
  waited in the outbox, "[delivered to ...]", in any run of the sender) is
  in the receiver's messages table exactly once, and in the sender's as
  delivered; no direct message is stored twice or by another node, none
  is still queued at the end, and none is shown twice;
- an acknowledged message is shown by the receiver too, unless the
  receiver was killed after storing it and before showing it (counted
  apart; it is in the receiver's history);
- every room message is shown at most once by each run of each node, and
  one whose sender was not killed within 5 s is shown by every node that is
  never killed; a node stores no room message more often than it showed it;
- a restarted node has the same peer ID and an unchanged key file;
- the nodes that are never killed do not keep growing in memory (VmRSS) or
  open file descriptors (samples every 3 s after a warm-up; see
  growth_verdict);
- a site fetch that succeeds returns the site of the node the name belongs to;
- no node exits on its own, and every node still answers its console.

A direct message whose receiver or sender is away waits in the sender's
outbox (kept in its store across its own kills) and is sent when the
receiver is back; the soak's last phase lets every node come back, and
then waits for the outboxes to empty.

ORVI_SOAK_SECONDS sets the length of the traffic phase (default 180) and
ORVI_SOAK_NODES the number of nodes (default 20), ORVI_SOAK_SEED the seed of
the random choices; ORVI_SOAK_KEEP names a directory that receives every
node's output. The summary is printed and
written to soak-summary.txt next to the orvi-node binary."""
import datetime
import os
import random
import re
import sqlite3
import statistics
import sys
import threading
import time
import unittest
from collections import Counter, defaultdict

from nodelib import NODE, Node, NodeError
from test_web import curl, wait_listening
from wslib import WsClient

SECONDS = float(os.environ.get("ORVI_SOAK_SECONDS", "180"))
NODES = int(os.environ.get("ORVI_SOAK_NODES", "20"))
STEADY = min(5, NODES)  # never killed: the bootstrap node and the ones watched for growth
LOG = "warn,orvi_core::network=info"
SUMMARY = os.path.join(os.path.dirname(os.path.abspath(NODE)), "soak-summary.txt")

# Actions per second of traffic, and their shares.
RATE = 6.0
MIX = [("dm", 0.55), ("room", 0.12), ("register", 0.08), ("fetch", 0.25)]
KILL_EVERY = (6.0, 12.0)  # seconds between kills
DOWN_FOR = (0.5, 4.0)  # seconds a killed node stays down
MAX_DOWN = 3
SAMPLE_EVERY = 3.0
# After the traffic: every request has answered or timed out (10 s).
SETTLE = 15.0

# The sender's console once the receiver acknowledged a direct message.
ACKED_DM = re.compile(r"^  \[(?:sent|delivered to [^\]\n]+)\]: (soak-dm-\d+)$", re.M)
WAITED_DM = re.compile(r"^  \[delivered to [^\]\n]+\]: (soak-dm-\d+)$", re.M)
SHOWN_DM = re.compile(r"^  │ (soak-dm-\d+)$", re.M)
SHOWN_ROOM = re.compile(r"^  \[#global\] \S+: (soak-room-\d+)$", re.M)
PENDING, DELIVERED = 1, 2


def key_bytes(node):
    with open(os.path.join(node.data_dir, "identity.key"), "rb") as f:
        return f.read()


def growth_verdict(samples, margin):
    """(first-half median, second-half median, keeps growing?) of a list of
    values. A node keeps growing when each third of the samples sits above
    the third before it by more than half of margin(first median): a steady
    climb. A single step up (a burst whose memory the allocator keeps) raises
    one third only."""
    half = len(samples) // 2
    first = statistics.median(samples[:half])
    second = statistics.median(samples[half:])
    third = len(samples) // 3
    a, b, c = (statistics.median(samples[k * third:(k + 1) * third]) for k in range(3))
    step = margin(first) / 2
    return first, second, b - a > step and c - b > step


class Soak:
    def __init__(self):
        self.seed = int(os.environ.get("ORVI_SOAK_SEED", str(time.time_ns() % 10**9)))
        self.rng = random.Random(self.seed)
        self.nodes = []
        self.keys = []
        self.peer_ids = []
        self.lock = threading.Lock()  # nodes' run state against the sampler and fetchers
        self.counter = 0
        self.typed = []  # direct messages: (text, from index, to index, time)
        self.room_sent = []  # (text, from index, run index, time)
        self.registered = {}  # extra name -> node index
        self.register_sent = []  # (name, node index, run index)
        self.fetches = []  # (fetcher, target, name, status or None, body ok, error)
        self.fetch_threads = []
        self.kills = []  # (node index, time)
        self.down = {}  # node index -> time to start again
        self.samples = defaultdict(list)  # node index -> [(time, rss kB, fds)]
        self.failures = []
        self.web_errors = []
        self.end_peers = {}  # node index -> how many of the others /peers lists at the end

    def next_id(self):
        self.counter += 1
        return self.counter

    def start(self):
        for i in range(NODES):
            env = {"ORVI_LOG": LOG}
            bootstrap = self.nodes[0].addr if i else None
            node = Node(name="soak%d" % i, bootstrap=bootstrap, env=env)
            self.nodes.append(node)
            self.peer_ids.append(node.peer_id)
            self.keys.append(key_bytes(node))
        for node in self.nodes:
            node.wait_for("ORVI node listening on port %d" % node.port)
            wait_listening(node.web_port)
        # Warm-up: each node sees most of the others.
        deadline = time.monotonic() + 60
        for node in self.nodes:
            while time.monotonic() < deadline and self.connected(node) < NODES - 1:
                time.sleep(0.2)

    def connected(self, node):
        out = node.output()
        return sum(1 for p in self.peer_ids if p != node.peer_id and
                   ("  [+] Peer connected: " + p[:12]) in out)

    def live(self, steady_only=False):
        n = STEADY if steady_only else NODES
        return [i for i in range(n) if i not in self.down]

    # --- traffic -------------------------------------------------------

    def send_dm(self):
        # To any other node: one that is down gets it when it is back.
        a = self.rng.choice(self.live())
        b = self.rng.choice([i for i in range(NODES) if i != a])
        text = "soak-dm-%d" % self.next_id()
        node = self.nodes[a]
        self.typed.append((text, a, b, time.time()))
        node.send("/dm %s %s" % (self.peer_ids[b], text))

    def send_room(self):
        a = self.rng.choice(self.live())
        text = "soak-room-%d" % self.next_id()
        try:
            ws = WsClient(self.nodes[a].web_port, timeout=10)
            try:
                ws.recv_text(timeout=10)  # identity
                ws.send_json({"action": "chat", "room": "global", "text": text})
            finally:
                ws.close_cleanly(timeout=10)
            self.room_sent.append((text, a, self.nodes[a].runs - 1, time.time()))
        except (OSError, TimeoutError, ConnectionError) as e:
            self.web_errors.append("room message through node %d: %r" % (a, e))

    def register(self):
        a = self.rng.choice(self.live())
        name = "s%dx%d" % (a, self.next_id())
        node = self.nodes[a]
        self.register_sent.append((name, a, node.runs - 1))
        node.send("/register " + name)
        self.registered[name] = a

    def fetch(self):
        live = self.live()
        fetcher = self.rng.choice(live)
        target = self.rng.choice([i for i in range(NODES) if i != fetcher])
        names = ["soak%d" % target] + [n for n, i in self.registered.items() if i == target]
        name = self.rng.choice(names)
        run = self.nodes[fetcher].runs
        port = self.nodes[fetcher].web_port

        def work():
            try:
                status, _, body = curl("http://127.0.0.1:%d/browse/%s.orvi/" % (port, name),
                                       timeout=30)
                right = b"<title>soak%d.orvi</title>" % target in body
                with self.lock:
                    self.fetches.append((fetcher, target, name, status, right, None))
            except AssertionError as e:
                with self.lock:
                    killed = self.nodes[fetcher].runs != run or fetcher in self.down
                    self.fetches.append((fetcher, target, name, None, False,
                                         "fetcher killed" if killed else str(e)))

        t = threading.Thread(target=work, daemon=True)
        t.start()
        self.fetch_threads.append(t)

    # --- faults --------------------------------------------------------

    def kill_one(self):
        candidates = [i for i in range(STEADY, NODES) if i not in self.down]
        if not candidates or len(self.down) >= MAX_DOWN:
            return
        i = self.rng.choice(candidates)
        with self.lock:
            self.nodes[i].kill()
            self.down[i] = time.monotonic() + self.rng.uniform(*DOWN_FOR)
        self.kills.append((i, time.time()))

    def restart_due(self):
        for i, when in list(self.down.items()):
            if time.monotonic() < when:
                continue
            node = self.nodes[i]
            try:
                peer_id = node.restart()
                node.wait_for("ORVI node listening on port %d" % node.port)
                wait_listening(node.web_port)
            except (NodeError, AssertionError) as e:
                self.failures.append("node %d did not start again: %s" % (i, str(e)[-1000:]))
                with self.lock:
                    self.down[i] = float("inf")
                continue
            if peer_id != self.peer_ids[i]:
                self.failures.append("node %d came back as %s, was %s" % (i, peer_id, self.peer_ids[i]))
            if key_bytes(node) != self.keys[i]:
                self.failures.append("node %d: key file changed by a restart" % i)
            with self.lock:
                del self.down[i]

    def sample(self, stop):
        # The first seconds of traffic fill caches and connection tables.
        if stop.wait(min(20.0, SECONDS / 10)):
            return
        while not stop.wait(SAMPLE_EVERY):
            with self.lock:
                for i in self.live(steady_only=True):
                    try:
                        self.samples[i].append((time.monotonic(), self.nodes[i].rss_kb(),
                                                self.nodes[i].fd_count()))
                    except (OSError, NodeError):
                        pass

    def check_unexpected_exits(self):
        for i in self.live():
            node = self.nodes[i]
            if not node.alive:
                self.failures.append("node %d exited on its own (code %s):\n%s" % (
                    i, node.proc.returncode, node.stderr()[-3000:]))
                with self.lock:
                    self.down[i] = float("inf")

    def run(self):
        actions = [a for a, _ in MIX]
        weights = [w for _, w in MIX]
        handlers = {"dm": self.send_dm, "room": self.send_room, "register": self.register,
                    "fetch": self.fetch}
        stop = threading.Event()
        sampler = threading.Thread(target=self.sample, args=(stop,), daemon=True)
        sampler.start()
        end = time.monotonic() + SECONDS
        next_kill = time.monotonic() + self.rng.uniform(*KILL_EVERY)
        while time.monotonic() < end:
            if len(self.live()) < 2:
                self.failures.append("fewer than two nodes left running")
                break
            try:
                handlers[self.rng.choices(actions, weights)[0]]()
            except BrokenPipeError:
                pass  # a node that ended on its own; reported below
            if time.monotonic() >= next_kill:
                self.kill_one()
                next_kill = time.monotonic() + self.rng.uniform(*KILL_EVERY)
            self.restart_due()
            self.check_unexpected_exits()
            time.sleep(self.rng.expovariate(RATE))
        # Everyone comes back, and every exchange ends.
        for i in self.down:
            if self.down[i] != float("inf"):
                self.down[i] = 0
        self.restart_due()
        for t in self.fetch_threads:
            t.join(timeout=60)
        time.sleep(SETTLE)
        self.wait_for_outboxes()
        stop.set()
        sampler.join()
        self.check_unexpected_exits()

    # --- results -------------------------------------------------------

    def stored(self, i, where):
        try:
            return self.nodes[i].stored_messages(where)
        except sqlite3.Error as e:
            self.failures.append("node %d: its store cannot be read: %s" % (i, e))
            return []

    def wait_for_outboxes(self, limit=60.0):
        """Waits (at most `limit` seconds) until no node's store holds a
        direct message that waits for its peer."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            waiting = sum(len(self.stored(i, "outgoing = 1 AND state = %d" % PENDING)) for i in self.live())
            if not waiting:
                return
            time.sleep(1.0)

    def analyse(self):
        """After every node has stopped: the consoles and the stores."""
        r = {"dm_sent": 0, "dm_acked": 0, "dm_stored": 0, "dm_shown": 0, "dm_lost": 0, "dm_duplicates": 0,
             "dm_stored_not_shown": 0, "dm_unacked_delivered": 0, "dm_pending": 0}
        shown = Counter()
        acked = set()
        waited = set()
        for node in self.nodes:
            for out in node.all_output():
                shown.update(SHOWN_DM.findall(out))
                acked.update(ACKED_DM.findall(out))
                waited.update(WAITED_DM.findall(out))
        r["dm_waited"] = len(waited)
        received = []  # per node: Counter of texts stored as received
        written = []  # per node: text -> [states] of the node's own copies
        for i in range(NODES):
            rows = self.stored(i, "kind = 0 AND text LIKE 'soak-dm-%'")
            received.append(Counter(row["text"] for row in rows if not row["outgoing"]))
            mine = defaultdict(list)
            for row in rows:
                if row["outgoing"]:
                    mine[row["text"]].append(row["state"])
            written.append(mine)
        killed = {i for i, _ in self.kills}
        lost = []
        for text, a, b, _ in self.typed:
            r["dm_sent"] += 1
            stored = received[b][text]
            own = written[a].get(text, [])
            r["dm_stored"] += stored > 0
            r["dm_shown"] += shown[text] > 0
            elsewhere = [i for i in range(NODES) if i != b and received[i][text]]
            if elsewhere:
                self.failures.append("%s (node %d to node %d) stored by nodes %s" % (text, a, b, elsewhere))
            if stored > 1 or len(own) > 1 or shown[text] > 1:
                r["dm_duplicates"] += 1
                self.failures.append("%s (node %d to node %d): stored %d times by the receiver, %d times by "
                                     "the sender, shown %d times" % (text, a, b, stored, len(own), shown[text]))
            if stored and not own:
                self.failures.append("%s (node %d to node %d) stored by the receiver, not by the sender"
                                     % (text, a, b))
            if PENDING in own:
                r["dm_pending"] += 1
                self.failures.append("%s (node %d to node %d) still waits in the outbox" % (text, a, b))
            if text in acked:
                r["dm_acked"] += 1
                if not stored:
                    r["dm_lost"] += 1
                    lost.append("%s (node %d to node %d)" % (text, a, b))
                if own != [DELIVERED]:
                    self.failures.append("%s (node %d to node %d) acknowledged; the sender keeps it as %s"
                                         % (text, a, b, own))
                if stored and not shown[text]:
                    # Stored, then the receiver was killed before it showed
                    # it: a copy sent again is acknowledged, not shown.
                    if b in killed:
                        r["dm_stored_not_shown"] += 1
                    else:
                        self.failures.append("%s (node %d to node %d) stored, never shown, and node %d was "
                                             "never killed" % (text, a, b, b))
            elif stored:
                r["dm_unacked_delivered"] += 1
        if lost:
            self.failures.append("acknowledged but not in the receiver's store: " + ", ".join(lost[:20]))

        r["room_sent"] = len(self.room_sent)
        r["room_shown"] = 0
        r["room_dup_in_run"] = 0
        r["room_again_after_restart"] = 0
        r["room_shown_steady"] = 0
        r["room_stored"] = 0
        for i, node in enumerate(self.nodes):
            across = Counter()
            for out in node.all_output():
                c = Counter(SHOWN_ROOM.findall(out))
                across.update(c.keys())
                for text, n in c.items():
                    if n > 1:
                        r["room_dup_in_run"] += 1
                        self.failures.append("node %d showed %s %d times in one run" % (i, text, n))
            r["room_shown"] += len(across)
            shown_all = Counter()
            for out in node.all_output():
                shown_all.update(SHOWN_ROOM.findall(out))
            rows = self.stored(i, "kind = 1 AND text LIKE 'soak-room-%'")
            kept = Counter(row["text"] for row in rows if not row["outgoing"])
            own = Counter(row["text"] for row in rows if row["outgoing"])
            r["room_stored"] += sum(kept.values())
            for text, n in kept.items():
                if n > shown_all[text]:
                    self.failures.append("node %d stored %s %d times, showed it %d times" % (
                        i, text, n, shown_all[text]))
            for text, n in own.items():
                if n > 1:
                    self.failures.append("node %d stored its own %s %d times" % (i, text, n))
            if i < STEADY:
                r["room_shown_steady"] += len(across)
            r["room_again_after_restart"] += sum(1 for n in across.values() if n > 1)

        # A room message whose sender lived on for a while reached its
        # peers; the nodes never killed are always among them or among the
        # peers that relay it.
        killed_at = defaultdict(list)
        for i, t in self.kills:
            killed_at[i].append(t)
        reach = defaultdict(set)
        for i in range(STEADY):
            for out in self.nodes[i].all_output():
                for text in SHOWN_ROOM.findall(out):
                    reach[text].add(i)
        missed = []
        for text, a, _, at in self.room_sent:
            if any(at <= t <= at + 5.0 for t in killed_at[a]):
                continue
            missing = [i for i in range(STEADY) if i != a and i not in reach[text]]
            if missing:
                missed.append("%s from node %d not shown by %s" % (text, a, missing))
        if missed:
            self.failures.append("room messages that did not reach the nodes never killed: "
                                 + "; ".join(missed[:10]))

        r["registered"] = len(self.register_sent)
        r["registered_shown"] = sum(
            1 for name, a, run in self.register_sent
            if "  ║  %s.orvi is now yours." % name in self.nodes[a].all_output()[run])
        ok = [f for f in self.fetches if f[3] == 200 and f[4]]
        wrong = [f for f in self.fetches if f[3] == 200 and not f[4]]
        for f in wrong:
            self.failures.append("fetch of %s.orvi through node %d returned another site" % (f[2], f[0]))
        errors = [f for f in self.fetches if f[5] not in (None, "fetcher killed")]
        for f in errors[:5]:
            self.failures.append("fetch of %s.orvi through node %d: %s" % (f[2], f[0], f[5]))
        r["fetches"] = len(self.fetches)
        r["fetch_ok"] = len(ok)
        r["fetch_status"] = dict(Counter(f[3] for f in self.fetches if f[3] != 200 or not f[4]))
        if not ok:
            self.failures.append("no site fetch succeeded")

        r["memory"] = []
        for i in range(STEADY):
            samples = self.samples[i]
            if len(samples) < 6:
                self.failures.append("node %d: only %d memory samples" % (i, len(samples)))
                continue
            rss1, rss2, rss_grows = growth_verdict([rss for _, rss, _ in samples],
                                                   lambda m: max(0.10 * m, 4096))
            fd1, fd2, fd_grows = growth_verdict([fd for _, _, fd in samples], lambda m: 8)
            r["memory"].append((i, samples[0][1], rss1, rss2, samples[-1][1],
                                samples[0][2], fd1, fd2, samples[-1][2]))
            # A sanitizer build holds freed memory back on purpose (ASan's
            # quarantine, TSan's shadow), so its growth says nothing.
            if rss_grows and not os.environ.get("ORVI_SANITIZER"):
                self.failures.append("node %d: memory keeps growing: %s kB" % (
                    i, [rss for _, rss, _ in samples]))
            if fd_grows:
                self.failures.append("node %d: file descriptors keep growing: %s" % (
                    i, [fd for _, _, fd in samples]))
        return r

    def summary(self, r):
        lines = [
            "Soak: %d nodes (%d never killed), %.0f s of traffic, %d kills and restarts "
            "(ORVI_SOAK_SEED=%d)" % (NODES, STEADY, SECONDS, len(self.kills), self.seed),
            "Direct messages: %d sent, %d acknowledged, %d stored by their receivers, %d shown, %d lost "
            "(acknowledged, not stored), %d stored or shown twice, %d still waiting at the end" % (
                r["dm_sent"], r["dm_acked"], r["dm_stored"], r["dm_shown"], r["dm_lost"], r["dm_duplicates"],
                r["dm_pending"]),
            "  delivered after waiting in the outbox: %d; stored and not shown (receiver killed in between): "
            "%d; delivered without the sender seeing the acknowledgement: %d" % (
                r["dm_waited"], r["dm_stored_not_shown"], r["dm_unacked_delivered"]),
            "Room messages: %d sent, %d shown of %d possible (node and message pairs), "
            "%d shown twice in one run, %d shown again after a restart, %d stored" % (
                r["room_sent"], r["room_shown"], r["room_sent"] * (NODES - 1),
                r["room_dup_in_run"], r["room_again_after_restart"], r["room_stored"]),
            "  by the nodes never killed: %d of %d possible" % (
                r["room_shown_steady"],
                sum(STEADY - (m[1] < STEADY) for m in self.room_sent)),
            "Names: %d registered on the console, %d confirmed" % (r["registered"],
                                                                  r["registered_shown"]),
            "Site fetches: %d, %d ok, failed by status: %s" % (r["fetches"], r["fetch_ok"],
                                                             r["fetch_status"]),
            "Web errors: %d" % len(self.web_errors),
            "Memory and descriptors of the nodes never killed "
            "(first sample, first-half median, second-half median, last):",
        ]
        for i, rs0, rs1, rs2, rsn, fd0, fd1, fd2, fdn in r["memory"]:
            lines.append("  node %d: VmRSS %d / %d / %d / %d kB; fds %d / %g / %g / %d" % (
                i, rs0, rs1, rs2, rsn, fd0, fd1, fd2, fdn))
        if self.end_peers:
            lines.append("Peers listed by /peers at the end (of %d): nodes never killed %s, "
                         "the others %s" % (NODES - 1,
                                            [self.end_peers.get(i) for i in range(STEADY)],
                                            [self.end_peers.get(i) for i in range(STEADY, NODES)]))
        lines.append("Failures: %d" % len(self.failures))
        lines += ["  " + f.splitlines()[0][:300] for f in self.failures[:30]]
        return "\n".join(lines) + "\n"

    def final_checks(self):
        # Every node still answers its console, and leaves cleanly.
        answer = re.compile(r"  Connected peers \(\d+\):\n(?:    .*\n)*|  No peers connected\.\n")
        for i in self.live():
            try:
                listing = self.nodes[i].command("/peers", answer, timeout=30).group(0)
                self.end_peers[i] = sum(1 for p in self.peer_ids if p[:12] in listing)
            except NodeError as e:
                self.failures.append("node %d does not answer its console: %s" % (i, str(e)[-500:]))
        for i in self.live():
            try:
                if self.nodes[i].quit() != 0:
                    self.failures.append("node %d: /quit did not exit with 0" % i)
            except (NodeError, OSError) as e:
                self.failures.append("node %d did not quit: %s" % (i, str(e)[-500:]))
        for i, node in enumerate(self.nodes):
            for err in node.past_errors + [node.stderr()]:
                if "AddressSanitizer" in err or "runtime error:" in err:
                    self.failures.append("sanitizer report from node %d:\n%s" % (i, err))

    def keep_outputs(self, directory):
        os.makedirs(directory, exist_ok=True)
        for i, node in enumerate(self.nodes):
            for run, out in enumerate(node.all_output()):
                with open(os.path.join(directory, "node%02d-run%d.txt" % (i, run)), "w") as f:
                    f.write(out)
        with open(os.path.join(directory, "room-sent.txt"), "w") as f:
            for text, a, run, at in self.room_sent:
                f.write("%s node %d run %d at %s\n" % (
                    text, a, run, datetime.datetime.fromtimestamp(at, datetime.timezone.utc).isoformat()))

    def close(self):
        if os.environ.get("ORVI_SOAK_KEEP"):
            self.keep_outputs(os.environ["ORVI_SOAK_KEEP"])
        for node in self.nodes:
            node.close()


class SoakTest(unittest.TestCase):
    def test_soak(self):
        soak = Soak()
        try:
            soak.start()
            soak.run()
            soak.final_checks()
            results = soak.analyse()
            text = soak.summary(results)
        finally:
            soak.close()
        sys.stdout.write("\n" + text)
        with open(SUMMARY, "w") as f:
            f.write(text)
            f.write("\nSamples (seconds into the soak, VmRSS kB, fds):\n")
            for i in range(STEADY):
                if soak.samples[i]:
                    t0 = soak.samples[0][0][0]
                    f.write("  node %d: %s\n" % (i, " ".join(
                        "%.0f:%d:%d" % (t - t0, rss, fd) for t, rss, fd in soak.samples[i])))
        self.assertEqual(soak.failures, [], text)


if __name__ == "__main__":
    unittest.main()
