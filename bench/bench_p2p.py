#!/usr/bin/env python3
"""Benchmarks our p2p layer against js-libp2p, side by side on this machine.

Both sides are driven through the same JSON-line protocol (tests/interop):
ours is two p2p_node processes (one serving, one measuring), js is two
peer.mjs processes. Every run starts fresh processes for each side, and the
sides alternate within a run so that drift of the machine hits both. All
traffic stays on 127.0.0.1.

Scenarios (the measuring client reports the elapsed time of the measured part):
  dial      new connection + Noise + Yamux + Identify, then close; sequential
  dm c=1    "/orvi/dm/1.0.0" round trips on one connection, one at a time
  dm c=64   the same with 64 requests in flight
  perf      one stream, server sends N bytes ("/perf/1.0.0" download)
  memory    idle server VmHWM / VmRSS; server RSS growth per connection with
            1000 connections from one client, read at steps on the way
            (plotted against the connections held)

The result is a Markdown section between "<!-- p2p:begin -->" and
"<!-- p2p:end -->" of the output file (default BENCHMARKS.md at the top of
the repository), plus PNG charts in bench/ when gnuplot is available (the
script installs gnuplot-nox with apt-get when it runs as root).

    python3 bench/bench_p2p.py                 # 5 runs, 9 minutes at most
    python3 bench/bench_p2p.py --runs 1 --quick --out /tmp/b.md
"""

import argparse
import atexit
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
from jspeer import JsPeer, JsPeerCommandError, JsPeerError  # noqa: E402
from benchlib import (LIVE, on_signal, run_gnuplot, stop_all,  # noqa: E402
                      OURS_COLOUR, PEER_COLOUR, cairo, cpu_busy, cpu_jiffies,  # noqa: E402
                      ensure_gnuplot, goal, goals_comment, libp2p_version, line_plot, plot_path,  # noqa: E402
                      machine, memory_kib, memory_steps, raise_fd_limit, times,  # noqa: E402
                      wait_for_quiet, write_section)

BEGIN = "<!-- p2p:begin -->"
END = "<!-- p2p:end -->"
MiB = 1024 * 1024

# A DirectMessage {from "a", payload "hi", timestamp 20, signature [], msg_type "dm"},
# the request the interop tests send; the server answers with its 43-byte acknowledgement.
DM_REQUEST = bytes.fromhex(
    "a5 64 66 72 6f 6d 61 61 67 70 61 79 6c 6f 61 64 82 18 68 18 69 69 74 69 6d 65"
    "73 74 61 6d 70 14 69 73 69 67 6e 61 74 75 72 65 80 68 6d 73 67 5f 74 79 70 65"
    "62 64 6d")

# Work per run and side. js-libp2p is much slower at some of these, so it
# gets smaller counts; every figure is reported per second, so they compare.
WORK = {
    "ours": dict(dial=200, dm1=3000, dm64=20000, perf=256 * MiB, conns=1000),
    "js": dict(dial=60, dm1=400, dm64=2000, perf=128 * MiB, conns=1000),
}
QUICK = {
    "ours": dict(dial=50, dm1=500, dm64=2000, perf=64 * MiB, conns=200),
    "js": dict(dial=20, dm1=100, dm64=500, perf=32 * MiB, conns=200),
}

# (key, label, unit, higher is better, format)
METRICS = [
    ("dial", "Connection handshakes, sequential (TCP + Noise + Yamux + Identify, then close)",
     "/s", True, "{:,.0f}"),
    ("dm1", "Direct-message round trips, 1 in flight, one connection", "/s", True, "{:,.0f}"),
    ("dm64", "Direct-message round trips, 64 in flight, one connection", "/s", True, "{:,.0f}"),
    ("perf", "Bulk transfer over one stream (perf download)", "Gbit/s", True, "{:,.2f}"),
    ("idle_hwm", "Idle node, peak resident memory (VmHWM)", "MiB", False, "{:,.1f}"),
    ("idle_rss", "Idle node, resident memory (VmRSS)", "MiB", False, "{:,.1f}"),
    ("per_conn", "Memory per connection (server RSS growth / connections)", "KiB", False, "{:,.1f}"),
]
LABEL = {m[0]: m for m in METRICS}

CONN_STEPS = [50, 100, 250, 500]  # memory read after each, then at the full count
SETTLE_S = 1.0  # let a fresh node or a burst of connections come to rest before reading memory


# ------------------------------------------------------------------ processes



def start(side, args):
    if side == "ours":
        peer = JsPeer(command=[args.p2p_node], start_timeout=30)
    else:
        peer = JsPeer(connection_monitor=False, node=args.node, start_timeout=60)
    LIVE.append(peer)
    return peer


def stop(*peers):
    for peer in peers:
        if peer in LIVE:
            LIVE.remove(peer)
        peer.close(timeout=10)


class OtherLoad:
    """CPU time spent during a run by processes other than this script and the
    nodes it started (and has reaped), as a fraction of the machine."""

    def __init__(self):
        self.all0, self.idle0 = cpu_jiffies()
        self.ours0 = self._ours()

    @staticmethod
    def _ours():
        t = os.times()
        return t.user + t.system + t.children_user + t.children_system

    def fraction(self):
        all1, idle1 = cpu_jiffies()
        hz = os.sysconf("SC_CLK_TCK")
        busy = ((all1 - idle1) - (self.all0 - self.idle0)) / hz
        capacity = (all1 - self.all0) / hz
        return max(0.0, busy - (self._ours() - self.ours0)) / max(capacity, 1e-9)


# ------------------------------------------------------------------ scenarios

class Results:
    def __init__(self):
        self.samples = {side: {k: [] for k in LABEL} for side in WORK}
        self.errors = {side: {} for side in WORK}   # metric -> first error text
        self.failures = {side: {k: 0 for k in LABEL} for side in WORK}  # metric -> failed runs
        self.notes = {side: {} for side in WORK}    # metric -> set of remarks
        self.curves = {side: [] for side in WORK}   # per run: [(connections, VmRSS KiB)]

    def add(self, side, key, value):
        self.samples[side][key].append(value)

    def fail(self, side, key, err):
        text = " ".join(str(err).split())[:300]
        self.errors[side].setdefault(key, text)
        self.failures[side][key] += 1
        print("  %s %s: %s" % (side, key, text), file=sys.stderr)

    def note(self, side, key, text):
        self.notes[side].setdefault(key, [])
        if text not in self.notes[side][key]:
            self.notes[side][key].append(text)


def unavailable(err):
    return isinstance(err, JsPeerError) and "unknown command" in str(err)


class OutOfTime(JsPeerError):
    pass


# No command is sent after this moment (time.monotonic()); set by main().
HARD_DEADLINE = float("inf")


def limit(seconds):
    """A reply timeout that does not reach past the hard deadline."""
    left = HARD_DEADLINE - time.monotonic()
    if left < 5:
        raise OutOfTime("skipped: the time budget was spent")
    return min(seconds, left)


class Pair:
    """A serving and a measuring node of one side, restartable after a fault."""

    def __init__(self, side, args):
        self.side, self.args = side, args
        self.server = self.client = None
        self.start()

    def start(self):
        self.server = start(self.side, self.args)
        self.client = start(self.side, self.args)

    def stop(self):
        stop(*[p for p in (self.client, self.server) if p is not None])
        self.server = self.client = None

    def restart(self):
        self.stop()
        self.start()

    def drop_events(self):
        for peer in (self.server, self.client):
            peer.events(clear=True)


def measure(res, side, keys, fn, pair=None):
    """Runs one scenario; a failure marks its cells and does not stop the run.
    A node that stopped answering may be stuck: the pair is replaced so that
    the next scenario starts clean."""
    try:
        fn()
        return True
    except (JsPeerError, OSError, KeyError, ValueError, TypeError) as err:
        for key in keys:
            res.fail(side, key, ("not available: " if unavailable(err) else "") + str(err))
        if pair is not None and isinstance(err, JsPeerError) and not isinstance(err, OutOfTime) \
                and not isinstance(err, JsPeerCommandError):
            try:
                pair.restart()
            except JsPeerError as again:
                print("  %s: restart failed: %s" % (side, again), file=sys.stderr)
        return False


def run_memory(res, side, args, work):
    pair = None
    try:
        limit(60)
        pair = Pair(side, args)
        server, client = pair.server, pair.client
        time.sleep(SETTLE_S)
        idle = memory_kib(server.proc.pid)
        res.add(side, "idle_hwm", idle["VmHWM"] / 1024)
        res.add(side, "idle_rss", idle["VmRSS"] / 1024)

        def conns():
            want = work["conns"]
            steps = [n for n in CONN_STEPS if n < want] + [want]
            points = memory_steps(client, server.addr, server.proc.pid, steps, limit(200), SETTLE_S)
            opened = points[-1][0] if points else 0
            after = points[-1][1] if points else idle["VmRSS"]
            # The server's own count is what its memory holds; it also shows
            # whether the client really opened separate connections.
            held = len([c for c in server.connections() if c["peer"] == client.peer_id])
            if held != opened:
                res.note(side, "per_conn", "the client reported %d connections open, the server "
                         "held %d" % (opened, held))
            if opened < want:
                res.note(side, "per_conn", "connect_many stopped early, at %d" % opened)
            if held < 1:
                raise JsPeerError("no connection reached the server")
            res.curves[side].append([(0, idle["VmRSS"])] + points)
            res.add(side, "per_conn", (after - idle["VmRSS"]) / held)
            res.note(side, "per_conn", "%d of %d connections held" % (held, want))
            pair.drop_events()
            client.close_all(timeout=limit(120))

        measure(res, side, ["per_conn"], conns)
    except (JsPeerError, OSError) as err:
        for key in ("idle_hwm", "idle_rss", "per_conn"):
            res.fail(side, key, err)
    finally:
        if pair is not None:
            pair.stop()


def run_throughput(res, side, args, work):
    pair = None
    try:
        limit(60)
        pair = Pair(side, args)

        def dial():
            pair.client.bench_dial(pair.server.addr, 5, timeout=limit(15))  # warm-up
            reply = pair.client.bench_dial(pair.server.addr, work["dial"], timeout=limit(120))
            res.add(side, "dial", reply["count"] / (reply["ms"] / 1000))
            pair.drop_events()

        def dm(key, concurrency):
            def go():
                client, addr = pair.client, pair.server.addr
                client.bench_dm(min(200, work[key]), DM_REQUEST, concurrency=concurrency,
                                addr=addr, timeout=limit(15))  # warm-up
                reply = client.bench_dm(work[key], DM_REQUEST, concurrency=concurrency,
                                        addr=addr, timeout=limit(120))
                ok = reply["count"] - reply.get("failed", 0)
                if reply.get("failed"):
                    res.note(side, key, "%d of %d requests failed" % (reply["failed"], reply["count"]))
                if ok < 1:
                    raise JsPeerError("every request failed: %s" % reply.get("errors"))
                res.add(side, key, ok / (reply["ms"] / 1000))
                pair.drop_events()
            return go

        def perf():
            size = work["perf"]
            client, addr = pair.client, pair.server.addr
            client.call("perf", upload=0, download=8 * MiB, addr=addr, timeout_ms=30_000,
                        timeout=limit(40))  # warm-up
            reply = client.call("perf", upload=0, download=size, addr=addr, timeout_ms=120_000,
                                timeout=limit(130))
            if reply.get("downloaded") != size:
                raise JsPeerError("perf moved %s bytes, not %d" % (reply.get("downloaded"), size))
            res.add(side, "perf", size * 8 / (reply["ms"] / 1000) / 1e9)

        measure(res, side, ["dial"], dial, pair)
        measure(res, side, ["dm1"], dm("dm1", 1), pair)
        measure(res, side, ["dm64"], dm("dm64", 64), pair)
        measure(res, side, ["perf"], perf, pair)
    except (JsPeerError, OSError) as err:
        for key in ("dial", "dm1", "dm64", "perf"):
            res.fail(side, key, err)
    finally:
        if pair is not None:
            pair.stop()


# ------------------------------------------------------------------ report

def summary(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def cell(key, values, err, runs):
    fmt = LABEL[key][4]
    s = summary(values)
    if s is None:
        return "not available" if (err or "").startswith("not available") else "failed"
    med, lo, hi = s
    text = fmt.format(med)
    if len(values) > 1:
        text += " (%s–%s)" % (fmt.format(lo), fmt.format(hi))
    if len(values) < runs:
        text += ", %d of %d runs" % (len(values), runs)
    return text


def render(res, args, info, work, plots, elapsed, fd_limit):
    lines = [BEGIN, "## p2p layer: orvi-node against js-libp2p", ""]
    lines.append("Measured by `bench/bench_p2p.py`: ours is two `p2p_node` processes, js is two "
                 "js-libp2p %s processes (`tests/interop/peer.mjs`, connection monitor off), "
                 "one serving and one measuring, over 127.0.0.1. Median of %d run(s), "
                 "min–max in brackets; every run starts fresh processes, and the two sides "
                 "alternate within a run." % (libp2p_version(), res.runs_done))
    lines.append("")
    lines.append("- Machine: %s, %s cores, %s; Node.js %s; load average at start %s"
                 % (info["cpu"], info["cores"], info["kernel"], info["node"], info["load"]))
    lines.append("- Date: %s; commit %s; %.0f s in all" % (info["date"], info["commit"], elapsed))
    if res.other:
        lines.append("- Other processes' share of the CPUs during each run: %s (just before: %s)"
                     % (", ".join("%.0f%%" % (100 * b) for b in res.other),
                        ", ".join("%.0f%%" % (100 * b) for b in res.busy)))
    lines.append("- Reproduce: `%s`" % args.command_line)
    lines.append("")
    lines.append("| Scenario | Unit | ours | js-libp2p | ours / js |")
    lines.append("|---|---|---|---|---|")
    for key, label, unit, higher, _fmt in METRICS:
        ours = res.samples["ours"][key]
        js = res.samples["js"][key]
        ratio = "–"
        if ours and js and statistics.median(js) > 0:
            r = statistics.median(ours) / statistics.median(js)
            ratio = "%.2f× (%s is better)" % (r, "higher" if higher else "lower")
        lines.append("| %s | %s | %s | %s | %s |" % (
            label, unit,
            cell(key, ours, res.errors["ours"].get(key), res.runs_done),
            cell(key, js, res.errors["js"].get(key), res.runs_done),
            ratio))
    lines.append("")
    lines.append("Work per run (ours / js): %d / %d dials, %d / %d round trips with 1 in flight, "
                 "%d / %d with 64 in flight, %d / %d MiB downloaded, %d / %d connections held; "
                 "each measurement follows a short untimed warm-up. Rates are per second of the "
                 "client's own timing of the measured part; memory is read from "
                 "/proc/<pid>/status of the serving process, %.0f s after it started or after "
                 "the last connection of a step opened (steps of %s connections, then the full "
                 "count; per connection: VmRSS at the full count minus idle VmRSS, divided by "
                 "the connections the server holds)."
                 % (work["ours"]["dial"], work["js"]["dial"], work["ours"]["dm1"], work["js"]["dm1"],
                    work["ours"]["dm64"], work["js"]["dm64"], work["ours"]["perf"] // MiB,
                    work["js"]["perf"] // MiB, work["ours"]["conns"], work["js"]["conns"], SETTLE_S,
                    ", ".join(map(str, CONN_STEPS))))
    lines.append("")
    remarks = []
    for side in ("ours", "js"):
        for key, texts in res.notes[side].items():
            remarks.append("- %s, %s: %s" % (side, LABEL[key][1], "; ".join(texts)))
        for key, text in res.errors[side].items():
            failed = res.failures[side][key]
            remarks.append("- %s, %s: failed in %d of %d runs; first error: %s"
                           % (side, LABEL[key][1], min(failed, res.runs_done), res.runs_done, text))
    remarks.append("- js-libp2p: concurrent dials to one peer are merged into one, so "
                   "`connect_many` opens its connections one after the other, with `force: true`; "
                   "the js configuration lifts maxConnections to 10,000 and exempts 127.0.0.0/8 "
                   "from the inbound rate limit (5 new connections per second per host by default).")
    disturbed = [i + 1 for i, share in enumerate(res.other) if share > 0.2]
    if disturbed:
        remarks.append("- Other work used more than 20%% of the CPUs during run(s) %s: those figures "
                       "are low and the spread is wide; the js side runs longer in each run and "
                       "so takes more of the disturbance. Rerun on an idle machine for clean "
                       "numbers." % ", ".join(map(str, disturbed)))
    remarks.append("- Descriptor limit of the processes: %d." % fd_limit)
    lines.append("Notes:")
    lines.append("")
    lines.extend(remarks)
    lines.append("")
    lines.append(goals_comment("p2p", goal_rows(res), info))
    lines.append("")
    out_dir = os.path.dirname(os.path.abspath(args.out))
    for title, path in plots:
        lines.append("![%s](%s)" % (title, os.path.relpath(path, out_dir)))
        lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


def goal_rows(res):
    """The figures against the benchmark goals: at least 5x js-libp2p on every
    network scenario, 2,000 handshakes/s, 8 Gbit/s bulk, < 100 KB per connection."""
    def med(side, key):
        v = res.samples[side][key]
        return statistics.median(v) if v else float("nan")

    def text(side, key):
        v = res.samples[side][key]
        return (LABEL[key][4].format(statistics.median(v)) + " " + LABEL[key][2]) if v else "failed"

    rows = []
    for key, scenario, floor, floor_text in (
            ("dial", "Connection handshakes per second", 2000, "≥ 2,000/s"),
            ("dm1", "Direct-message round trips per second, sequential", None, None),
            ("dm64", "Direct-message round trips per second, 64 in flight", None, None),
            ("perf", "Bulk stream throughput", 8, "≥ 8 Gbit/s")):
        o, j = med("ours", key), med("js", key)
        r = o / j if j > 0 else float("nan")
        rows.append(goal("p2p.%s.ratio" % key, scenario, text("ours", key), "≥ 5× js-libp2p",
                         r >= 5 if r == r else None, text("js", key) + " (js-libp2p)", times(r)))
        if floor:
            rows.append(goal("p2p.%s.abs" % key, scenario, text("ours", key), floor_text,
                             o >= floor if o == o else None))
    o, j = med("ours", "per_conn"), med("js", "per_conn")
    rows.append(goal("p2p.per_conn", "Memory per connection held, p2p layer (p2p_node)",
                     text("ours", "per_conn"), "< 100 KB", o * 1024 < 100e3 if o == o else None,
                     text("js", "per_conn") + " (js-libp2p)", times(j / o) if o > 0 else "–"))
    return rows


# ------------------------------------------------------------------ plots

def plot_connections(res, path):
    """Server VmRSS against connections held, median over the runs."""
    series = []
    for side, name, colour in (("ours", "orvi-node p2p layer (p2p_node)", OURS_COLOUR),
                               ("js", "js-libp2p", PEER_COLOUR)):
        by_count = {}
        for curve in res.curves[side]:
            for n, kib in curve:
                by_count.setdefault(n, []).append(kib / 1024)
        series.append((name, colour, 1, [(n, statistics.median(v)) for n, v in by_count.items()]))
    return line_plot(path, "Server resident memory against connections held (lower is better)",
                     "connections held", "VmRSS, MiB", series, from_zero=True)


def plot(res, keys, title, ylabel, path, logscale):
    """Grouped bars ours / js per scenario with min–max error bars."""
    rows = []
    for key in keys:
        ours, js = summary(res.samples["ours"][key]), summary(res.samples["js"][key])
        if ours is None and js is None:
            continue
        o = ours or (float("nan"),) * 3
        j = js or (float("nan"),) * 3
        name = "%s (%s)" % (SHORT[key], LABEL[key][2])
        rows.append('"%s" %g %g %g %g %g %g' % ((name,) + o + j))
    if not rows:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        f.write("\n".join(rows) + "\n")
        data = f.name
    script = "\n".join([
        "set terminal pngcairo size 900,500 font ',10'" if cairo() else "set terminal png size 900,500",
        "set output '%s'" % path,
        "set title '%s'" % title,
        "set ylabel '%s'" % ylabel,
        "set style data histogram",
        "set style histogram errorbars gap 2 lw 1",
        "set style fill solid 0.8 border -1",
        "set boxwidth 0.9",
        "set grid ytics",
        "set key top right",
        "set yrange [%s:*]" % ("0.01" if logscale else "0"),
        "set logscale y" if logscale else "unset logscale y",
        "plot '%s' using 2:3:4:xtic(1) title 'orvi-node' lc rgb '#2b6cb0', "
        "'' using 5:6:7 title 'js-libp2p' lc rgb '#d69e2e'" % data,
    ])
    return run_gnuplot(script, path, [data])


SHORT = {"dial": "handshakes", "dm1": "dm, 1 in flight", "dm64": "dm, 64 in flight",
         "perf": "bulk", "idle_hwm": "idle VmHWM", "idle_rss": "idle VmRSS",
         "per_conn": "per connection"}


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"),
                    help="Markdown file whose p2p section is replaced (default: BENCHMARKS.md)")
    ap.add_argument("--runs", type=int, default=5, help="runs per side (default 5)")
    ap.add_argument("--quick", action="store_true", help="less work per run, for trying the script")
    ap.add_argument("--budget", type=float, default=540,
                    help="seconds for all runs: a run starts only if it is expected to end "
                         "in time, and no command is sent after that (default 540)")
    ap.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    ap.add_argument("--node", default=None, help="Node.js binary (default: $ORVI_NODEJS or node)")
    ap.add_argument("--wait-quiet", type=float, default=30,
                    help="seconds to wait before each run for other CPU load to drop (default 30)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    args.p2p_node = os.path.abspath(args.p2p_node)
    shown = ["python3", "bench/bench_p2p.py"] + [a for a in sys.argv[1:]]
    args.command_line = " ".join(shlex.quote(a) for a in shown)

    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    fd_limit = raise_fd_limit()

    work = QUICK if args.quick else WORK
    sides = ["ours", "js"]
    if not os.access(args.p2p_node, os.X_OK):
        print("no p2p_node at %s: ours is not available" % args.p2p_node, file=sys.stderr)
        sides = ["js"]

    have_gnuplot = not args.no_plot and ensure_gnuplot()
    info = machine()
    res = Results()
    res.runs_done = 0
    res.busy = []   # CPU busy fraction (other work) just before each run
    res.other = []  # CPU share used by other processes during each run
    global HARD_DEADLINE
    started = time.monotonic()
    HARD_DEADLINE = started + args.budget
    longest = 0.0
    for run in range(args.runs):
        run_started = time.monotonic()
        if run > 0 and run_started + longest + args.wait_quiet > HARD_DEADLINE:
            print("time budget spent after %d runs" % run, file=sys.stderr)
            break
        res.busy.append(wait_for_quiet(args.wait_quiet))
        load = OtherLoad()
        order = sides if run % 2 == 0 else sides[::-1]
        for side in order:
            t0 = time.monotonic()
            run_memory(res, side, args, work[side])
            run_throughput(res, side, args, work[side])
            print("run %d/%d %-4s %5.1f s  %s" % (
                run + 1, args.runs, side, time.monotonic() - t0,
                "  ".join("%s=%s" % (k, LABEL[k][4].format(v[-1]))
                          for k, v in res.samples[side].items() if len(v) > run)),
                file=sys.stderr, flush=True)
        res.other.append(load.fraction())
        res.runs_done += 1
        longest = max(longest, time.monotonic() - run_started)
    if "ours" not in sides:
        for key in LABEL:
            res.errors["ours"].setdefault(key, "not available: no p2p_node at %s" % args.p2p_node)
            res.failures["ours"][key] = res.runs_done
    elapsed = time.monotonic() - started

    plots = []
    if have_gnuplot:
        for name, keys, title, ylabel, log in (
                ("p2p_throughput.png", ["dial", "dm1", "dm64", "perf"],
                 "p2p throughput, median with min-max (higher is better)", "per second (log scale)",
                 True),
                ("p2p_memory.png", ["idle_hwm", "idle_rss", "per_conn"],
                 "p2p memory, median with min-max (lower is better)", "MiB or KiB (see label)",
                 False)):
            path = plot(res, keys, title, ylabel, plot_path(args.out, name), log)
            if path:
                plots.append((title.split(",")[0], path))
        path = plot_connections(res, plot_path(args.out, "p2p_connections.png"))
        if path:
            plots.append(("Memory against connections", path))

    section = render(res, args, info, work, plots, elapsed, fd_limit)
    write_section(args.out, section, BEGIN, END)
    print(section)
    print("written to %s" % args.out, file=sys.stderr)


if __name__ == "__main__":
    main()
