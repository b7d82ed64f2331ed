#!/usr/bin/env python3
"""Kademlia at scale: name lookups in networks of our nodes and of js-libp2p
kad-dht nodes, side by side on this machine.

For each network size, N fresh processes join one by one, each told the
address of one random earlier node (its automatic bootstrap does the rest).
Once the routing tables stop growing, a few nodes each store a record under
a 32-byte key (as names are stored), and random other nodes look the records
up from nodes that hold no copy. A lookup's latency is the time from its start to the first record that
arrives from another peer (what a name resolution waits for); hops are the
requests on the path to that peer. Memory is the resident set (VmRSS) of
each node at rest after the lookups.

Ours is `p2p_node` (tests/interop), js is `peer.mjs --kad`; both speak
"/orvi/kad/1.0.0" over 127.0.0.1 and use k = 20, alpha = 3. The result is a
Markdown section between "<!-- kad:begin -->" and "<!-- kad:end -->" of the
output file (default BENCHMARKS.md) and bench/kad_lookup.png.

Signed names against unsigned ones (--names-size, default 200, 0: not run):
two networks of that many `p2p_node` processes in the same run, built the
same way. In one, names are registered as unsigned records and resolved by
the first record from another peer (the lookup as it was); in the other
(`p2p_node --names`) every node checks records before storing them
(core::NameRecordValidator), names are registered signed, and a resolution
is decided once core::NameResolution holds a quorum of 3 valid answers from
other peers. Latency and hops are measured to that decision.

    python3 bench/bench_kad.py                       # 25 50 100 200, js 25 50, names 200
    python3 bench/bench_kad.py --sizes 25 --js-sizes 25 --names-size 25 --out /tmp/k.md
    python3 bench/bench_kad.py --sizes --js-sizes --names-size 200 --out /tmp/k.md   # names only
"""

import argparse
import atexit
import hashlib
import math
import os
import random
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
                      OURS_COLOUR, PEER_COLOUR, ensure_gnuplot, goal,  # noqa: E402
                      goals_comment, libp2p_version, line_plot, machine, memory_kib, plot_path,  # noqa: E402
                      raise_fd_limit, times, write_section)

BEGIN = "<!-- kad:begin -->"
END = "<!-- kad:end -->"



def start(side, args):
    if side == "ours":
        peer = JsPeer(command=[args.p2p_node], start_timeout=60)
    elif side == "signed":
        peer = JsPeer(command=[args.p2p_node, "--names"], start_timeout=60)
    else:
        peer = JsPeer(connection_monitor=False, node=args.node, start_timeout=120, kad=True)
    LIVE.append(peer)
    return peer


def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def settle(nodes, limit_s):
    """Waits until the total routing-table size stops growing (two polls
    alike) or limit_s passes; returns the mean table size."""
    deadline = time.monotonic() + limit_s
    last = -1
    same = 0
    while time.monotonic() < deadline:
        total = sum(len(n.call("kad_table", timeout=30)["peers"]) for n in nodes)
        same = same + 1 if total == last else 0
        last = total
        if same >= 2:
            break
        time.sleep(2.0)
    return last / len(nodes)


def join_network(side, size, args, rng):
    """size nodes, each told one random earlier one; returns them, the
    seconds it took and the mean table size once settled."""
    t0 = time.monotonic()
    nodes = []
    for i in range(size):
        nodes.append(start(side, args))
        if i > 0:
            nodes[i].call("kad_add", addr=rng.choice(nodes[:i]).addr, timeout=30)
    return nodes, time.monotonic() - t0, settle(nodes, args.settle)


def stop_network(nodes):
    for n in nodes:
        LIVE.remove(n)
    for n in nodes:
        try:
            n.close(timeout=10)
        except JsPeerError:
            pass


def run_network(side, size, args, rng):
    nodes, started_s, mean_table = join_network(side, size, args, rng)

    keys = []
    for r in range(args.records):
        writer = rng.randrange(size)
        key = hashlib.sha256(("orvi/name/bench-%d-%d" % (size, r)).encode()).hexdigest()
        value = ("value %d" % r).encode().hex()
        nodes[writer].call("kad_put", key=key, value=value, timeout=120, timeout_ms=60_000)
        keys.append((key, value, writer))

    # Readers are nodes without a copy: a holder answers from its own store.
    outsiders = {}
    for key, _value, _writer in keys:
        outsiders[key] = [i for i in range(size)
                          if not nodes[i].call("kad_has", key=key, timeout=30)["has"]]
    keys = [k for k in keys if outsiders[k[0]]]
    latencies, hops, totals, misses = [], [], [], 0
    for _ in range(args.lookups if keys else 0):
        key, value, writer = rng.choice(keys)
        reader = rng.choice(outsiders[key])
        reply = nodes[reader].call("kad_get", key=key, timeout=120, timeout_ms=60_000)
        remote = [r for r in reply["records"]
                  if r["hex"] == value and r.get("peer") not in (None, nodes[reader].peer_id)]
        if not remote:
            misses += 1
            continue
        latencies.append(remote[0]["ms"])
        if "hops" in remote[0]:
            hops.append(remote[0]["hops"])
        totals.append(reply["ms"])

    time.sleep(2.0)
    rss = [memory_kib(n.proc.pid)["VmRSS"] / 1024.0 for n in nodes]
    stop_network(nodes)
    return {
        "size": size,
        "start_s": started_s,
        "table": mean_table,
        "latency": latencies,
        "hops": hops,
        "total": totals,
        "misses": misses,
        "rss": rss,
    }


def run_names(mode, size, args, rng):
    """Names registered and resolved in a network of `size` p2p_node
    processes; mode "signed" (validator, signed records, quorum) or
    "unsigned" (no validator, unsigned records, the first record)."""
    nodes, started_s, mean_table = join_network("signed" if mode == "signed" else "ours", size, args, rng)
    names = []
    for r in range(args.records):
        writer = rng.randrange(size)
        name = "bench-%d-%d" % (size, r)
        reply = nodes[writer].call("name_register", name=name, timeout=120)
        names.append((name, hashlib.sha256(("orvi/name/" + name).encode()).hexdigest(), nodes[writer].peer_id,
                      reply["stored"]))
    outsiders = {}
    for name, key, _owner, _stored in names:
        outsiders[name] = [i for i in range(size)
                           if not nodes[i].call("kad_has", key=key, timeout=30)["has"]]
    names = [n for n in names if outsiders[n[0]]]
    latencies, hops, totals, answers, firsts, misses, wrong = [], [], [], [], [], 0, 0
    for _ in range(args.lookups if names else 0):
        name, _key, owner, _stored = rng.choice(names)
        reader = rng.choice(outsiders[name])
        reply = nodes[reader].call("name_resolve", name=name, quorum=args.quorum, timeout=120)
        if not reply["decided"]:
            misses += 1
            continue
        if reply["owner"] != owner:
            wrong += 1
            continue
        latencies.append(reply["ms"])
        hops.append(reply["hops"])
        totals.append(reply["total_ms"])
        answers.append(reply["answers"])
        if reply.get("first_ms") is not None:
            firsts.append(reply["first_ms"])
    time.sleep(2.0)
    rss = [memory_kib(n.proc.pid)["VmRSS"] / 1024.0 for n in nodes]
    stop_network(nodes)
    return {"mode": mode, "size": size, "start_s": started_s, "table": mean_table, "quorum": args.quorum,
            "latency": latencies, "hops": hops, "total": totals, "answers": answers, "first": firsts,
            "misses": misses, "wrong": wrong, "rss": rss,
            "stored": statistics.median([n[3] for n in names]) if names else 0}


def names_row(r):
    lat = r["latency"]
    if not lat and not r["misses"] and not r["wrong"]:
        return "| %s | – (no node without a copy of a record to resolve it from) | | | | | 0 | %.1f | %.2f MiB |" % (
            r["mode"], r["table"], statistics.median(r["rss"]))
    med = lambda v: statistics.median(v) if v else float("nan")  # noqa: E731
    return ("| %s | %.2f ms (%.2f–%.2f) | %.2f ms | %.1f (max %s) | %.1f ms | %.0f | %d of %d%s | %.1f | %.2f MiB (%.2f–%.2f) |" % (
        "signed, validator, quorum 3" if r["mode"] == "signed" else "unsigned, first record",
        med(lat), percentile(lat, 0.1), percentile(lat, 0.9), med(r["first"]), med(r["hops"]),
        max(r["hops"]) if r["hops"] else "–", med(r["total"]), med(r["answers"]),
        len(lat), len(lat) + r["misses"] + r["wrong"],
        (", %d to another owner" % r["wrong"]) if r["wrong"] else "", r["table"],
        statistics.median(r["rss"]), percentile(r["rss"], 0.1), percentile(r["rss"], 0.9)))


# Memory per node counts as unchanged when the medians differ by at most
# this fraction (the spread between networks built alike).
MEMORY_NOISE = 0.05


def names_goal_rows(names):
    """Signed names against unsigned in the same run: median latency and hops
    within 1.5x, memory per node unchanged beyond noise."""
    s = {r["mode"]: r for r in names}
    if "signed" not in s or "unsigned" not in s or not s["signed"]["latency"] or not s["unsigned"]["latency"]:
        return []
    sig, uns = s["signed"], s["unsigned"]
    n = sig["size"]
    lat_s, lat_u = statistics.median(sig["latency"]), statistics.median(uns["latency"])
    hop_s, hop_u = statistics.median(sig["hops"]), statistics.median(uns["hops"])
    mem_s, mem_u = statistics.median(sig["rss"]), statistics.median(uns["rss"])
    limit = None
    if lat_s > 1.5 * lat_u and sig["first"]:
        first_s = statistics.median(sig["first"])
        limit = ("the first record from another peer arrives after %.2f ms in the signed network "
                 "(%.2f ms unsigned); the rest, %.2f ms, is the wait for %d valid answers"
                 % (first_s, statistics.median(uns["first"]) if uns["first"] else float("nan"),
                    lat_s - first_s, sig.get("quorum", 3)))
    return [
        goal("kad.names.latency", "Signed name resolution latency, %d nodes" % n, "%.2f ms" % lat_s,
             "≤ 1.5× unsigned", lat_s <= 1.5 * lat_u, "%.2f ms (unsigned)" % lat_u, times(lat_s / lat_u),
             limit),
        goal("kad.names.hops", "Signed name resolution hops, %d nodes" % n, "%.1f" % hop_s,
             "≤ 1.5× unsigned", hop_s <= 1.5 * max(hop_u, 1e-9), "%.1f (unsigned)" % hop_u,
             times(hop_s / max(hop_u, 1e-9))),
        goal("kad.names.memory", "Memory per node with signed names, %d nodes" % n, "%.2f MiB" % mem_s,
             "unchanged (within %d%%)" % round(MEMORY_NOISE * 100), abs(mem_s - mem_u) <= MEMORY_NOISE * mem_u,
             "%.2f MiB (unsigned)" % mem_u, times(mem_s / mem_u)),
    ]


def names_section(names, args):
    if not names:
        return []
    size = names[0]["size"]
    lines = ["### Signed names against unsigned, %d nodes" % size, ""]
    lines.append("Two networks of %d `p2p_node` processes in this run, built alike (the same joins). "
                 "Unsigned: records as before, no check by the storing nodes, a name resolved by the "
                 "first record another peer returns. Signed (`p2p_node --names`): every node checks a "
                 "record before storing it (`core::NameRecordValidator`), names are registered signed, "
                 "and a resolution is decided once `core::NameResolution` holds %d valid answers from "
                 "other peers. %d names registered from random nodes, %d resolutions from random nodes "
                 "without a copy. Latency and hops are measured to the decision; \"first answer\" is "
                 "the time to the first record from another peer in the same lookups (what the "
                 "unsigned resolution waits for; in the signed network the rest is the wait for the "
                 "quorum); \"whole lookup\" runs until the query ends; answers are the records from "
                 "other peers the whole lookup met."
                 % (size, args.quorum, args.records, args.lookups))
    lines.append("")
    lines.append("| names | resolution median (p10–p90) | first answer median | hops median | "
                 "whole lookup median | answers | resolved to the owner | mean table size | "
                 "memory per node (p10–p90) |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    lines += [names_row(r) for r in names]
    lines.append("")
    rows = names_goal_rows(names)
    if rows:
        lines.append("Goal: within 1.5× of the unsigned figure for median latency and hops, memory per "
                     "node unchanged beyond noise (%d%%). " % round(MEMORY_NOISE * 100) + "; ".join(
                         "%s: %s against %s, %s, %s" % (r["scenario"], r["ours"], r["peer"], r["ratio"],
                                                         "met" if r["met"] else "missed (%s)" % r["limit"]
                                                         if r.get("limit") else "missed")
                         for r in rows) + ".")
        lines.append("")
    return lines


def row(r):
    lat = r["latency"]
    if not lat and not r["misses"]:
        return "| %d | – (no node without a copy of a record to look it up from) | | | | 0 | %.1f | %.1f MiB |" % (
            r["size"], r["table"], statistics.median(r["rss"]))
    hop = ("%.1f" % statistics.median(r["hops"])) if r["hops"] else "–"
    hop_max = ("%d" % max(r["hops"])) if r["hops"] else "–"
    return "| %d | %.1f ms (%.1f–%.1f) | %.1f ms | %s (max %s) | %.0f ms | %d of %d | %.1f | %.1f MiB |" % (
        r["size"], statistics.median(lat) if lat else float("nan"),
        percentile(lat, 0.1), percentile(lat, 0.9), percentile(lat, 0.99), hop, hop_max,
        statistics.median(r["total"]) if r["total"] else float("nan"),
        len(lat), len(lat) + r["misses"], r["table"], statistics.median(r["rss"]))


def plot(results, path):
    series = []
    for side, title, colour in (("ours", "orvi-node", OURS_COLOUR), ("js", "js-libp2p", PEER_COLOUR)):
        done = [r for r in results[side] if r["latency"]]
        series.append((title + " median", colour, 1,
                       [(r["size"], statistics.median(r["latency"])) for r in done]))
        series.append((title + " p99", colour, 2, [(r["size"], percentile(r["latency"], 0.99))
                                                   for r in done]))
    return line_plot(path, "Name lookup latency against network size (lower is better)",
                     "nodes (log scale)", "ms to the first record from a peer", series, logx=True)


def plot_hops(results, path):
    series = []
    for side, title, colour in (("ours", "orvi-node", OURS_COLOUR), ("js", "js-libp2p", PEER_COLOUR)):
        done = [r for r in results[side] if r["hops"]]
        series.append((title + " median", colour, 1,
                       [(r["size"], statistics.median(r["hops"])) for r in done]))
        series.append((title + " max", colour, 2, [(r["size"], max(r["hops"])) for r in done]))
    sizes = sorted({r["size"] for side in results for r in results[side]})
    series.append(("log2(nodes)", "#888888", 2, [(n, math.log2(n)) for n in sizes]))
    return line_plot(path, "Lookup hops against network size", "nodes (log scale)",
                     "requests on the path to the first record", series, logx=True)


def goal_rows(results):
    """Against the goals: 200 nodes resolve a name in < 50 ms median, hops grow
    at most as the log of the size, and lookups are at least 5x js-libp2p's."""
    rows = []
    ours = [r for r in results["ours"] if r["latency"]]
    if ours:
        big = max(ours, key=lambda r: r["size"])
        med = statistics.median(big["latency"])
        rows.append(goal("kad.latency", "Name resolution latency, %d nodes" % big["size"],
                         "%.1f ms" % med, "< 50 ms median at 200 nodes",
                         med < 50 if big["size"] >= 200 else None))
        with_hops = [r for r in ours if r["hops"]]
        if with_hops:
            rows.append(goal(
                "kad.hops", "Name resolution hops against network size",
                ", ".join("%s at %d" % (("%.1f" % statistics.median(r["hops"])), r["size"])
                          for r in with_hops),
                "median hops ≤ log2(nodes)",
                all(statistics.median(r["hops"]) <= math.log2(r["size"]) for r in with_hops)))
    js = {r["size"]: r for r in results["js"] if r["latency"]}
    for r in ours:
        if r["size"] in js:
            o, j = statistics.median(r["latency"]), statistics.median(js[r["size"]]["latency"])
            rows.append(goal("kad.ratio.%d" % r["size"], "Name resolution latency, %d nodes"
                             % r["size"], "%.1f ms" % o, "≥ 5× js-libp2p", j / o >= 5,
                             "%.1f ms (js-libp2p)" % j, times(j / o)))
    return rows


def render(results, args, info, plots, elapsed, names=()):
    lines = [BEGIN, "## Kademlia: name lookups at scale", ""]
    lines.append("Measured by `bench/bench_kad.py`: networks of N processes on 127.0.0.1 (ours: "
                 "`p2p_node`; js: js-libp2p %s with kad-dht, `peer.mjs --kad`), each node joined "
                 "through one random earlier node. %d records stored from random nodes, %d lookups "
                 "from random nodes without a copy. Latency is the time to the first record from another "
                 "peer; hops are the requests on the path to that peer; \"whole lookup\" is the "
                 "time until the query ends (it keeps asking until the 20 nearest peers have "
                 "answered). Memory is the median VmRSS per node at rest."
                 % (libp2p_version(), args.records, args.lookups))
    lines.append("")
    lines.append("Machine: %s, %s cores, %s; %s; load before the run %s; Node.js %s; commit %s. "
                 "Took %.0f s; command: `%s`." % (
                     info["cpu"], info["cores"], info["kernel"], info["date"], info["load"],
                     info["node"], info["commit"], elapsed, args.command_line))
    lines.append("")
    header = ("| nodes | lookup median (p10–p90) | lookup p99 | hops median | whole lookup median | "
              "lookups answered | mean table size | memory per node |")
    rule = "|---|---|---|---|---|---|---|---|"
    for side, title in (("ours", "orvi-node"), ("js", "js-libp2p kad-dht")):
        if not results[side]:
            continue
        lines += ["**%s**" % title, "", header, rule]
        lines += [row(r) for r in results[side]]
        lines.append("")
    ours = {r["size"]: r for r in results["ours"] if r["latency"]}
    js = {r["size"]: r for r in results["js"] if r["latency"]}
    both = sorted(set(ours) & set(js))
    if both:
        lines.append("Ratio js / ours (median lookup latency; memory per node): " + "; ".join(
            "%d nodes: %.1fx, %.1fx" % (
                n, statistics.median(js[n]["latency"]) / max(1e-9, statistics.median(ours[n]["latency"])),
                statistics.median(js[n]["rss"]) / max(1e-9, statistics.median(ours[n]["rss"])))
            for n in both) + ".")
        lines.append("")
    lines += names_section(list(names), args)
    lines.append(goals_comment("kad", goal_rows(results) + names_goal_rows(list(names)), info))
    lines.append("")
    out_dir = os.path.dirname(os.path.abspath(args.out))
    for title, path in plots:
        lines.append("![%s](%s)" % (title, os.path.relpath(path, out_dir)))
        lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    ap.add_argument("--sizes", type=int, nargs="*", default=[25, 50, 100, 200])
    ap.add_argument("--js-sizes", type=int, nargs="*", default=[25, 50])
    ap.add_argument("--records", type=int, default=5)
    ap.add_argument("--lookups", type=int, default=60)
    ap.add_argument("--settle", type=float, default=60, help="seconds at most for tables to settle")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--names-size", type=int, default=200,
                    help="nodes of the signed against unsigned names networks (0: not run)")
    ap.add_argument("--quorum", type=int, default=3, help="valid answers that decide a signed resolution")
    ap.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    ap.add_argument("--node", default=None, help="Node.js binary (default: $ORVI_NODEJS or node)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args()
    args.p2p_node = os.path.abspath(args.p2p_node)
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_kad.py"] + sys.argv[1:])

    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    raise_fd_limit()
    have_gnuplot = not args.no_plot and ensure_gnuplot()
    info = machine()
    started = time.monotonic()
    results = {"ours": [], "js": []}
    for side, sizes in (("ours", args.sizes), ("js", args.js_sizes)):
        for size in sizes:
            rng = random.Random(args.seed * 1000 + size)
            t0 = time.monotonic()
            try:
                r = run_network(side, size, args, rng)
            except JsPeerError as err:
                print("%s %d nodes failed: %s" % (side, size, err), file=sys.stderr)
                stop_all()
                continue
            results[side].append(r)
            print("%-4s %3d nodes %5.0f s  %s" % (side, size, time.monotonic() - t0, row(r)),
                  file=sys.stderr, flush=True)
    names = []
    if args.names_size > 0:
        for mode in ("unsigned", "signed"):
            rng = random.Random(args.seed * 1000 + args.names_size)
            t0 = time.monotonic()
            try:
                r = run_names(mode, args.names_size, args, rng)
            except JsPeerError as err:
                print("names %s %d nodes failed: %s" % (mode, args.names_size, err), file=sys.stderr)
                stop_all()
                continue
            names.append(r)
            print("names %-8s %3d nodes %5.0f s  %s" % (mode, args.names_size, time.monotonic() - t0,
                                                       names_row(r)), file=sys.stderr, flush=True)
    plots = []
    if have_gnuplot:
        for title, fn, name in (("Lookup latency against network size", plot, "kad_lookup.png"),
                                ("Lookup hops against network size", plot_hops, "kad_hops.png")):
            path = fn(results, plot_path(args.out, name))
            if path:
                plots.append((title, path))
    section = render(results, args, info, plots, time.monotonic() - started, names)
    write_section(args.out, section, BEGIN, END)
    print(section)


if __name__ == "__main__":
    main()
