#!/usr/bin/env python3
"""GossipSub through a mesh of 10 nodes: delivery rate and latency, our
nodes side by side with js-libp2p nodes on this machine.

Each side is 10 processes on 127.0.0.1 (ours: `p2p_node`; js: `peer.mjs`
with GossipSub signing every message, ORVI_JS_GOSSIPSUB=sign), connected as a
ring with four chords, every node dialling one or two others:

    ring i -> i+1 (mod 10); chords 0 -> 3, 2 -> 5, 4 -> 7, 6 -> 9, 8 -> 1

Every node has three neighbours; from node 0, the publisher, nodes 5 and 7
are three hops away. All subscribe to "orvi/chat/room/global"; the script
waits until every node has a mesh and the mesh reaches every node from the
publisher, then sends a few warm-up messages.

A round publishes `count` messages (or as many as fit in `seconds`) of
`size` bytes from node 0 in batches (`gossip_publish_many`, a loop inside
the node, the same on both sides), keeping at most `window` messages in
flight: a new batch goes out once the slowest of the 9 receivers has seen
all but window - batch of the published ones. Receivers record each arrival
in the node (`gossip_bench_start`/`gossip_bench_stop`) and report progress
every few messages. A message is delivered when all 9 have it; the rate is
delivered messages over the time from the first publish to the last
arrival. Latency is per message and receiver, from the send time the
publisher wrote into the payload to the arrival time stamped by the
receiver. Both stamps are CLOCK_MONOTONIC, which is one clock for every
process on a Linux machine; the script checks each node's clock against its
own before the rounds. A second kind of round sends one message at a time
(publish, wait for all 9) for the latency of an idle mesh.

Every message must arrive exactly once at each of the 9: losses (missing
after a drain of `drain` seconds) and duplicates are counted, and so are
stalls (no progress for `stall` seconds while messages are outstanding).

Rounds of the two sides alternate over the same two meshes, so slow spells
of the shared machine hit both. The result is a Markdown section between
"<!-- gossip:begin -->" and "<!-- gossip:end -->" of the output file
(default BENCHMARKS.md).

    python3 bench/bench_gossip.py                      # 5 rounds per side
    python3 bench/bench_gossip.py --rounds 2 --out /tmp/g.md
"""

import argparse
import atexit
import json
import os
import shlex
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from jspeer import JsPeer, JsPeerError  # noqa: E402
from benchlib import (LIVE, on_signal, stop_all,  # noqa: E402
                      cpu_jiffies, goal, goals_comment, libp2p_version, machine,  # noqa: E402
                      raise_fd_limit, times, wait_for_quiet, write_section)

BEGIN = "<!-- gossip:begin -->"
END = "<!-- gossip:end -->"
TOPIC = "orvi/chat/room/global"
NODES = 10
EDGES = [(i, (i + 1) % NODES) for i in range(NODES)] + [(0, 3), (2, 5), (4, 7), (6, 9), (8, 1)]
# Our node's mesh settings, given to js as well so both build the same mesh.
OUR_MESH = {"D": 2, "Dlo": 1, "Dhi": 4, "Dout": 1, "Dlazy": 6, "gossipFactor": 0.25,
            "heartbeatInterval": 5000, "mcacheLength": 5, "mcacheGossip": 3}
TITLE = {"ours": "orvi-node", "js": "js-libp2p"}



def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def proc_cpu_s(pid):
    """User + system CPU seconds of a live process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def now_us():
    return time.monotonic_ns() // 1000


class Mesh:
    """The 10 processes of one side, connected and subscribed."""

    def __init__(self, side, args):
        self.side = side
        self.nodes = []
        self.next_seq = 0
        for _ in range(NODES):
            if side == "ours":
                # Without Kademlia, whose bootstrap would connect every pair.
                env = dict(os.environ, ORVI_TEST_NO_KAD="1")
                peer = JsPeer(command=[args.p2p_node], start_timeout=60, env=env)
            else:
                env = dict(os.environ, ORVI_JS_GOSSIPSUB="sign")
                if not args.js_defaults:
                    env["ORVI_JS_GOSSIP_OPTS"] = json.dumps(OUR_MESH)
                peer = JsPeer(connection_monitor=False, node=args.node, start_timeout=120, env=env)
            LIVE.append(peer)
            self.nodes.append(peer)
        self.index = {n.peer_id: i for i, n in enumerate(self.nodes)}
        for n in self.nodes:
            n.call("gossip_subscribe", topic=TOPIC, timeout=30)
        for a, b in EDGES:
            self.nodes[a].call("dial", addr=self.nodes[b].addr, timeout_ms=20_000)
        self.check_clocks()
        self.check_topology()

    def check_topology(self):
        """Each node must be connected to its three neighbours only."""
        want = [set() for _ in range(NODES)]
        for a, b in EDGES:
            want[a].add(b)
            want[b].add(a)
        deadline = time.monotonic() + 10
        while True:
            have = [{self.index.get(c["peer"]) for c in n.connections()} for n in self.nodes]
            if have == want:
                return
            if time.monotonic() > deadline:
                raise JsPeerError("%s nodes are not connected as dialled: %s"
                                  % (self.side, [sorted(h, key=str) for h in have]))
            time.sleep(0.5)

    def check_clocks(self):
        """Every node must stamp on the driver's CLOCK_MONOTONIC."""
        for n in self.nodes:
            before = now_us()
            there = n.call("gossip_bench_start", topic="orvi/bench/clock", timeout=30)["now_us"]
            after = now_us()
            n.call("gossip_bench_stop", timeout=30)
            if not before <= there <= after:
                raise JsPeerError("%s node clock %d us is outside [%d, %d]: not CLOCK_MONOTONIC"
                                  % (self.side, there, before, after))

    def mesh_ready(self):
        """Whether every node has a mesh and the messages of node 0 (sent to
        all its subscribed neighbours, then along mesh links) reach all."""
        mesh, subs = [], []
        for n in self.nodes:
            r = n.call("gossip_peers", topic=TOPIC, timeout=30)
            mesh.append({self.index[p] for p in r["mesh"] if p in self.index})
            subs.append({self.index[p] for p in r["subscribers"] if p in self.index})
        if any(not m for m in mesh):
            return False, mesh
        reached = {0} | subs[0]
        todo = list(reached)
        while todo:
            for j in mesh[todo.pop()]:
                if j not in reached:
                    reached.add(j)
                    todo.append(j)
        return len(reached) == NODES, mesh

    def wait_mesh(self, limit_s):
        t0 = time.monotonic()
        deadline = t0 + limit_s
        ok, mesh = False, []
        while time.monotonic() < deadline:
            ok, mesh = self.mesh_ready()
            if ok:
                break
            time.sleep(0.5)
        return ok, time.monotonic() - t0, mesh

    def close(self):
        for n in self.nodes:
            if n in LIVE:
                LIVE.remove(n)
        for n in self.nodes:
            try:
                n.close(timeout=10)
            except JsPeerError:
                pass


class Progress:
    """The arrival counts the receivers report."""

    def __init__(self, receivers):
        self.receivers = receivers
        self.count = [0] * len(receivers)

    def update(self):
        for i, r in enumerate(self.receivers):
            for ev in r.events(clear=True):
                if ev.get("event") == "gossip_bench_progress":
                    self.count[i] = max(self.count[i], ev["count"])
        return min(self.count)

    def wait(self, target, stall_s):
        """Waits until every receiver reports at least target arrivals; False
        when no receiver made progress for stall_s seconds."""
        last = self.update()
        last_sum = sum(self.count)
        quiet_since = time.monotonic()
        while last < target:
            i = self.count.index(last)
            try:
                self.receivers[i].wait_event(
                    lambda e: e.get("event") == "gossip_bench_progress" and e["count"] >= target,
                    timeout=0.2, consume=False)
            except JsPeerError:
                pass
            last = self.update()
            if sum(self.count) != last_sum:
                last_sum = sum(self.count)
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since > stall_s:
                return False
        return True


def run_round(mesh, args, count, window, batch, seconds, report_every):
    """One publishing round; returns its measurements."""
    publisher, receivers = mesh.nodes[0], mesh.nodes[1:]
    for r in receivers:
        r.call("gossip_bench_start", topic=TOPIC, report_every=report_every, timeout=30)
        r.events(clear=True)
    progress = Progress(receivers)
    procs = [n.proc.pid for n in mesh.nodes]
    cpu0 = sum(proc_cpu_s(p) for p in procs)
    all0, idle0 = cpu_jiffies()
    self0 = sum(os.times()[:2])

    first_seq = mesh.next_seq
    published, errors, stalls, first_error = 0, 0, 0, None
    t0 = time.monotonic()
    while published < count and (seconds is None or time.monotonic() - t0 < seconds):
        target = published + batch - window
        # Progress is reported every report_every arrivals: round down.
        target -= target % report_every if target > 0 else 0
        if target > 0 and not progress.wait(target, args.stall):
            stalls += 1
            print("  %s: stall at %d published, receivers at %s"
                  % (mesh.side, published, progress.count), file=sys.stderr, flush=True)
            if stalls >= 3:
                break
        n = min(batch, count - published)
        reply = publisher.call("gossip_publish_many", topic=TOPIC, count=n, size=args.size,
                               seq=mesh.next_seq, timeout=120)
        mesh.next_seq += n
        published += n
        errors += reply["errors"]
        first_error = first_error or reply.get("error")
    # Drain: wait for the rest (gossip repairs losses only at heartbeats).
    whole = published - published % report_every
    if not progress.wait(whole, args.drain):
        stalls += 1
    if published % report_every:
        time.sleep(0.5)
    driver_s = time.monotonic() - t0

    cpu = sum(proc_cpu_s(p) for p in procs) - cpu0
    all1, idle1 = cpu_jiffies()
    hz = os.sysconf("SC_CLK_TCK")
    capacity = (all1 - all0) / hz
    other = ((all1 - idle1) - (all0 - idle0)) / hz - cpu - (sum(os.times()[:2]) - self0)
    stops = [r.call("gossip_bench_stop", timeout=60) for r in receivers]

    seqs = range(first_seq, first_seq + published)
    arrivals = {s: [] for s in seqs}   # seq -> [arrived_us] over receivers
    sent = {}
    dups = 0
    latency = []
    for st in stops:
        got = set()
        for seq, sent_us, arrived_us in st["records"]:
            if seq not in arrivals:
                continue
            if seq in got:
                dups += 1
                continue
            got.add(seq)
            sent[seq] = sent_us
            arrivals[seq].append(arrived_us)
            latency.append((arrived_us - sent_us) / 1000.0)
    complete = [s for s in seqs if len(arrivals[s]) == len(receivers)]
    lost = sum(len(receivers) - len(arrivals[s]) for s in seqs)
    rate = float("nan")
    if complete:
        start_us = min(sent.values())
        end_us = max(max(arrivals[s]) for s in complete)
        rate = len(complete) / max(1e-6, (end_us - start_us) / 1e6)
    return {
        "published": published,
        "publish_errors": errors,
        "first_error": first_error,
        "delivered": len(complete),
        "rate": rate,
        "latency": latency,
        "lost": lost,
        "dups": dups,
        "stalls": stalls,
        "driver_s": driver_s,
        "cpu_s": cpu,
        "other": max(0.0, other) / max(capacity, 1e-9),
        "nodes_share": cpu / max(capacity, 1e-9),
        "dropped_frames": sum(st.get("dropped_frames", 0) for st in stops),
    }


def summary(values, fmt):
    vals = [v for v in values if v == v]
    if not vals:
        return "–"
    med = statistics.median(vals)
    if min(vals) == max(vals):
        return fmt.format(med)
    return (fmt + " ({}–{})").format(med, fmt.format(min(vals)), fmt.format(max(vals)))


def side_table(side, rounds, idle, args):
    lines = ["| measure | median (min–max) over %d rounds |" % len(rounds), "|---|---|"]

    def add(label, key, fmt):
        lines.append("| %s | %s |" % (label, summary([r[key] for r in rounds], fmt)))

    add("messages published per round", "published", "{:,.0f}")
    add("delivered messages/s (all 9 receivers)", "rate", "{:,.0f}")
    for r in rounds:
        r["lat_med"] = statistics.median(r["latency"]) if r["latency"] else float("nan")
        r["lat_p99"] = percentile(r["latency"], 0.99)
        r["cpu_per_k"] = 1000.0 * r["cpu_s"] / max(1, r["published"])
    add("latency median, loaded", "lat_med", "{:.1f} ms")
    add("latency p99, loaded", "lat_p99", "{:.1f} ms")
    if idle:
        for r in idle:
            r["lat_med"] = statistics.median(r["latency"]) if r["latency"] else float("nan")
            r["lat_p99"] = percentile(r["latency"], 0.99)
        lines.append("| latency median, one in flight | %s |"
                     % summary([r["lat_med"] for r in idle], "{:.2f} ms"))
        lines.append("| latency p99, one in flight | %s |"
                     % summary([r["lat_p99"] for r in idle], "{:.2f} ms"))
    add("CPU of the 10 nodes per 1,000 messages", "cpu_per_k", "{:.2f} s")
    add("machine CPU used by the 10 nodes during the round", "nodes_share", "{:.0%}")
    add("machine CPU used by other work during the round", "other", "{:.0%}")
    everything = rounds + idle
    lines.append("| lost / duplicated / stalls (all rounds) | %d / %d / %d |" % (
        sum(r["lost"] for r in everything), sum(r["dups"] for r in everything),
        sum(r["stalls"] for r in everything)))
    if side == "ours":
        lines.append("| frames dropped at full peer queues (all rounds) | %d |"
                     % sum(r["dropped_frames"] for r in everything))
    errs = sum(r["publish_errors"] for r in everything)
    if errs:
        first = next(r["first_error"] for r in everything if r["first_error"])
        lines.append("| publish errors | %d (first: %s) |" % (errs, first))
    return lines


def render(results, args, info, setup, elapsed, busy):
    lines = [BEGIN, "## GossipSub: delivery through a mesh of 10 nodes", ""]
    lines.append(
        "Measured by `bench/bench_gossip.py`: 10 processes per side on 127.0.0.1 (ours: `p2p_node`; "
        "js: js-libp2p %s with @chainsafe/libp2p-gossipsub, signing, `peer.mjs`), a ring with "
        "four chords (every node has 3 neighbours, the farthest are 3 hops from the publisher), "
        "all subscribed to \"%s\". %s Node 0 publishes messages of %d bytes in batches of %d "
        "with at most %d in flight (counted until all 9 receivers have one); a round is %s. "
        "A message counts as delivered when all 9 have it; the rate is delivered messages over "
        "the time from the first publish to the last arrival. Latency is per message and "
        "receiver, from the send time the publisher writes into the payload to the arrival "
        "stamp of the receiving node, both CLOCK_MONOTONIC (one clock for all processes; "
        "checked against the driver's before the rounds), so the JSON pipes to the driver are "
        "not in it. \"One in flight\": %d messages, each published after the previous reached "
        "all 9. Rounds of the two sides alternate over the same two meshes."
        % (libp2p_version(), TOPIC,
           "js runs with our mesh settings (D 2, D_low 1, D_high 4, D_out 1, D_lazy 6, "
           "heartbeat 5 s)." if not args.js_defaults else "js runs with its default mesh settings.",
           args.size, args.batch, args.window,
           "%s messages (js: %s)" % (
               "{:,}".format(args.count) + ("" if args.seconds is None else " or %g s" % args.seconds),
               "{:,}".format(args.js_count) + ("" if args.js_seconds is None else " or %g s" % args.js_seconds)),
           args.idle))
    lines.append("")
    lines.append("Machine: %s, %s cores, %s; %s; load average before the run %s; Node.js %s; "
                 "commit %s. CPU busy with other work just before each pair of rounds: %s. "
                 "Took %.0f s; command: `%s`." % (
                     info["cpu"], info["cores"], info["kernel"], info["date"], info["load"],
                     info["node"], info["commit"], ", ".join("%.0f%%" % (100 * b) for b in busy),
                     elapsed, args.command_line))
    lines.append("")
    lines.append(
        "With this many messages in flight both sides are bound by CPU (the nodes use most "
        "of the machine during a round), so the rate follows the CPU the 10 nodes need per "
        "message, a figure that depends less on other work on the machine than the rate "
        "does. Loaded latency is mostly queueing "
        "behind the %d messages in flight. The in-flight bound goes through the driver "
        "(progress events over the JSON pipes), whose reaction time costs both sides a little "
        "rate; the latencies do not include it. A warm-up of %d messages (js: at most %g s) "
        "precedes the rounds, so Node.js runs compiled code."
        % (args.window, args.warmup, args.js_seconds or 0))
    lines.append("")
    for side in ("ours", "js"):
        if side not in setup:
            continue
        st = setup[side]
        lines.append("**%s** (mesh %s after %.1f s; mesh sizes %s)" % (
            TITLE[side], "ready" if st["ok"] else "NOT complete", st["seconds"],
            " ".join(str(len(m)) for m in st["mesh"])))
        lines.append("")
        if results[side]["rounds"] or results[side]["idle"]:
            lines += side_table(side, results[side]["rounds"], results[side]["idle"], args)
        for err in results[side]["errors"]:
            lines.append("")
            lines.append("Failed: %s" % err)
        lines.append("")
    ours = [r["rate"] for r in results["ours"]["rounds"] if r["rate"] == r["rate"]]
    js = [r["rate"] for r in results["js"]["rounds"] if r["rate"] == r["rate"]]
    if ours and js:
        ratio = statistics.median(ours) / statistics.median(js)
        pairs = [o["rate"] / j["rate"] for o, j in zip(results["ours"]["rounds"], results["js"]["rounds"])
                 if o["rate"] == o["rate"] and j["rate"] == j["rate"] and j["rate"] > 0]
        lines.append("Ratio ours / js of the median delivery rates: **%.1fx** (goal: at least 5x; "
                     "%s)%s." % (ratio, "met" if ratio >= 5 else "NOT met",
                                 "; rounds side by side: %.1fx to %.1fx" % (min(pairs), max(pairs))
                                 if len(pairs) > 1 else ""))
        oc = [r["cpu_per_k"] for r in results["ours"]["rounds"]]
        jc = [r["cpu_per_k"] for r in results["js"]["rounds"]]
        if oc and jc:
            lines.append("")
            lines.append("CPU per message, js / ours: %.1fx." % (statistics.median(jc) / statistics.median(oc)))
        oi = [statistics.median(r["latency"]) for r in results["ours"]["idle"] if r["latency"]]
        ji = [statistics.median(r["latency"]) for r in results["js"]["idle"] if r["latency"]]
        if oi and ji:
            lines.append("")
            lines.append("Latency with one message in flight, js / ours: %.1fx."
                         % (statistics.median(ji) / statistics.median(oi)))
        lines.append("")
    lines.append(goals_comment("gossip", goal_rows(results), info))
    lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


def goal_rows(results):
    """Delivery rate and latency against the goal of at least 5x js-libp2p."""
    def med(values):
        vals = [v for v in values if v == v]
        return statistics.median(vals) if vals else float("nan")

    rate = {side: med([r["rate"] for r in results[side]["rounds"]]) for side in ("ours", "js")}
    lat = {side: med([statistics.median(r["latency"]) for r in results[side]["idle"] if r["latency"]])
           for side in ("ours", "js")}
    rows = []
    r = rate["ours"] / rate["js"] if rate["js"] > 0 else float("nan")
    rows.append(goal("gossip.rate", "GossipSub delivery rate, 10-node mesh (all 9 receivers)",
                     "%s msg/s" % format(round(rate["ours"]), ",") if rate["ours"] == rate["ours"]
                     else "failed", "≥ 5× js-libp2p", r >= 5 if r == r else None,
                     "%s msg/s (js-libp2p)" % format(round(rate["js"]), ",")
                     if rate["js"] == rate["js"] else "failed", times(r)))
    r = lat["js"] / lat["ours"] if lat["ours"] > 0 else float("nan")
    rows.append(goal("gossip.latency", "GossipSub delivery latency, one message in flight",
                     "%.2f ms" % lat["ours"], "≥ 5× js-libp2p", r >= 5 if r == r else None,
                     "%.2f ms (js-libp2p)" % lat["js"], times(r)))
    return rows


def line(side, r):
    lat = r["latency"]
    return ("%-4s %6d pub %6d deliv %8.0f msg/s  lat med %7.2f ms p99 %7.2f ms  lost %d dup %d "
            "stalls %d cpu %.2f s (%.0f%%) other %.0f%% dropped %d" % (
                side, r["published"], r["delivered"], r["rate"],
                statistics.median(lat) if lat else float("nan"), percentile(lat, 0.99),
                r["lost"], r["dups"], r["stalls"], r["cpu_s"], 100 * r["nodes_share"], 100 * r["other"],
                r["dropped_frames"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--count", type=int, default=2000, help="messages per round, ours")
    ap.add_argument("--js-count", type=int, default=2000, help="messages per round, js")
    ap.add_argument("--seconds", type=float, default=None,
                    help="also end a round of ours after this many seconds of publishing")
    ap.add_argument("--js-seconds", type=float, default=20.0,
                    help="also end a js round after this many seconds of publishing (default 20)")
    ap.add_argument("--size", type=int, default=100, help="message size in bytes (at least 16)")
    ap.add_argument("--window", type=int, default=100, help="messages in flight at most")
    ap.add_argument("--batch", type=int, default=20, help="messages per publish command")
    ap.add_argument("--report-every", type=int, default=10,
                    help="receivers report progress every this many arrivals")
    ap.add_argument("--idle", type=int, default=100,
                    help="messages sent one at a time per round, for the idle latency (0: none)")
    ap.add_argument("--warmup", type=int, default=1000,
                    help="messages published before the rounds (js: at most --js-seconds)")
    ap.add_argument("--mesh-limit", type=float, default=90.0,
                    help="seconds at most to wait for the mesh")
    ap.add_argument("--stall", type=float, default=12.0,
                    help="seconds without progress that count as a stall (> one heartbeat)")
    ap.add_argument("--drain", type=float, default=15.0,
                    help="seconds to wait for the last messages of a round")
    ap.add_argument("--wait-quiet", type=float, default=10.0,
                    help="seconds at most to wait for other CPU load to drop before each round")
    ap.add_argument("--sides", nargs="+", default=["ours", "js"], choices=["ours", "js"])
    ap.add_argument("--js-defaults", action="store_true",
                    help="run js with its default mesh settings instead of ours")
    ap.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    ap.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    ap.add_argument("--node", default=None, help="Node.js binary (default: $ORVI_NODEJS or node)")
    args = ap.parse_args()
    args.p2p_node = os.path.abspath(args.p2p_node)
    args.size = max(16, args.size)
    args.batch = max(1, min(args.batch, args.window))
    args.report_every = max(1, min(args.report_every, args.batch))
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_gossip.py"] + sys.argv[1:])

    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    raise_fd_limit()
    info = machine()
    started = time.monotonic()
    results = {s: {"rounds": [], "idle": [], "errors": []} for s in ("ours", "js")}
    setup, meshes = {}, {}
    for side in args.sides:
        try:
            mesh = Mesh(side, args)
            ok, secs, m = mesh.wait_mesh(args.mesh_limit)
            setup[side] = {"ok": ok, "seconds": secs, "mesh": m}
            print("%-4s mesh %s after %.1f s: %s" % (side, "ready" if ok else "NOT complete", secs,
                                                     [sorted(x) for x in m]), file=sys.stderr, flush=True)
            # Long enough for Node.js to have compiled its hot paths.
            warm = run_round(mesh, args, args.warmup, args.window, args.batch,
                             args.js_seconds if side == "js" else args.seconds, args.report_every)
            print("%-4s warm-up: %s" % (side, line(side, warm)), file=sys.stderr, flush=True)
            meshes[side] = mesh
        except JsPeerError as err:
            results[side]["errors"].append(" ".join(str(err).split())[:400])
            print("%s setup failed: %s" % (side, err), file=sys.stderr)
    busy = []
    for rnd in range(args.rounds):
        busy.append(wait_for_quiet(args.wait_quiet))
        order = list(meshes) if rnd % 2 == 0 else list(meshes)[::-1]
        for side in order:
            mesh = meshes[side]
            try:
                count = args.count if side == "ours" else args.js_count
                seconds = args.seconds if side == "ours" else args.js_seconds
                r = run_round(mesh, args, count, args.window, args.batch, seconds, args.report_every)
                results[side]["rounds"].append(r)
                print("round %d %s" % (rnd + 1, line(side, r)), file=sys.stderr, flush=True)
                if args.idle:
                    r = run_round(mesh, args, args.idle, 1, 1, None, 1)
                    results[side]["idle"].append(r)
                    print("idle  %d %s" % (rnd + 1, line(side, r)), file=sys.stderr, flush=True)
            except JsPeerError as err:
                results[side]["errors"].append(" ".join(str(err).split())[:400])
                print("%s round %d failed: %s" % (side, rnd + 1, err), file=sys.stderr)
    for mesh in meshes.values():
        mesh.close()
    section = render(results, args, info, setup, time.monotonic() - started, busy)
    write_section(args.out, section, BEGIN, END)
    print(section)


if __name__ == "__main__":
    main()
