#!/usr/bin/env python3
"""Runs every benchmark scenario in turn and writes the summary of all goals
at the top of BENCHMARKS.md. Called by scripts/bench.sh after it installed
what is missing and built Release; it can also run alone once that is done.

Each scenario is one script of bench/ that replaces its own section of the
output file. A scenario that fails (exit status, time limit, or a section
that was not rewritten) is reported at once and at the end, the others
still run, and the command exits with status 1 naming the `--only` option
that reruns the failed ones. The summary is built from the goal records of
all sections in the file, so a rerun of some scenarios keeps the figures of
the others.

    bash scripts/bench.sh                          # everything, about 35 minutes
    bash scripts/bench.sh --only kad web           # those two; the summary is rebuilt
    bash scripts/bench.sh --quick                  # a short smoke run into build/bench-quick/
    python3 bench/run_all.py --summary-only        # rebuild the summary only
"""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
from benchlib import libp2p_version, machine, read_goals, wait_for_quiet  # noqa: E402

BEGIN = "<!-- summary:begin -->"
END = "<!-- summary:end -->"
RUN_WAIT = 30  # seconds at most a script waits for quiet before each of its runs
BUSY = 0.25   # share of the CPUs busy with other work above which figures are doubtful

# name: (script, what it measures, arguments of a full run, of a quick run,
#        whether it takes --wait-quiet, time limit of a full run in s)
SCENARIOS = {
    "node": ("bench_node.py",
             "start-up time; idle, connected and loaded memory of orvi-node; console message "
             "latency; site files fetched directly and through the proxy of a second node that "
             "resolves the name in the DHT, against the same site fetch between two js-libp2p peers",
             [], ["--quick"], True, 1200),
    "p2p": ("bench_p2p.py",
            "connection handshakes, direct-message round trips (1 and 64 in flight), bulk stream "
            "throughput, idle memory and memory against connections; p2p_node against js-libp2p",
            [], ["--runs", "1", "--quick", "--budget", "240"], True, 900),
    "web": ("bench_web.py",
            "static file requests per second against nginx (wrk), requests through the proxy, one "
            "notice to 1,000 WebSocket clients",
            [], ["--duration", "2", "--runs", "1", "--clients", "200", "--rounds", "3"], True, 900),
    "gossip": ("bench_gossip.py",
               "GossipSub delivery rate and latency through a mesh of 10 nodes, against js-libp2p",
               [], ["--rounds", "1", "--count", "300", "--js-count", "200", "--js-seconds", "5",
                    "--warmup", "100", "--idle", "20"], True, 1200),
    "mdns": ("bench_mdns.py",
             "time to mDNS discovery in a private network namespace, against js-libp2p's mDNS",
             [], ["--runs", "3"], False, 600),
    "kad": ("bench_kad.py",
            "name lookup latency and hops in networks of 25 to 200 nodes, against js-libp2p kad-dht",
            [], ["--sizes", "25", "50", "--js-sizes", "25", "--lookups", "20", "--settle", "15"],
            False, 3600),
}

# What limits a goal that is missed and what would lift it, by goal id
# (the ids are in the goal records of BENCHMARKS.md, e.g. "p2p.perf.abs").
# Shown under the summary table, after what the figures themselves show.
_DIRECT_FETCH_LIMIT = (
    "Most of a large fetch is the transport: Noise encryption and decryption of the answer "
    "(ChaCha20-Poly1305 through OpenSSL's vector code, about 3.8 GB/s per core here), loopback "
    "TCP in the kernel, and three copies of the answer on the receiving side (Noise buffer to "
    "Yamux session buffer, to the stream's buffer, to the answer). The serving node reads the "
    "file in 128 KiB chunks and encodes each while it is in cache (one pass; 0.2 ms for 1 MB "
    "of low bytes), and Noise sends a large answer in bursts of four messages so the requester "
    "decrypts while the rest is encrypted; each process runs one event-loop thread, as "
    "hand-offs between two cost more than they gained (the same 1 MB answer between two "
    "p2p_node processes took 1.7 ms with two threads each, 1.3 ms with one). What would lift "
    "it: parsing Yamux frames straight from the decrypted Noise buffer and reading data frames "
    "into the stream's buffer (two copies fewer), and a wire format that carries files as a CBOR byte "
    "string instead of an array of integers (two bytes on the wire per text byte); the last "
    "needs every peer to change.")
_FETCH_LIMIT = (
    _DIRECT_FETCH_LIMIT + " The goal row is curl's figure, one process and one connection per "
    "request; the same file through the same proxy to a raw client on a kept-alive connection "
    "(the section's table) takes about as long as the direct fetch, so the rest is curl's own "
    "time. On the proxy's way the answer is decoded into the fetch result and copied once more "
    "into the HTTP response.")
_UNDELIVERABLE_LIMIT = (
    "No peer can deliver it: the wire format makes each text byte two bytes, so the answer "
    "is over the 10 MiB response limit of every requester. Lifting it needs a wire format "
    "with a byte string for the file, or a larger limit, in every peer.")
_PROXY_LIMIT = (
    "A small file through the proxy on a kept-alive connection goes the direct fetch's way "
    "inside node B (its proxy calls the node's fetch: a new stream to the serving node, the "
    "content_request, the answer decoded) plus the proxy's own: one more loopback hop each way "
    "and more wake-ups of B's event loop. That part is nearly all the kernel's: over 1,000 "
    "kept-alive fetches of the 10 KB low file, B made about 12 system calls per fetch (6 "
    "epoll waits, 4 receives of which one found nothing yet, 2 sends), and perf had 57% of B's "
    "time in the kernel (mostly wake-ups and this virtual machine's interrupt handling) and 20% "
    "in orvi-node itself; the raw client's own share is its floor in the section (about "
    "0.04 ms). So the time added to a fetch is close to fixed, about 0.1 ms: it stays within "
    "1.3x of a direct fetch of the 10 KB text file, not of the faster 10 KB low one. What would "
    "lift it: fewer wake-ups per fetch (each piece of the new stream's exchange with the serving "
    "node wakes B once; a content stream kept open to a site's peer would save its "
    "negotiation).")
LIMITS = {
    "node.proxy.text.10KB": _PROXY_LIMIT,
    "node.proxy.low.10KB": _PROXY_LIMIT,
    "gossip.latency": (
        "With one message in flight the time is the hops of the mesh (up to 3 here), each a "
        "Noise and Yamux frame written and read plus the wake-up of the receiving node's event "
        "loop, which costs several system calls on this virtual machine. What would lift it: "
        "fewer system calls per forwarded message (writing the frames of all mesh peers before "
        "waking anyone)."),
    "p2p.dial.abs": (
        "Each handshake (TCP, multistream-select, Noise XX, multistream-select for Yamux, "
        "Identify, close) costs about 0.9 ms of CPU on the listening side and 1.0 ms on the "
        "dialling side here (process CPU times over 2,000 dials), so two processes on two cores "
        "top out near 1,000 a second; the key exchange and signatures are about a fifth of it, "
        "and each side makes about 42 system calls per connection (strace -c over 500 dials: "
        "sends, receives, epoll waits, accept, close, random bytes), which perf shows dominated "
        "by the hypervisor's interrupt handling on this virtual machine. Sequential dials also "
        "wait for four round trips each. What would lift it: choosing Yamux inside the Noise "
        "handshake (the Noise extension; both sides must offer it), writing the Yamux proposal "
        "and the first streams without waiting for the answer, and fewer system calls per "
        "handshake."),
    "p2p.perf.abs": (
        "The bulk stream spends about half its CPU in ChaCha20-Poly1305 on each side and most "
        "of the rest in loopback TCP in the kernel; the two processes share 2 cores with the "
        "kernel's softirq work. What would lift it: fewer copies on the receiving side "
        "(decrypting into the stream buffer), larger reads per system call, and on a machine "
        "with more cores encrypting in parallel with sending."),
    "p2p.perf.ratio": (
        "See the bulk throughput goal: the same costs bound both ratio and rate."),
    "node.proxy.text.1MB": _FETCH_LIMIT,
    "node.proxy.low.1MB": _FETCH_LIMIT,
    "node.proxy.low.9MB": _FETCH_LIMIT,
    "node.proxy.text.9MB": _UNDELIVERABLE_LIMIT,
    "node.fetch.text.1MB": _DIRECT_FETCH_LIMIT,
    "node.fetch.low.1MB": _DIRECT_FETCH_LIMIT,
    "node.fetch.low.9MB": _DIRECT_FETCH_LIMIT,
    "node.fetch.text.9MB": _UNDELIVERABLE_LIMIT,
}
PLACEHOLDER = "_What limits it and what would lift it: to be written (`LIMITS` in bench/run_all.py)._"
LIFT_PLACEHOLDER = "_What would lift it: to be written (`LIMITS` in bench/run_all.py)._"


def section_text(path, name):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    begin, end = "<!-- %s:begin -->" % name, "<!-- %s:end -->" % name
    if begin in text and end in text:
        return text[text.index(begin):text.index(end)]
    return None


def run_scenario(name, args):
    script, _what, full, quick, quiet_opt, limit = SCENARIOS[name]
    cmd = [sys.executable, os.path.join(HERE, script)] + (quick if args.quick else full)
    cmd += ["--out", args.out]
    if quiet_opt:
        # This command has waited for a quiet machine before the scenario;
        # the script waits again, briefly, before each of its runs.
        cmd += ["--wait-quiet", "%g" % min(args.wait_quiet, RUN_WAIT)]
    if args.quick:
        limit = 900
    before = section_text(args.out, name)
    log = os.path.join(args.logs, name + ".log")
    print("\n=== %s: %s\n    %s\n    standard output in %s" % (
        name, _what, " ".join(shlex.quote(c) for c in cmd), log), file=sys.stderr, flush=True)
    t0 = time.monotonic()
    with open(log, "w") as out:
        # Its own process group, so that on a time-out the script and every
        # node it started go together.
        proc = subprocess.Popen(cmd, stdout=out, cwd=ROOT, start_new_session=True)
        try:
            rc = proc.wait(timeout=limit)
            error = None if rc == 0 else "exit status %d" % rc
        except subprocess.TimeoutExpired:
            error = "no result after %d s: stopped" % limit
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    proc.wait(timeout=20)
                    break
                except subprocess.TimeoutExpired:
                    continue
    after = section_text(args.out, name)
    if error is None and (after is None or after == before):
        error = "its section of %s was not rewritten" % args.out
    if error is None and "<!-- goals:%s " % name not in after:
        error = "its section carries no goal record"
    took = time.monotonic() - t0
    if error:
        print("=== %s FAILED after %.0f s: %s (see above and %s)" % (name, took, error, log),
              file=sys.stderr, flush=True)
    else:
        print("=== %s done in %.0f s" % (name, took), file=sys.stderr, flush=True)
    return error, took


def verdict(met):
    return {True: "met", False: "**missed**"}.get(met, "not measured")


def render(args, info, outcome, text):
    goals = read_goals(text)
    L = [BEGIN, "## Summary", ""]
    L.append("Every scenario runs side by side with its counterpart (js-libp2p %s on Node.js %s; "
             "nginx for the static file) on the same machine in the same run. Command: "
             "`bash scripts/bench.sh` (installs what is missing, builds Release, runs "
             "`bench/run_all.py`); `--only <names>` reruns some scenarios and keeps the others' "
             "figures, `--wait-quiet <s>` waits that long at most before each scenario for other "
             "work on the machine to calm down." % (libp2p_version(), info["node"]))
    L.append("")
    L.append("- Machine: %s, %s cores, %s memory, %s" % (info["cpu"], info["cores"], info["memory"],
                                                          info["kernel"]))
    L.append("- %s: %s, commit %s, `%s`" % ("Summary rebuilt" if args.summary_only else "Last run",
                                             info["date"], info["commit"], args.command_line))
    if outcome:
        parts = []
        for name, (error, took, busy) in outcome.items():
            state = "**FAILED** (%s)" % error if error else "%.0f s" % took
            if busy is not None and busy > BUSY:
                state += ", machine %.0f%% busy with other work before it" % (100 * busy)
            parts.append("%s %s" % (name, state))
        L.append("- Scenarios of the last run: " + "; ".join(parts))
    if args.quick:
        L.append("- **Quick smoke run: few repetitions, the figures mean nothing.**")
    L.append("")
    L.append("| Scenario | ours | peer | ratio | goal | |")
    L.append("|---|---|---|---|---|---|")
    missed = []
    sources = []
    for name in SCENARIOS:
        if name not in goals:
            L.append("| %s: %s | no figures with goals yet: `--only %s` | | | | |"
                     % (name, SCENARIOS[name][1], name))
            continue
        data = goals[name]
        if data is None:
            L.append("| %s: unreadable goal record | | | | | |" % name)
            continue
        sources.append("%s %s (commit %s)" % (name, data["date"], data["commit"]))
        for row in data["rows"]:
            L.append("| %s | %s | %s | %s | %s | %s |" % (
                row["scenario"], row["ours"], row["peer"], row["ratio"], row["goal"],
                verdict(row["met"])))
            if row["met"] is False:
                missed.append(row)
    L.append("")
    L.append("Ratios are ours over the peer's rate, or the peer's time or memory over ours: above "
             "1 means ours is better. Figures are medians; each section below gives the spread, "
             "the method and the plots." + (" Figures from: " + "; ".join(sources) + "."
                                            if sources else ""))
    L.append("")
    if missed:
        L.append("**Missed goals.**")
        L.append("")
        for row in missed:
            found = "Measured: %s. " % row["limit"] if row.get("limit") else ""
            lift = LIMITS.get(row["id"]) or (LIFT_PLACEHOLDER if found else PLACEHOLDER)
            L.append("- %s (%s; goal %s): %s%s" % (row["scenario"], row["ours"], row["goal"], found, lift))
        L.append("")
    L.append(END)
    return "\n".join(L) + "\n"


def write_summary(path, section):
    """Replaces the summary section, or puts it right under the title."""
    with open(path) as f:
        text = f.read()
    if BEGIN in text and END in text:
        head, tail = text[:text.index(BEGIN)], text[text.index(END) + len(END):]
        text = head + section + ("\n" + tail.lstrip("\n") if tail.strip() else "")
    else:
        title = "# Benchmarks\n\n"
        body = text[len(title):] if text.startswith(title) else text
        text = title + section + "\n" + body
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", nargs="+", choices=list(SCENARIOS), metavar="NAME",
                    help="run only these scenarios (%s)" % ", ".join(SCENARIOS))
    ap.add_argument("--quick", action="store_true",
                    help="a short smoke run: few repetitions, figures meaningless")
    ap.add_argument("--wait-quiet", type=float, default=300,
                    help="seconds at most to wait before each scenario for other work on the "
                         "machine to calm down (default 300; the scripts wait up to %d s more "
                         "before each of their runs)" % RUN_WAIT)
    ap.add_argument("--out", default=None,
                    help="Markdown file to write (default BENCHMARKS.md; with --quick "
                         "build/bench-quick/BENCHMARKS.md, so a smoke run leaves the real "
                         "figures and plots alone)")
    ap.add_argument("--summary-only", action="store_true",
                    help="run nothing; rebuild the summary from the sections in the file")
    args = ap.parse_args()
    if args.out is None:
        args.out = os.path.join(ROOT, "build", "bench-quick", "BENCHMARKS.md") if args.quick \
            else os.path.join(ROOT, "BENCHMARKS.md")
    args.out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    shown = ["bash", "scripts/bench.sh"] + sys.argv[1:]
    args.command_line = " ".join(shlex.quote(a) for a in shown)
    args.logs = os.path.join(ROOT, "build", "bench-logs")
    os.makedirs(args.logs, exist_ok=True)
    if not os.path.exists(args.out):
        with open(args.out, "w") as f:
            f.write("# Benchmarks\n\n")

    info = machine()
    outcome = {}
    if not args.summary_only:
        for name in args.only or list(SCENARIOS):
            busy = None
            if args.wait_quiet > 0:
                busy = wait_for_quiet(args.wait_quiet, BUSY)
                if busy > BUSY:
                    print("!!! the machine is still %.0f%% busy with other work after %g s: "
                          "%s runs anyway, its figures are doubtful"
                          % (100 * busy, args.wait_quiet, name), file=sys.stderr, flush=True)
            error, took = run_scenario(name, args)
            outcome[name] = (error, took, busy)
    with open(args.out) as f:
        text = f.read()
    write_summary(args.out, render(args, info, outcome, text))
    print("\nsummary written to %s" % args.out, file=sys.stderr)
    failed = [n for n, (error, _, _) in outcome.items() if error]
    if failed:
        print("\n!!! FAILED: %s\n!!! rerun them with: bash scripts/bench.sh%s --only %s"
              % (", ".join("%s (%s)" % (n, outcome[n][0]) for n in failed),
                 " --quick" if args.quick else "", " ".join(failed)), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
