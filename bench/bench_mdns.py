#!/usr/bin/env python3
"""Time from start to mDNS discovery of a peer on the same link (goal: under
one second).

A peer is already running mDNS (one of ours, or js-libp2p's @libp2p/mdns);
a new p2p_node starts mDNS, and we measure
  newcomer  from the newcomer's mdns_start to its discovery of the running
            peer (measured inside the newcomer),
  running   from the same start to the running peer's discovery of the
            newcomer (measured here, so it includes the pipe to this script;
            only for our own running peer, whose events carry no clock
            shared with the newcomer otherwise).
Each run uses a fresh newcomer process; runs are 1.5 s apart so that the
running peer's one-answer-per-second spacing does not carry over.

Everything runs inside a private network namespace (ip netns, as the mDNS
interop test does), so nothing is multicast on the machine's network.
The result is a Markdown section between "<!-- mdns:begin -->" and
"<!-- mdns:end -->" of the output file (default BENCHMARKS.md).

    python3 bench/bench_mdns.py [--runs 10] [--p2p-node build/tests/interop/p2p_node]
"""

import argparse
import os
import shlex
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
from jspeer import NODEJS, JsPeer  # noqa: E402
from test_mdns_interop import PrivateNetwork  # noqa: E402
from benchlib import goal, goals_comment, libp2p_version, machine, spread, write_section  # noqa: E402

BEGIN = "<!-- mdns:begin -->"
END = "<!-- mdns:end -->"


def discovered(peer_id):
    return lambda e: e["event"] in ("mdns_discovered",) and e["peer"] == peer_id


def start_ours(net, p2p_node):
    return JsPeer(command=net.wrap([p2p_node]))


def run_side(net, p2p_node, running, runs, measure_running):
    newcomer_ms, running_ms = [], []
    for _ in range(runs):
        time.sleep(1.5)
        node = start_ours(net, p2p_node)
        try:
            t0 = time.monotonic()
            node.call("mdns_start", listen="/ip4/0.0.0.0/tcp/0")
            if measure_running:
                running.wait_event(discovered(node.peer_id), timeout=30)
                running_ms.append((time.monotonic() - t0) * 1000.0)
            ev = node.wait_event(discovered(running.peer_id), timeout=30)
            newcomer_ms.append(ev["ms"])
            node.call("mdns_stop")
        finally:
            node.close()
        running.events(clear=True)
    return newcomer_ms, running_ms


def line(label, values):
    if not values:
        return
    print("  %-44s median %7.1f ms   min %7.1f   max %7.1f   (%d runs)"
          % (label, statistics.median(values), min(values), max(values), len(values)))
    print("  %-44s %s" % ("", " ".join("%.0f" % v for v in values)))


def render(args, info, rows, elapsed):
    L = [BEGIN, "## mDNS: time to discovery on one link", ""]
    L.append("Measured by `bench/bench_mdns.py` inside a private network namespace (a veth link "
             "with multicast): a running peer has mDNS on, a fresh `p2p_node` starts mDNS and the "
             "time until it discovers the running peer is taken inside the newcomer; for our own "
             "running peer also the time until it discovers the newcomer (taken by the driver, so "
             "the pipe to it is included). The running peer is ours, then js-libp2p %s with "
             "@libp2p/mdns; the newcomer is always ours, so the js row measures js-libp2p's "
             "answers. Runs are 1.5 s apart. Machine: %s, %s cores, %s; %s; load %s; Node.js %s; "
             "commit %s. Took %.0f s; command: `%s`." % (
                 libp2p_version(), info["cpu"], info["cores"], info["kernel"], info["date"],
                 info["load"], info["node"], info["commit"], elapsed, args.command_line))
    L += ["", "| running peer | who discovers whom | median (min–max) | runs |", "|---|---|---|---|"]
    for running, who, values in rows:
        L.append("| %s | %s | %s | %d |" % (running, who, spread(values, "{:.1f}", " ms"), len(values)))
    L.append("")
    ours = rows[0][2] + rows[1][2]
    worst = max(ours) if ours else float("nan")
    js = rows[2][2]
    L.append(goals_comment("mdns", [goal(
        "mdns.discovery", "mDNS discovery of a peer on the same link, worst of %d" % len(ours),
        "%.0f ms" % worst, "< 1 s", worst < 1000 if ours else None,
        "%.0f ms (js-libp2p answering our newcomer)" % max(js) if js else "–")], info))
    L += ["", END]
    return "\n".join(L) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    parser.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    args = parser.parse_args()
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_mdns.py"] + sys.argv[1:])
    p2p_node = os.path.abspath(args.p2p_node)
    info = machine()
    started = time.monotonic()

    net = PrivateNetwork()
    net.up()
    try:
        print("mDNS discovery on one link (network namespace, veth), %d runs per scenario" % args.runs)
        ours = start_ours(net, p2p_node)
        try:
            ours.call("mdns_start", listen="/ip4/0.0.0.0/tcp/0")
            newcomer, running = run_side(net, p2p_node, ours, args.runs, True)
        finally:
            ours.close()
        print("running peer: ours")
        line("newcomer (ours) discovers the running peer", newcomer)
        line("running peer discovers the newcomer", running)

        env = dict(os.environ, ORVI_JS_MDNS="1", ORVI_JS_LISTEN_HOST="0.0.0.0")
        js = JsPeer(command=net.wrap([NODEJS, os.path.join(INTEROP, "peer.mjs"), "--port", "0"]), env=env)
        try:
            newcomer_js, _ = run_side(net, p2p_node, js, args.runs, False)
        finally:
            js.close()
        print("running peer: js-libp2p @libp2p/mdns")
        line("newcomer (ours) discovers the running peer", newcomer_js)
        worst = max(newcomer + running + newcomer_js)
        print("goal: under 1000 ms; worst seen %.1f ms: %s" % (worst, "met" if worst < 1000 else "NOT met"))
    finally:
        net.down()
    rows = [("ours", "the newcomer discovers the running peer", newcomer),
            ("ours", "the running peer discovers the newcomer", running),
            ("js-libp2p", "the newcomer (ours) discovers the running peer", newcomer_js)]
    write_section(args.out, render(args, info, rows, time.monotonic() - started), BEGIN, END)


if __name__ == "__main__":
    main()
