#!/usr/bin/env python3
"""The message store: what keeping every conversation costs the node, side by
side with orvi-node as it was before it had a store.

  round trips  a p2p_node client sends direct messages (msg_type "dm", a
               plain-text payload) to an orvi-node over one connection and
               waits for each acknowledgement: 1 in flight, then 64 in
               flight. "before" is orvi-node built from the commit before
               the store (no store: acknowledged once shown); "store" is the
               current orvi-node with a fresh data directory (acknowledged
               once in the store's journal, committed to SQLite behind it:
               WAL, synchronous=NORMAL). Each round starts a fresh node and
               client for each side, and the sides take turns going first.
               Afterwards the store node is killed (SIGKILL), started again
               on its data directory (which moves the journal into orvi.db)
               and killed once listening, and the rows in its orvi.db are
               counted: every acknowledged message must be there.
  history      bench/store_bench seeds a store file (store::Database, 1,000
               messages a transaction) with one conversation of 100,000
               messages among 200,000, and times store::Database::history for
               its latest 100: on a new connection with the file dropped
               from the page cache (cold) or in it, and on an open connection
               (warm); 100 messages from the middle of it; the list of
               conversations.
  start-up     time from the spawn to the line "ORVI node listening on port"
               and to the end of the command box: the current orvi-node with
               an empty store and with 100,000 messages in it, and the
               orvi-node from before the store, each on a data directory that
               was used before; the starts take turns.

The result is a Markdown section between "<!-- store:begin -->" and
"<!-- store:end -->" of the output file (default BENCHMARKS.md).

    git worktree add --detach /work/wt-before 0e0806b
    cmake -S /work/wt-before -B /work/wt-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release
    ninja -C /work/wt-before/build orvi-node
    ninja -C build orvi-node p2p_node store_bench
    python3 bench/bench_store.py --before /work/wt-before/build/orvi-node
    python3 bench/bench_store.py --before ... --quick --out /tmp/s.md
"""

import argparse
import atexit
import os
import shlex
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import json

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from jspeer import DEFAULT_ACK, JsPeer  # noqa: E402
from benchlib import (LIVE, goal, goals_comment, machine, on_signal, spread, stop_all,  # noqa: E402
                      wait_for_quiet, write_section)
from bench_node import COMMAND_BOX_END, NodeProc, cbor_byte_array, cbor_head, cbor_text, free_port  # noqa: E402

BEGIN = "<!-- store:begin -->"
END = "<!-- store:end -->"

SEQUENTIAL_GOAL = 5000   # round trips per second with the store, 1 in flight
RATIO_GOAL = 0.8         # with the store over without it
HISTORY_GOAL_MS = 5.0    # the latest 100 of a conversation of 100,000
STARTUP_GOAL_MS = 50.0   # to listening, 100,000 messages stored

# How the round trips with the store stay level with the node before it:
# what was measured when they did not (perf and strace of the store node,
# the WAL frames of single commits), and what changed (2026-12-16, this
# machine). Shown with the round-trip rows.
ROUND_TRIP_DESIGN = (
    "**How the round trips keep up with the store on.** The first store acknowledged a received "
    "message after a SQLite commit of its own on the store's worker: 2,740/s with 1 in flight "
    "and 10,366/s with 64 (0.47× and 0.36× of the node before it, in an earlier run of this "
    "script). Each such commit wrote 5 pages to the WAL in 10 `pwrite` calls, took and dropped "
    "the WAL's locks with 6 `fcntl` calls, checkpointed (two `fdatasync`) about every 200 "
    "messages, and cost two thread hand-offs: about 40 system calls a message where the node "
    "before the store made 13 for the whole round trip, and system calls are what this virtual "
    "machine is slow at (perf puts a fifth of the node's time in the hypervisor's interrupt "
    "re-enabling on the way back from the kernel). Even the cheapest commit measured (on the "
    "calling thread, no checkpoint, no conversation-list trigger) took 40–50 µs, against a "
    "round trip of 130–170 µs. Now a received message is acknowledged once it is in the store's "
    "journal (`orvi.journal`: one `write` of a record of about 200 bytes, which survives the "
    "process being killed just as a WAL commit with `synchronous=NORMAL` does, and is moved "
    "into the database at the next start after a crash), and the worker commits journaled "
    "messages up to 5 ms later, as many as came meanwhile in one transaction, waking only when "
    "its queue was empty. The same work cut two costs that the node before the store pays too "
    "and still pays in these rows: the sender's peer ID was encoded in base58 four times a "
    "message (15% of the node's CPU samples at 64 in flight), now once and with an encoder of "
    "about fifteen times fewer steps, and each message id cost a `getrandom` call. So the "
    "ratio is not the store's cost alone: part of what the store costs (the journal's `write`, "
    "the worker's commits on the second core) is paid from those savings.")


def dm_request(text):
    """A DirectMessage {from, payload = text, timestamp, signature [], msg_type "dm"}."""
    return (b"\xa5" + cbor_text("from") + cbor_text("12D3KooWBenchStoreSender")
            + cbor_text("payload") + cbor_byte_array(text.encode())
            + cbor_text("timestamp") + cbor_head(0, int(time.time()))
            + cbor_text("signature") + cbor_byte_array(b"")
            + cbor_text("msg_type") + cbor_text("dm"))


TEXT = "Are we still on for lunch tomorrow at noon? I can bring the files."


# ---------------------------------------------------------------- processes

def start_node(binary, data_dir, log=None, extra_env=None):
    """An orvi-node on free ports with an open standard input (bench_node's
    NodeProc: its output collected, with the arrival time of each chunk)."""
    env = dict(extra_env or {}, ORVI_WEB_PORT=str(free_port()), ORVI_PROXY_PORT=str(free_port()))
    if log:
        env["ORVI_LOG"] = log
    port = free_port()
    node = NodeProc(binary, data_dir, env=env, port=port)
    node.port = port
    return node


def source_commit(binary):
    """The commit of the work tree a binary was built in (its build
    directory inside it), as machine() gives it for this one."""
    folder = os.path.dirname(binary)
    try:
        rev = subprocess.run(["git", "-C", folder, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", folder, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        return "unknown"
    return (rev + " + uncommitted changes" if dirty else rev) or "unknown"


def p2p_client(args):
    client = JsPeer(command=[args.p2p_node], start_timeout=30)
    LIVE.append(client)
    return client


def close_client(client):
    if client in LIVE:
        LIVE.remove(client)
    client.close(timeout=10)


def stored_rows(db_file, peer):
    """Received direct messages from `peer` in the store file (read with
    Python's sqlite3, the WAL included)."""
    con = sqlite3.connect("file:%s?mode=ro" % db_file, uri=True)
    try:
        return con.execute("SELECT count(*) FROM messages WHERE conversation = ? AND outgoing = 0 "
                           "AND kind = 0", (peer,)).fetchone()[0]
    finally:
        con.close()


# ---------------------------------------------------------------- round trips

def dm_side(args, side, binary, tmp, run):
    data_dir = os.path.join(tmp, "%s-%d" % (side, run), "data")
    os.makedirs(os.path.dirname(data_dir))
    node = start_node(binary, data_dir, extra_env=args.also_env.get(side))
    client = None
    try:
        node.ready()
        addr = node.addr(node.port)
        client = p2p_client(args)
        request = dm_request(TEXT)
        # One checked exchange: the node's answer is the acknowledgement.
        reply = client.dm(data=request, addr=addr, timeout_ms=10_000)
        if reply.get("data") != DEFAULT_ACK:
            raise RuntimeError("%s: unexpected answer %r" % (side, reply.get("data")))
        sent = 1
        out = {}
        for key, concurrency in (("dm1", 1), ("dm64", 64)):
            warm = client.bench_dm(min(200, args.count[key]), request, concurrency=concurrency,
                                   addr=addr, timeout=60)
            r = client.bench_dm(args.count[key], request, concurrency=concurrency, addr=addr,
                                timeout=300)
            failed = warm["failed"] + r["failed"]
            if failed:
                raise RuntimeError("%s: %d requests failed" % (side, failed))
            sent += warm["count"] + r["count"]
            out[key] = r["count"] / (r["ms"] / 1000.0)
        out["acknowledged"] = sent
        client_peer = client.peer_id
        close_client(client)
        client = None
        if side != "before":
            # Killed, not stopped: what was acknowledged must be in the store
            # once the node has started again (which moves its journal into
            # orvi.db before it listens).
            node.close()
            node = start_node(binary, data_dir, extra_env=args.also_env.get(side))
            node.ready()
            node.close()
            out["stored"] = stored_rows(os.path.join(data_dir, "orvi.db"), client_peer)
            if out["stored"] != sent:
                raise RuntimeError("store: %d messages acknowledged, %d in orvi.db after a restart"
                                   % (sent, out["stored"]))
        return out
    finally:
        if client is not None:
            close_client(client)
        node.close()
        shutil.rmtree(os.path.dirname(data_dir), ignore_errors=True)


def bench_dm(args, tmp):
    binaries = dict([("before", args.before), ("store", args.orvi_node)] + args.also)
    res = {side: [] for side in binaries}
    sides = list(binaries)
    for run in range(args.rounds):
        # Each side goes first in turn.
        order = sides[run % len(sides):] + sides[:run % len(sides)]
        for side in order:
            if args.wait_quiet:
                wait_for_quiet(min(args.wait_quiet, 20))
            r = dm_side(args, side, binaries[side], tmp, run)
            res[side].append(r)
            print("round %d %-6s 1 in flight %7.0f/s  64 in flight %7.0f/s%s" % (
                run, side, r["dm1"], r["dm64"],
                "  (%d acknowledged, %d in orvi.db after SIGKILL and a restart)" % (r["acknowledged"], r["stored"])
                if "stored" in r else ""), file=sys.stderr, flush=True)
    return res


# ---------------------------------------------------------------- history

def store_bench(args, *argv, timeout=900):
    out = subprocess.run([args.store_bench] + [str(a) for a in argv], capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("store_bench %s failed: %s" % (argv[0], out.stderr.strip()))
    return json.loads(out.stdout)


def bench_history(args, tmp):
    db = os.path.join(tmp, "history", "orvi.db")
    os.makedirs(os.path.dirname(db))
    seeded = store_bench(args, "seed", db, "--messages", args.messages, "--big", args.big,
                         "--conversations", 200, "--batch", 1000)
    print("seeded %d messages in %.0f ms (%.0f/s), %.1f MB" % (
        seeded["messages"], seeded["ms"], seeded["per_s"], seeded["bytes"] / 1e6),
          file=sys.stderr, flush=True)
    if args.wait_quiet:
        wait_for_quiet(min(args.wait_quiet, 20))
    reads = store_bench(args, "read", db, "--conversation", seeded["big"], "--limit", 100,
                        "--repeat", args.reads)
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        rows = con.execute("SELECT count(*) FROM messages").fetchone()[0]
        big_rows = con.execute("SELECT count(*) FROM messages WHERE conversation = ?",
                               (seeded["big"],)).fetchone()[0]
        plan = " ".join(r[-1] for r in con.execute(
            "EXPLAIN QUERY PLAN SELECT seq FROM messages WHERE conversation = ? ORDER BY seq DESC "
            "LIMIT 100", (seeded["big"],)))
    finally:
        con.close()
    if rows != args.messages or big_rows != args.big:
        raise RuntimeError("the seeded store holds %d messages, %d in the big conversation"
                           % (rows, big_rows))
    # The store alone on the seeded file: received messages through
    # store::Store from an event loop (group commit on its worker), and one
    # transaction each on the calling thread, with SQLite's checkpoints on
    # commit (as the store runs) and without them (for their share).
    # On a copy: the commit without the trigger that keeps the conversation
    # list (2 of its 5 pages), and without the WAL's file locks.
    trial = os.path.join(tmp, "history", "trial.db")
    shutil.copyfile(db, trial)
    no_ckpt = "PRAGMA wal_autocheckpoint=0"
    commits = {}
    for key, file, argv in (
            ("store1", db, ["commit", "--in-flight", 1]), ("store64", db, ["commit", "--in-flight", 64]),
            ("inline", db, ["inline"]), ("inline_nockpt", db, ["inline", "--sql", no_ckpt]),
            ("inline_exclusive", trial, ["inline", "--sql", no_ckpt + "; PRAGMA locking_mode=EXCLUSIVE"]),
            ("inline_notrigger", trial, ["inline", "--sql", no_ckpt + "; DROP TRIGGER IF EXISTS "
                                         "messages_conversation"])):
        commits[key] = [store_bench(args, argv[0], file, "--count", args.commit_count, *argv[1:])
                        for _ in range(3)]
    return {"seeded": seeded, "reads": reads, "rows": rows, "big_rows": big_rows, "plan": plan,
            "commits": commits}


# ---------------------------------------------------------------- start-up

def start_once(binary, data_dir):
    """ms from the spawn to the listening line and to the command box."""
    node = start_node(binary, data_dir, log="info")
    try:
        _, t_listening = node.wait_for("ORVI node listening on port")
        _, t_box = node.wait_for(COMMAND_BOX_END)
        return (1000.0 * (t_listening - node.t0), 1000.0 * (t_box - node.t0))
    finally:
        node.close()


def bench_startup(args, tmp):
    dirs = {}
    for side in ("before", "empty", "full"):
        dirs[side] = os.path.join(tmp, "start-" + side, "data")
        os.makedirs(os.path.dirname(dirs[side]))
        # Used once: identity key and site written, an empty store.
        start_once(args.before if side == "before" else args.orvi_node, dirs[side])
    db = os.path.join(dirs["full"], "orvi.db")
    seeded = store_bench(args, "seed", db, "--messages", args.start_messages,
                         "--big", args.start_messages // 2, "--conversations", 200, "--batch", 1000)
    res = {side: [] for side in dirs}
    order = list(dirs)
    for i in range(args.starts):
        for side in order[i % 3:] + order[:i % 3]:
            res[side].append(start_once(args.before if side == "before" else args.orvi_node,
                                        dirs[side]))
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        res["full_rows"] = con.execute("SELECT count(*) FROM messages").fetchone()[0]
    finally:
        con.close()
    if res["full_rows"] != args.start_messages:
        raise RuntimeError("the start-up store holds %d messages" % res["full_rows"])
    res["seeded"] = seeded
    return res


# ---------------------------------------------------------------- report

def med(xs):
    return statistics.median(xs) if xs else float("nan")


def render(res, args, info, elapsed, busy):
    L = [BEGIN, "## The message store: round trips, history, start-up", ""]
    L.append("Measured by `bench/bench_store.py` with release builds on 127.0.0.1: `orvi-node` with "
             "its store (built from commit %s) against `orvi-node` built from commit %s, the last "
             "one without the store (\"before\"). Machine: %s, %s cores (shared with other work), "
             "%s; %s; load average before the run %s, share of CPU busy with other work just before "
             "%d%%. Took %.0f s; command (script at commit %s): `%s`." % (
                 source_commit(args.orvi_node), source_commit(args.before), info["cpu"], info["cores"],
                 info["kernel"], info["date"], info["load"], round(100 * busy), elapsed, info["commit"],
                 args.command_line))
    L.append("")
    L.append("To reproduce: build `orvi-node` from commit %s in a work tree of its own (`git worktree "
             "add --detach ../wt-before %s`, then `cmake -S ../wt-before -B ../wt-before/build -G Ninja "
             "-DCMAKE_BUILD_TYPE=Release` and `ninja -C ../wt-before/build orvi-node`), build "
             "`orvi-node p2p_node store_bench` here, and run `python3 bench/bench_store.py --before "
             "../wt-before/build/orvi-node` (the other paths default to `build/`)."
             % (source_commit(args.before), source_commit(args.before)))
    L.append("")
    rows = ["| Measure | Before the store | With the store | Ratio | Goal |", "|---|---|---|---|---|"]
    goals = []
    d = res.get("dm")
    if d:
        for key, what in (("dm1", "1 in flight"), ("dm64", "64 in flight")):
            b = [r[key] for r in d["before"]]
            s = [r[key] for r in d["store"]]
            ratio = med(s) / med(b)
            if key == "dm1":
                met = med(s) >= SEQUENTIAL_GOAL and ratio >= RATIO_GOAL
                target = "≥ 5,000/s and ≥ 0.8× before"
            else:
                met = ratio >= RATIO_GOAL
                target = "≥ 0.8× before"
            rows.append("| Direct-message round trips, %s, one connection | %s | %s | %.2f× | %s %s |"
                        % (what, spread(b, "{:,.0f}", "/s"), spread(s, "{:,.0f}", "/s"), ratio,
                           target, "met" if met else "**missed**"))
            for name, _ in args.also:
                o = [r[key] for r in d[name]]
                rows.append("| Direct-message round trips, %s, one connection: %s | %s | %s | %.2f× | – |"
                            % (what, name, spread(b, "{:,.0f}", "/s"), spread(o, "{:,.0f}", "/s"),
                               med(o) / med(b)))
            goals.append(goal("store.%s" % key, "Direct-message round trips with the store, %s" % what,
                              "%s/s" % format(round(med(s)), ","), target, met,
                              peer="%s/s before" % format(round(med(b)), ","), ratio="%.2f×" % ratio))
    h = res.get("history")
    if h:
        r = h["reads"]
        for key, what in (("cold_history_ms", "cold: new connection, file dropped from the page cache"),
                          ("new_history_ms", "new connection, file in the page cache"),
                          ("warm_history_ms", "warm: open connection")):
            rows.append("| Latest 100 messages of a conversation of %s (store of %s), %s | – | %s | – | "
                        "< 5 ms %s |" % (format(h["big_rows"], ","), format(h["rows"], ","), what,
                                         spread(r[key], "{:.3f}", " ms"),
                                         "met" if med(r[key]) < HISTORY_GOAL_MS else "**missed**"))
        rows.append("| Opening the store (new connection), cold / in the page cache | – | %s / %s | – | – |"
                    % (spread(r["cold_open_ms"], "{:.2f}", " ms"), spread(r["new_open_ms"], "{:.2f}", " ms")))
        rows.append("| 100 messages before the middle of that conversation, warm | – | %s | – | – |"
                    % spread(r["page_history_ms"], "{:.3f}", " ms"))
        rows.append("| Conversation list (%d conversations), warm | – | %s | – | – |"
                    % (r["conversations_listed"], spread(r["conversations_ms"], "{:.3f}", " ms")))
        goals.append(goal("store.history", "Latest 100 of a conversation of %s, new connection"
                          % format(h["big_rows"], ","),
                          "%.2f ms" % med(r["new_history_ms"]), "< 5 ms",
                          med(r["new_history_ms"]) < HISTORY_GOAL_MS))
    s = res.get("startup")
    if s:
        for side, what in (("before", "before the store, used data directory"),
                           ("empty", "empty store"),
                           ("full", "%s messages in the store" % format(s["full_rows"], ","))):
            listen = [x[0] for x in s[side]]
            box = [x[1] for x in s[side]]
            cell = "%s; command box %s" % (spread(listen, "{:.1f}", " ms"), spread(box, "{:.1f}", " ms"))
            if side == "before":
                rows.append("| Start-up to \"ORVI node listening on port\", %s | %s | – | – | – |"
                            % (what, cell))
            else:
                ok = med(listen) < STARTUP_GOAL_MS
                rows.append("| Start-up to \"ORVI node listening on port\", %s | – | %s | %.2f× | < 50 ms %s |"
                            % (what, cell, med([x[0] for x in s["before"]]) / med(listen),
                               "met" if ok else "**missed**"))
        full = [x[0] for x in s["full"]]
        before = med([x[0] for x in s["before"]])
        goals.append(goal("store.startup", "Start-up to listening, %s messages stored" % format(s["full_rows"], ","),
                          "%.1f ms" % med(full), "< 50 ms", med(full) < STARTUP_GOAL_MS,
                          peer="%.1f ms before" % before, ratio="%.2f×" % (before / med(full))))
    L += rows + [""]
    if d:
        st = d["store"]
        L.append("Round trips: %d rounds; in each, both sides get a fresh node (fresh data "
                 "directory) and a fresh `p2p_node` client that sends one checked message (the "
                 "answer is the 43-byte acknowledgement), 200 unmeasured, then %s messages one at "
                 "a time and %s with 64 in flight, all on one connection; the sides take turns "
                 "going first. The message is a %d-byte text in a %d-byte request; both nodes "
                 "print each one in a message box on standard output, which the script reads. "
                 "After each round the store node was killed with SIGKILL, started again on its data "
                 "directory (the start moves the journal into the database) and killed once "
                 "listening, and its `orvi.db` read with Python's sqlite3: %s messages "
                 "acknowledged, %s stored (every round equal)."
                 % (args.rounds, format(args.count["dm1"], ","), format(args.count["dm64"], ","),
                    len(TEXT), len(dm_request(TEXT)), format(st[0]["acknowledged"], ","),
                    format(st[0]["stored"], ",")))
        L.append("")
    if d and args.also:
        L.append("Also in the same rounds, each with a store: %s." % "; ".join(
            "%s, built from commit %s%s" % (
                name, source_commit(path),
                ", with " + " ".join("`%s=%s`" % kv for kv in args.also_env[name].items())
                if args.also_env[name] else "")
            for name, path in args.also))
        L.append("")
    if h:
        seeded, r = h["seeded"], h["reads"]
        L.append("History: `store_bench seed` wrote %s messages through `store::Database::add_message`, "
                 "1,000 a transaction (%s/s; the file is %.1f MB), %s of them in one direct "
                 "conversation and the rest in 200 others (one in five a room), interleaved in "
                 "time; `store_bench read` timed `store::Database::history(conversation, none, "
                 "100)` %d times each way on a new connection (its opening timed apart) and %d "
                 "times on one open connection; \"cold\" drops the file from the page cache "
                 "(fdatasync, posix_fadvise DONTNEED) first, so its pages come from the disk "
                 "(of this virtual machine). The query's plan: `%s`."
                 % (format(seeded["messages"], ","), format(round(seeded["per_s"]), ","),
                    seeded["bytes"] / 1e6, format(h["big_rows"], ","), args.reads, 5 * args.reads,
                    h["plan"]))
        L.append("")
        c = h["commits"]

        def rate(key):
            return spread([x["per_s"] for x in c[key]], "{:,.0f}", "/s")

        def lat(key):
            return spread([1000 * x["latency_median_ms"] for x in c[key]], "{:.0f}", " µs")

        L.append("The store alone, on the same file (`store_bench commit` and `inline`, %s received "
                 "messages a run, 3 runs): through `store::Store` from an event loop, each waiting "
                 "for its commit, 1 in flight %s (median %s from submit to completion), 64 in "
                 "flight %s. One transaction a message on the calling thread through "
                 "`store::Database`: %s (median commit %s); with SQLite's checkpoints on commit "
                 "turned off %s (median %s), the difference being the checkpoints' share (two "
                 "fsyncs each, about every 200 commits); on a copy of the file, also without the WAL's "
                 "file locks (`locking_mode=EXCLUSIVE`) %s (median %s), and instead without the "
                 "trigger that keeps the conversation list %s (median %s)."
                 % (format(args.commit_count, ","), rate("store1"), lat("store1"), rate("store64"),
                    rate("inline"), lat("inline"), rate("inline_nockpt"), lat("inline_nockpt"),
                    rate("inline_exclusive"), lat("inline_exclusive"), rate("inline_notrigger"),
                    lat("inline_notrigger")))
        L.append("")
    if s:
        L.append("Start-up: %d starts of each kind, taking turns, from just before the spawn to the "
                 "arrival of the line on standard output (`ORVI_LOG=info`), each on a data directory "
                 "used once before (key and site written); the full store was seeded with "
                 "`store_bench seed` (%s messages, half of them in one conversation)."
                 % (args.starts, format(s["full_rows"], ",")))
        L.append("")
    if d:
        L.append(ROUND_TRIP_DESIGN)
        L.append("")
    if args.quick:
        L.append("**Quick run: few repetitions, the figures mean little.**")
        L.append("")
    L.append(goals_comment("store", goals, info))
    L.append(END)
    return "\n".join(L) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    ap.add_argument("--orvi-node", default=os.environ.get("ORVI_NODE_BIN", os.path.join(ROOT, "build", "orvi-node")))
    ap.add_argument("--before", default="/work/wt-before/build/orvi-node",
                    help="orvi-node built from the commit before the store")
    ap.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    ap.add_argument("--store-bench", default=None,
                    help="store_bench (default: bench/store_bench beside the orvi-node binary)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dm1", type=int, default=5000, help="round trips with 1 in flight per round")
    ap.add_argument("--dm64", type=int, default=30000, help="round trips with 64 in flight per round")
    ap.add_argument("--messages", type=int, default=200000, help="messages in the history store")
    ap.add_argument("--big", type=int, default=100000, help="of them in the conversation read")
    ap.add_argument("--reads", type=int, default=20, help="timed history reads of each kind")
    ap.add_argument("--commit-count", type=int, default=5000, help="messages per store_bench commit run")
    ap.add_argument("--starts", type=int, default=15, help="start-ups of each kind")
    ap.add_argument("--start-messages", type=int, default=100000, help="messages in the start-up store")
    ap.add_argument("--also", nargs="*", default=[], metavar="NAME=PATH[:VAR=VALUE...]",
                    help="more orvi-node builds with a store (a prototype) in the same round-trip "
                         "rounds, each with these environment variables set")
    ap.add_argument("--only", nargs="*", choices=["dm", "history", "startup"])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--save", default=None, help="also write the figures to this JSON file")
    ap.add_argument("--render", default=None,
                    help="run nothing: write the section from the figures of --save (same options)")
    ap.add_argument("--wait-quiet", type=float, default=60.0,
                    help="seconds at most to wait for other work on the machine to calm down")
    args = ap.parse_args()
    args.orvi_node = os.path.abspath(args.orvi_node)
    also = [(a.split("=", 1)[0], a.split("=", 1)[1].split(":")) for a in args.also]
    args.also = [(name, os.path.abspath(parts[0])) for name, parts in also]
    args.also_env = {name: dict(v.split("=", 1) for v in parts[1:]) for name, parts in also}
    args.before = os.path.abspath(args.before)
    args.p2p_node = os.path.abspath(args.p2p_node)
    if args.store_bench is None:
        args.store_bench = os.path.join(os.path.dirname(args.orvi_node), "bench", "store_bench")
    if args.quick:
        args.rounds, args.dm1, args.dm64, args.reads, args.starts = 1, 1000, 5000, 5, 3
        args.messages, args.big, args.start_messages, args.commit_count = 20000, 10000, 10000, 1000
    args.count = {"dm1": args.dm1, "dm64": args.dm64}
    for path in [args.orvi_node, args.before, args.p2p_node, args.store_bench] + [p for _, p in args.also]:
        if not os.access(path, os.X_OK):
            sys.exit("missing: %s (see the build steps in bench/bench_store.py)" % path)
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_store.py"] + sys.argv[1:])
    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if args.render:
        # The figures of an earlier run (--save), written again.
        with open(args.render) as f:
            saved = json.load(f)
        res, info, elapsed, busy = saved["res"], saved["info"], saved["elapsed"], saved["busy"]
        args.command_line = saved["command_line"]
    else:
        busy = wait_for_quiet(args.wait_quiet)
        info = machine()
        started = time.monotonic()
        tmp = tempfile.mkdtemp(prefix="orvi-bench-store-")
        res = {}
        try:
            for name, fn in (("dm", bench_dm), ("history", bench_history), ("startup", bench_startup)):
                if name in (args.only or ["dm", "history", "startup"]):
                    t0 = time.monotonic()
                    res[name] = fn(args, tmp)
                    print("%s done in %.0f s" % (name, time.monotonic() - t0), file=sys.stderr, flush=True)
        finally:
            stop_all()
            shutil.rmtree(tmp, ignore_errors=True)
        elapsed = time.monotonic() - started
        if args.save:
            with open(args.save, "w") as f:
                json.dump({"res": res, "info": info, "elapsed": elapsed, "busy": busy,
                           "command_line": args.command_line}, f)
    section = render(res, args, info, elapsed, busy)
    write_section(args.out, section, BEGIN, END)
    print(section)


if __name__ == "__main__":
    main()
