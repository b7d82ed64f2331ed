#!/usr/bin/env python3
"""The whole node: start-up, idle memory, console message latency and site
file fetches, with real orvi-node processes on 127.0.0.1.

  start-up   time from just before the process is spawned (fork + exec
             included) to the arrival on its standard output of the line
             "ORVI node listening on port", of the first "Listening on" line
             (the socket is bound) and of the end of the command box, with
             ORVI_LOG=info and ORVI_NAME set; fresh data directory (a new
             identity key and default site are written) and existing one
  memory     VmRSS / VmHWM of a named node 2 s after start-up, then 2 s after
             a few other orvi-node processes bootstrapped to it and were
             reported "[+] Peer connected", then with up to 1000 connections
             held from p2p_node clients (read at steps, plotted); several
             runs, each with a fresh node
  latency    node A's standard input gets "/dm <peer id of B> <text>"; the
             time until B's output holds the whole "Message from" box with
             that text; one message at a time
  fetch      an orvi-node serving files of its site, fetched by p2p_node with
             "content_request" direct messages (the node reads the file,
             encodes the answer, p2p_node decodes it); side by side, the
             same fetch between two js-libp2p peers (peer.mjs): one serves
             the same site directory (serve_site: reads the file and encodes
             the answer for each request), the other fetches (bench_fetch:
             encodes the request, decodes the answer); and, for reference,
             both transports alone: the same request answered with the same
             encoded bytes held ready (set_dm_response / bench_dm), between
             two p2p_node processes and between the two js peers
  proxy      the same files through the local proxy of a second orvi-node
             that resolves the name in the DHT, fetched with curl (one
             request per process and connection) and with a raw HTTP client
             on one kept-alive connection (send the request, read until its
             Content-Length is in); and the first fetch through fresh nodes
             (name resolution included)

The result is a Markdown section between "<!-- node:begin -->" and
"<!-- node:end -->" of the output file (default BENCHMARKS.md), with plots of
throughput against file size and memory against connections.

    python3 bench/bench_node.py
    python3 bench/bench_node.py --quick --out /tmp/n.md
"""

import argparse
import atexit
import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from jspeer import JsPeer, JsPeerError  # noqa: E402
from benchlib import (LIVE, OURS_COLOUR, PEER_COLOUR, ensure_gnuplot, goal, goals_comment,  # noqa: E402
                      libp2p_version, line_plot, machine, memory_kib, on_signal, plot_path,  # noqa: E402
                      spread, stop_all, times, wait_for_quiet, write_section)

BEGIN = "<!-- node:begin -->"
END = "<!-- node:end -->"
RESPONSE_LIMIT = 10 * 1024 * 1024   # what a requester reads of an answer
IDLE_GOAL = 15e6                    # bytes resident, idle node
PER_CONN_GOAL = 100e3               # bytes per connection held
FETCH_GOAL = 5                      # times js-libp2p
KEPT_GOAL = 1.3                     # a small file through the proxy, kept-alive: times the direct fetch
KEPT_GOAL_LABELS = ("10 KB",)       # the files held to it
COMMAND_BOX_END = "  └─────────────────────────────────────────────┘\n\n"
CONN_STEPS = [50, 100, 250, 500]   # connections held when memory is read, then at --conns
PER_CLIENT = 10                    # connections per p2p_node client



# ---------------------------------------------------------------- node process

class NodeProc:
    """One orvi-node with a piped standard input; its standard output is
    collected by a thread that notes when each chunk arrived, so a wait
    returns the arrival time of the chunk that completed the match."""

    def __init__(self, binary, data_dir, env=None, port=0):
        self.data_dir = data_dir
        full = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.dirname(data_dir),
            "ORVI_DATA_DIR": data_dir,
            "ORVI_PORT": str(port),
            "ORVI_WEB_PORT": "0",
            "ORVI_PROXY_PORT": "0",
        }
        full.update(env or {})
        self._cond = threading.Condition()
        self._out = bytearray()
        self._arrivals = []   # (monotonic time, output length after the chunk)
        self._eof = False
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=full)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()
        LIVE.append(self)
        self.peer_id = None

    def _pump(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._out += chunk
                self._arrivals.append((now, len(self._out)))
                self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self._out)

    def wait_for(self, pattern, since=0, timeout=60.0):
        """Waits for `pattern` (text or compiled bytes regex) after byte
        `since`; returns (match, arrival time of its last byte)."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern.encode()))
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search(self._out, since)
                if m:
                    for t, length in self._arrivals:
                        if length >= m.end():
                            return m, t
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise RuntimeError("no %r in the output of orvi-node:\n%s" % (
                        regex.pattern, self._out[-3000:].decode("utf-8", "replace")))
                self._cond.wait(min(left, 1.0))

    def ready(self):
        """Waits for the start-up lines; returns the peer ID."""
        m, _ = self.wait_for(re.compile(rb"  Your Peer ID:  (\S+)\n"))
        self.peer_id = m.group(1).decode()
        self.wait_for(COMMAND_BOX_END)
        return self.peer_id

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def addr(self, port):
        return "/ip4/127.0.0.1/tcp/%d/p2p/%s" % (port, self.peer_id)

    def close(self):
        if self in LIVE:
            LIVE.remove(self)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The reader sees the end of the output first; closing the pipe under
        # it would make its read fail.
        self._thread.join(5)
        for s in (self.proc.stdin, self.proc.stdout):
            try:
                s.close()
            except OSError:
                pass


def free_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def span(xs, fmt="%.1f"):
    return (fmt + "–" + fmt) % (min(xs), max(xs)) if xs else "–"


def percentile(xs, q):
    s = sorted(xs)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))] if s else float("nan")


# ---------------------------------------------------------------- (a) start-up

def bench_startup(args, tmp):
    """Times of each start for a fresh and an existing data directory, in ms
    after the spawn: listening log line, first bound address, command box."""
    def once(data_dir):
        node = NodeProc(args.orvi_node, data_dir, env={"ORVI_LOG": "info", "ORVI_NAME": "benchsite"})
        try:
            _, t_listen = node.wait_for("ORVI node listening on port")
            _, t_bound = node.wait_for(re.compile(rb"Listening on /ip4/"))
            _, t_box = node.wait_for(COMMAND_BOX_END)
            return tuple(1000.0 * (t - node.t0) for t in (t_listen, t_bound, t_box))
        finally:
            node.close()

    # Spawning a process that prints one line at once: the floor under every
    # figure above (Python's fork + exec + pipe).
    floor = []
    for _ in range(args.starts):
        t0 = time.monotonic()
        p = subprocess.run(["/bin/echo", "x"], stdout=subprocess.PIPE, check=True)
        floor.append(1000.0 * (time.monotonic() - t0))
        assert p.stdout == b"x\n"

    fresh, existing = [], []
    existing_dir = os.path.join(tmp, "existing", "data")
    os.makedirs(os.path.dirname(existing_dir))
    once(existing_dir)  # writes the key and the site once
    for i in range(args.starts):
        d = os.path.join(tmp, "fresh%d" % i, "data")
        os.makedirs(os.path.dirname(d))
        fresh.append(once(d))
        existing.append(once(existing_dir))
    return {"fresh": fresh, "existing": existing, "floor": floor}


# ---------------------------------------------------------------- (b) memory

def memory_run(args, tmp, run):
    """One named hub: VmRSS/VmHWM idle, with a few orvi-node peers, then with
    connections from p2p_node clients (10 each; the node keeps at most 16
    per peer) in steps up to args.conns."""
    port = free_port()
    hub = NodeProc(args.orvi_node, os.path.join(tmp, "hub%d" % run, "data"), env={"ORVI_NAME": "memhub"},
                   port=port)
    others, clients = [], []
    try:
        hub.ready()
        time.sleep(2.0)
        idle = memory_kib(hub.proc.pid)
        for i in range(args.peers):
            o = NodeProc(args.orvi_node, os.path.join(tmp, "peer%d-%d" % (run, i), "data"),
                         env={"ORVI_BOOTSTRAP": hub.addr(port)})
            others.append(o)
            o.ready()
            hub.wait_for("  [+] Peer connected: " + o.peer_id[:12])
        time.sleep(2.0)
        connected = memory_kib(hub.proc.pid)
        # Other orvi-node processes on this machine may have been found by mDNS.
        shown = hub._out.count(b"  [+] Peer connected: ")
        curve = [(0, connected["VmRSS"])]
        opened = 0
        for step in [n for n in CONN_STEPS if n < args.conns] + [args.conns]:
            while opened < step:
                client = JsPeer(command=[args.p2p_node], start_timeout=60)
                LIVE.append(client)
                clients.append(client)
                got = client.connect_many(hub.addr(port), min(PER_CLIENT, step - opened),
                                          timeout=120)["count"]
                if got < 1:
                    raise JsPeerError("no connection to the node opened")
                opened += got
            time.sleep(2.0)
            curve.append((opened, memory_kib(hub.proc.pid)["VmRSS"]))
        return {"idle": idle, "connected": connected, "peers": args.peers, "shown": shown,
                "curve": curve, "clients": len(clients),
                "per_conn": (curve[-1][1] - curve[0][1]) / max(1, opened)}
    finally:
        for c in clients:
            LIVE.remove(c)
            try:
                c.close(timeout=10)
            except JsPeerError:
                pass
        for o in others:
            o.close()
        hub.close()


def bench_memory(args, tmp):
    return [memory_run(args, tmp, run) for run in range(args.mem_runs)]


# ---------------------------------------------------------------- (c) latency

def bench_latency(args, tmp):
    port = free_port()
    a = NodeProc(args.orvi_node, os.path.join(tmp, "lat-a", "data"), port=port)
    b = None
    try:
        a.ready()
        b = NodeProc(args.orvi_node, os.path.join(tmp, "lat-b", "data"), env={"ORVI_BOOTSTRAP": a.addr(port)})
        b.ready()
        a.wait_for("  [+] Peer connected: " + b.peer_id[:12])
        b.wait_for("  [+] Peer connected: " + a.peer_id[:12])
        times = []
        for i in range(args.messages + 5):
            text = "latency probe %d %08x" % (i, random.getrandbits(32))
            since = b.mark()
            t0 = time.monotonic()
            a.send("/dm %s %s" % (b.peer_id, text))
            _, t = b.wait_for(re.compile(rb"  \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80 Message from [^\n]*\n  \xe2\x94\x82 "
                                         + re.escape(text.encode()) + rb"\n  \xe2\x94\x94[^\n]*\n"),
                              since=since)
            if i >= 5:   # the first few warm up the stream paths
                times.append(1000.0 * (t - t0))
        return {"ms": times}
    finally:
        if b:
            b.close()
        a.close()


# ---------------------------------------------------------------- (d) fetches

def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | extra]) + n.to_bytes(size, "big")
    raise ValueError(n)


def cbor_text(s):
    b = s.encode()
    return cbor_head(3, len(b)) + b


_BYTE = [cbor_head(0, x) for x in range(256)]


def cbor_byte_array(b):
    return cbor_head(4, len(b)) + b"".join(map(_BYTE.__getitem__, b))


def content_request(sender, path):
    return (b"\xa5" + cbor_text("from") + cbor_text(sender)
            + cbor_text("payload") + cbor_byte_array(path.encode())
            + cbor_text("timestamp") + cbor_head(0, int(time.time()))
            + cbor_text("signature") + cbor_byte_array(b"")
            + cbor_text("msg_type") + cbor_text("content_request"))


def content_answer(payload, content_type):
    return (b"\xa4" + cbor_text("accepted") + b"\xf5"
            + cbor_text("payload") + cbor_byte_array(payload)
            + cbor_text("content_type") + cbor_text(content_type)
            + cbor_text("status") + cbor_head(0, 200))


def text_content(size):
    """HTML-like text: lines of words; only the line feeds are below 24."""
    rng = random.Random(size)
    words = ["peer", "orvi", "site", "hosted", "network", "<p>", "</p>", "name", "record",
             "decentralized", "hash", "table", "identity", "halvane", "served", "by", "the"]
    out = bytearray()
    line = 0
    while len(out) < size:
        w = rng.choice(words)
        out += w.encode()
        line += len(w) + 1
        if line > 70:
            out += b"\n"
            line = 0
        else:
            out += b" "
    return bytes(out[:size])


def low_content(size):
    """Bytes 0..23 only (i mod 24): one byte each on the wire."""
    block = bytes(range(24))
    whole, rest = divmod(size, 24)
    return block * whole + block[:rest]


KINDS = {
    "text": ("text (HTML-like words; every byte but the line feeds is 24 or more, so two bytes on "
             "the wire)", text_content, ".html", "text/html"),
    "low": ("bytes 0–23 only (byte i is i mod 24; one byte each on the wire)", low_content, ".bin",
            "application/octet-stream"),
}


LOG_TIME = re.compile(rb"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z INFO  orvi_core::network: "
                      rb"(Content request from \S+ for|Serving) ", re.M)


def serve_times(server, since, name):
    """ms from each "Content request" log line to its "Serving" line (the
    node reading the file and encoding the answer), from byte `since` on."""
    server.wait_for("Serving %s " % name, since=since)
    with server._cond:
        out = bytes(server._out[since:])
    starts, ends = [], []
    for m in LOG_TIME.finditer(out):
        h, mi, sec, us = (int(x) for x in m.group(4, 5, 6, 7))
        t = ((h * 60 + mi) * 60 + sec) * 1000.0 + us / 1000.0
        (ends if m.group(8) == b"Serving" else starts).append(t)
    return [e - s for s, e in zip(starts, ends)]


def bench_fetch(args, tmp):
    port = free_port()
    # At info level the node logs "Content request" when a request arrives
    # and "Serving" once the file is read and its answer encoded.
    server = NodeProc(args.orvi_node, os.path.join(tmp, "site-node", "data"),
                      env={"ORVI_NAME": "fetchbench", "ORVI_LOG": "orvi_core::network=info"}, port=port)
    results = []
    fetcher = js_server = js_client = raw = None
    try:
        server.ready()
        site = os.path.join(server.data_dir, "site")
        cases = []
        for kind in args.kinds:
            _, make, ext, mime = KINDS[kind]
            for label, size, count_ours, count_js in args.sizes:
                body = make(size)
                name = "%s-%s%s" % (kind, label.replace(" ", ""), ext)
                with open(os.path.join(site, name), "wb") as f:
                    f.write(body)
                cases.append(dict(kind=kind, label=label, size=size, name=name, mime=mime, body=body,
                                  count_ours=count_ours, count_js=count_js))
        fetcher = JsPeer(command=[args.p2p_node], start_timeout=60)
        LIVE.append(fetcher)
        addr = server.addr(port)
        for c in cases:
            answer = content_answer(c["body"], c["mime"])
            c["wire"] = len(answer)
            c["deliverable"] = len(answer) <= RESPONSE_LIMIT
            r = fetcher.call("content", addr=addr, path="/" + c["name"], repeat=2, timeout=120)
            c["status"] = r["status"]
            if c["deliverable"]:
                assert r["status"] == 200, r
                assert r["sha256"] == hashlib.sha256(c["body"]).hexdigest(), "payload differs"
                assert r["wire_sha256"] == hashlib.sha256(answer).hexdigest(), "answer encoding differs"
            else:
                assert r["status"] == 413, r
            since = server.mark()
            r = fetcher.call("content", addr=addr, path="/" + c["name"], repeat=c["count_ours"],
                             timeout=600)
            c["ours_ms"] = r["ms"]
            c["decode_ms"] = r["decode_ms"]
            c["serve_ms"] = serve_times(server, since, c["name"]) if c["deliverable"] else []
            c["answer"] = answer
            print("ours %-5s %-6s status %d  median %.2f ms" % (c["kind"], c["label"], r["status"],
                                                                  median(r["ms"])),
                  file=sys.stderr, flush=True)
        c_mem = memory_kib(server.proc.pid)
        proxied = proxy_fetches(args, tmp, server, port, cases)
        last_fetch = time.monotonic()

        # The same exchange between two p2p_node processes, the server
        # answering with the encoded bytes prepared in advance: what the
        # transport alone takes, as for the js peers.
        raw = JsPeer(command=[args.p2p_node], start_timeout=60)
        LIVE.append(raw)
        for c in cases:
            if not c["deliverable"]:
                continue
            raw.set_dm_response(data=c["answer"])
            request = content_request(fetcher.peer_id, "/" + c["name"])
            times = []
            for i in range(c["count_ours"] + 1):
                r = fetcher.bench_dm(count=1, data=request, addr=raw.addr, timeout=120)
                assert r["failed"] == 0, r
                if i > 0:
                    times.append(r["ms"])
            c["raw_ms"] = times
        for p in (fetcher, raw):
            LIVE.remove(p)
            p.close()
        fetcher = raw = None

        if not args.no_js:
            js_server = JsPeer(connection_monitor=False, node=args.node, start_timeout=120)
            LIVE.append(js_server)
            js_client = JsPeer(connection_monitor=False, node=args.node, start_timeout=120)
            LIVE.append(js_client)
            for c in cases:
                path = "/" + c["name"]
                # The same site fetch: the js server reads the file of the
                # node's site directory and encodes the answer for each
                # request, the js client decodes it. Checked first: same
                # status, same payload, and the answer byte for byte ours.
                js_server.serve_site(site)
                r = js_client.bench_fetch(path, 1, addr=js_server.addr, timeout_ms=60_000)
                if not c["deliverable"]:
                    assert r["status"] == 413, r
                    continue
                assert r["status"] == 200 and r["content_type"] == c["mime"], r
                assert r["sha256"] == hashlib.sha256(c["body"]).hexdigest(), "js payload differs"
                assert r["wire_sha256"] == hashlib.sha256(c["answer"]).hexdigest(), "js answer encoding differs"
                # The first fetch of each file is not counted, as for ours.
                r = js_client.bench_fetch(path, c["count_js"] + 1, addr=js_server.addr,
                                          timeout_ms=60_000, timeout=600)
                c["js_ms"] = r["ms_each"][1:]
                # The js transport alone: the same request answered with the
                # same encoded bytes held ready, read but not decoded.
                js_server.serve_site()
                js_server.set_dm_response(data=c["answer"])
                request = content_request(js_client.peer_id, path)
                check = js_client.dm(data=request, addr=js_server.addr, timeout_ms=60_000)
                assert check["sha256"] == hashlib.sha256(c["answer"]).hexdigest(), "js answer differs"
                times = []
                for i in range(c["count_js"] + 1):
                    r = js_client.bench_dm(count=1, data=request, addr=js_server.addr, timeout=120)
                    assert r["failed"] == 0, r
                    if i > 0:
                        times.append(r["ms"])
                c["js_raw_ms"] = times
                js_server.set_dm_response()
                print("js   %-5s %-6s median %.2f ms (transport only %.2f ms)" % (
                    c["kind"], c["label"], median(c["js_ms"]), median(times)),
                      file=sys.stderr, flush=True)
        for c in cases:
            c.pop("body")
            c.pop("answer")
            results.append(c)
        # The node hands the memory kept for large answers back 10 s after
        # the last request.
        time.sleep(max(0.0, last_fetch + 12 - time.monotonic()))
        settled = memory_kib(server.proc.pid)
        return {"cases": results, "server_mem": c_mem, "server_mem_settled": settled, **proxied}
    finally:
        for p in (fetcher, js_server, js_client, raw):
            if p is not None:
                if p in LIVE:
                    LIVE.remove(p)
                try:
                    p.close()
                except JsPeerError:
                    pass
        server.close()


def wait_port(port, timeout=30.0):
    import socket
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError("nothing listens on port %d" % port)
            time.sleep(0.05)


def curl(proxy_port, url, out=os.devnull):
    """One GET through the proxy with the real curl: (status, bytes, ms),
    the time as curl takes it (from its start of the request to the last
    byte; the spawn of curl is not in it)."""
    r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{http_code} %{size_download} %{time_total}",
                        "-x", "http://127.0.0.1:%d" % proxy_port, url],
                       capture_output=True, text=True, timeout=120)
    code, size, total = r.stdout.split()
    return int(code), int(size), 1000.0 * float(total)


class KeptConnection:
    """A raw HTTP/1.1 client on one kept-alive connection to the proxy, as a
    browser holds one: each fetch sends the request and reads the answer
    until its Content-Length is in; the connection stays open between
    fetches. Plain Python sockets: its own share of a fetch is the `floor`
    measured against a server that answers at once."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.chunk = bytearray(1 << 20)
        self.view = memoryview(self.chunk)

    def close(self):
        self.sock.close()

    def get(self, url):
        """(status, headers, body, ms) of one GET of an absolute URL."""
        host = url.split("/")[2]
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode()
        t0 = time.perf_counter()
        self.sock.sendall(request)
        data = bytearray()
        while True:
            n = self.sock.recv_into(self.chunk)
            if n == 0:
                raise RuntimeError("proxy closed the connection: %r" % bytes(data[:200]))
            data += self.view[:n]
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                break
        head = bytes(data[:end]).decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in head[1:])}
        # The body is read straight into its place.
        body = bytearray(int(headers["content-length"]))
        have = len(data) - end - 4
        if have > len(body):
            raise RuntimeError("%d bytes after the answer on a kept-alive connection" % (have - len(body)))
        body[:have] = data[end + 4:]
        view = memoryview(body)
        while have < len(body):
            n = self.sock.recv_into(view[have:])
            if n == 0:
                raise RuntimeError("proxy closed the connection inside an answer")
            have += n
        ms = 1000.0 * (time.perf_counter() - t0)
        return int(head[0].split()[1]), headers, body, ms


def client_floor(size, count):
    """ms per fetch of KeptConnection against a server that answers every
    request at once with `size` bytes held ready: what the client itself
    and loopback TCP take of a kept-alive fetch."""
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % size
    answer += b"x" * size
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        with conn:
            for _ in range(count + 1):
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[buf.index(b"\r\n\r\n") + 4:]
                conn.sendall(answer)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = KeptConnection(port)
    try:
        ms = [client.get("http://floor.test/x")[3] for _ in range(count + 1)][1:]
    finally:
        client.close()
        thread.join(10)
        listener.close()
    return ms


def proxy_fetches(args, tmp, server, port, cases):
    """The same files as http://fetchbench.orvi/<file> through the local
    proxy of a second orvi-node, B, which resolves the name in the DHT (a
    get of the name record, answered by the serving node) and then fetches
    the file with a content_request, exactly as a browser set to use the
    proxy does. First fetches through fresh B nodes (each resolves the name
    once), then the fetches of every file through the last B, whose name
    table then holds the name: with curl, and with a raw client on one
    kept-alive connection."""
    first = []
    b = None
    host = "http://fetchbench.orvi/"
    try:
        for i in range(args.cold):
            if b is not None:
                b.close()
            proxy_port = free_port()
            b = NodeProc(args.orvi_node, os.path.join(tmp, "proxy%d" % i, "data"),
                         env={"ORVI_BOOTSTRAP": server.addr(port), "ORVI_PROXY_PORT": str(proxy_port)})
            b.ready()
            b.wait_for("  [+] Peer connected: " + server.peer_id[:12])
            wait_port(proxy_port)
            code, _size, ms = curl(proxy_port, host + cases[0]["name"])
            if code != 200:
                raise RuntimeError("first fetch through the proxy answered %d" % code)
            first.append(ms)
        check = os.path.join(tmp, "proxy-answer")
        for c in cases:
            code, size, _ms = curl(proxy_port, host + c["name"], out=check)
            c["proxy_status"] = code
            if c["deliverable"]:
                with open(check, "rb") as f:
                    body = f.read()
                if code != 200 or hashlib.sha256(body).digest() != hashlib.sha256(c["body"]).digest():
                    raise RuntimeError("proxy answered %d with %d bytes for %s" % (code, size, c["name"]))
            c["proxy_ms"] = [curl(proxy_port, host + c["name"])[2] for _ in range(c["count_ours"])]
            print("proxy %-5s %-6s status %d  median %.2f ms" % (c["kind"], c["label"], code,
                                                               median(c["proxy_ms"])),
                  file=sys.stderr, flush=True)
        # One kept-alive connection for all files, as a browser keeps it;
        # the first fetch of each file is not counted, as for the others.
        kept = KeptConnection(proxy_port)
        try:
            for c in cases:
                if not c["deliverable"]:
                    continue
                code, headers, body, _ms = kept.get(host + c["name"])
                if code != 200 or headers.get("connection") != "keep-alive" or \
                        hashlib.sha256(body).digest() != hashlib.sha256(c["body"]).digest():
                    raise RuntimeError("kept-alive proxy fetch answered %d (%s) with %d bytes for %s" % (
                        code, headers.get("connection"), len(body), c["name"]))
                c["kept_ms"] = [kept.get(host + c["name"])[3] for _ in range(c["count_ours"])]
                c["kept_floor_ms"] = client_floor(len(body), c["count_ours"])
                print("kept  %-5s %-6s median %.2f ms (client floor %.2f ms)" % (
                    c["kind"], c["label"], median(c["kept_ms"]), median(c["kept_floor_ms"])),
                      file=sys.stderr, flush=True)
        finally:
            kept.close()
        return {"proxy_first_ms": first, "proxy_mem": memory_kib(b.proc.pid)}
    finally:
        if b is not None:
            b.close()


# ---------------------------------------------------------------- report

def mbps(size, ms):
    return size / 1e6 / (ms / 1000.0)


def render(res, args, info, elapsed, busy, plots):
    L = [BEGIN, "## The node: start-up, memory, console latency, site fetches", ""]
    L.append("Measured by `bench/bench_node.py` with release builds of `orvi-node` and `p2p_node` "
             "on 127.0.0.1. Machine: %s, %s cores (shared with other work), %s; %s; load average "
             "before the run %s, share of CPU busy with other work just before %d%%; Node.js %s, "
             "js-libp2p %s; commit %s. Took %.0f s; command: `%s`." % (
                 info["cpu"], info["cores"], info["kernel"], info["date"], info["load"],
                 round(100 * busy), info["node"], libp2p_version(), info["commit"], elapsed,
                 args.command_line))
    L.append("")
    s = res.get("startup")
    m = res.get("memory")
    lat = res.get("latency")
    rows = ["| Measure | Result | Goal |", "|---|---|---|"]
    if s:
        for key, what in (("fresh", "fresh data directory (new key, default site written)"),
                          ("existing", "existing data directory")):
            listen = [x[0] for x in s[key]]
            rows.append("| Start-up to \"ORVI node listening on port\", %s | %.1f ms median (%s ms) | "
                        "< 50 ms %s |" % (what, median(listen), span(listen),
                                          "met" if median(listen) < 50 else "**missed**"))
        for key, what in (("fresh", "fresh"), ("existing", "existing")):
            bound = [x[1] for x in s[key]]
            box = [x[2] for x in s[key]]
            rows.append("| Start-up to the first \"Listening on\" address / to the command box, %s "
                        "data directory | %.1f ms / %.1f ms median | – |" % (what, median(bound), median(box)))
    if m:
        def mib(key, field):
            return spread([run[key][field] / 1024 for run in m], "{:.1f}", " MiB")
        idle_ok = median([run["idle"]["VmRSS"] for run in m]) * 1024 < IDLE_GOAL
        rows.append("| Idle named node, resident memory 2 s after start-up: VmRSS; peak VmHWM | "
                    "%s; %s | < 15 MB %s |" % (mib("idle", "VmRSS"), mib("idle", "VmHWM"),
                                                "met" if idle_ok else "**missed**"))
        rows.append("| Same node 2 s after %d orvi-node peers connected: VmRSS; peak VmHWM | %s; %s | – |"
                    % (m[0]["peers"], mib("connected", "VmRSS"), mib("connected", "VmHWM")))
        held = m[0]["curve"][-1][0]
        per = [run["per_conn"] for run in m]
        rows.append("| Same node with %d more connections held from %d `p2p_node` clients: VmRSS | %s | – |"
                    % (held, m[0]["clients"], spread([run["curve"][-1][1] / 1024 for run in m],
                                                      "{:.1f}", " MiB")))
        rows.append("| Memory per connection (VmRSS growth from the connected reading / connections) | "
                    "%s | < 100 KB %s |" % (spread(per, "{:.1f}", " KiB"),
                                           "met" if median(per) * 1024 < PER_CONN_GOAL else "**missed**"))
    if lat:
        t = lat["ms"]
        rows.append("| Console `/dm <peer id> <text>` on A to the whole \"Message from\" box on B | "
                    "%.2f ms median, p90 %.2f ms, p99 %.2f ms (%s ms), %d messages | – |" % (
                        median(t), percentile(t, 0.9), percentile(t, 0.99), span(t, "%.2f"), len(t)))
    L += rows + [""]
    if s:
        L.append("Start-up is timed from just before the spawn (fork + exec included) to the arrival "
                 "of the line on the node's standard output, with `ORVI_LOG=info` (for the log "
                 "lines) and `ORVI_NAME` set (the name record is queued and the site checked or "
                 "created); %d starts of each kind, alternating. The same timing of `/bin/echo` "
                 "gives %.1f ms median: that much of each figure is the spawn itself." % (
                     len(s["fresh"]), median(s["floor"])))
        L.append("")
    if m:
        L.append("Memory: %d run(s), each with a fresh named node; median (min–max). The clients "
                 "open %d connections each (the node keeps at most 16 per peer), in steps of %s "
                 "connections; the reading follows 2 s after each step." % (
                     len(m), PER_CLIENT, ", ".join(str(n) for n, _ in m[0]["curve"][1:])))
        L.append("")
        shown = max(run["shown"] for run in m)
        if shown != m[0]["peers"]:
            L.append("The memory node reported up to %d \"Peer connected\" lines for %d peers: "
                     "other orvi-node processes on this machine found it by mDNS."
                     % (shown, m[0]["peers"]))
            L.append("")
    f = res.get("fetch")
    if f:
        L.append("**Site file fetches.** The same protocol on both sides: a `content_request` "
                 "DirectMessage for the file over \"/orvi/dm/1.0.0\", one fetch at a time on one "
                 "connection, each on a new stream, answered with a DirectMessageResponse "
                 "carrying the file. Ours: an orvi-node serving files of its site directory, "
                 "which reads the file and encodes the answer for every request, fetched by "
                 "`p2p_node` (`content` command), which decodes every answer. js: two js-libp2p "
                 "peers (`peer.mjs`, with a hand-written CBOR encoder and decoder for the two "
                 "records); one serves the same site directory (`serve_site`: reads the file "
                 "with `fs.promises.readFile` and encodes the answer for every request), the "
                 "other fetches (`bench_fetch`: encodes the request, reads the whole answer and "
                 "decodes it). Time per fetch is from before the stream is opened to the decoded "
                 "answer; the first fetch of each file is not counted. MB/s is file bytes (10^6) "
                 "per second at the median time; wire MB/s counts the encoded answer. Before "
                 "timing, both fetchers' status and payload were checked by SHA-256, and both "
                 "servers' answers were checked to be byte for byte the same encoding. "
                 "\"ours / js\" is the js fetch's median time over ours (the goal: at least 5).")
        L.append("")
        L.append("Content: " + "; ".join("%s = %s" % (k, KINDS[k][0]) for k in args.kinds) + ". "
                 "Sizes: " + ", ".join("%s = %s bytes" % (lab, format(size, ","))
                                        for lab, size, _, _ in args.sizes) + ".")
        L.append("")
        L.append("| File | Encoded answer | ours: median per fetch (min–max), fetches | ours MB/s (wire) "
                 "| of which: node reads + encodes / p2p_node decodes | ours, transport only | "
                 "js: median per fetch (min–max), fetches | js MB/s (wire) | js, transport only "
                 "| ours / js |")
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        for c in f["cases"]:
            name = "%s, %s" % (c["kind"], c["label"])
            o = c["ours_ms"]
            if not c["deliverable"]:
                L.append("| %s | %s bytes > 10 MiB limit | not deliverable: answered 413 in %.1f ms "
                         "median | – | – | – | not deliverable: answered 413 | – | – | – |" % (
                             name, format(c["wire"], ","), median(o)))
                continue
            j = c.get("js_ms")
            ours = "%.2f ms (%s), %d" % (median(o), span(o, "%.2f"), len(o))
            ours_rate = "%.0f (%.0f)" % (mbps(c["size"], median(o)), mbps(c["wire"], median(o)))
            parts = "%.2f ms / %.2f ms" % (median(c["serve_ms"]), median(c["decode_ms"]))
            raw = "%.2f ms" % median(c["raw_ms"]) if c.get("raw_ms") else "–"
            js_raw = "%.2f ms" % median(c["js_raw_ms"]) if c.get("js_raw_ms") else "–"
            if j:
                js = "%.2f ms (%s), %d" % (median(j), span(j, "%.2f"), len(j))
                js_rate = "%.0f (%.0f)" % (mbps(c["size"], median(j)), mbps(c["wire"], median(j)))
                ratio = median(j) / median(o)
                ratio_s = "%s%s" % (times(ratio), "" if ratio >= FETCH_GOAL else " (goal 5×: **missed**)")
            else:
                js = js_rate = ratio_s = "–"
            L.append("| %s | %s bytes | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, format(c["wire"], ","), ours, ours_rate, parts, raw, js, js_rate, js_raw,
                ratio_s))
        L.append("")
        L.append("\"Node reads + encodes\" is the time between the node's \"Content request\" and "
                 "\"Serving\" log lines (read from its output at `orvi_core::network=info`); "
                 "\"p2p_node decodes\" is the decoding of the answer. The two \"transport only\" "
                 "columns are for reference, not for the goal: the same request answered with "
                 "the same encoded bytes held ready (`set_dm_response`), fetched with `bench_dm`, "
                 "which reads the answer whole but decodes nothing — between two `p2p_node` "
                 "processes for ours, between the two js peers for js. They show how much of "
                 "each fetch is the transport moving the bytes and how much is reading the file, "
                 "encoding and decoding.")
        L.append("")
        sm = f["server_mem"]
        L.append("Serving node right after the fetches: VmRSS %.1f MiB, peak VmHWM %.1f MiB (an answer "
                 "holds the file and its encoding in memory at once, and freed blocks are kept for the "
                 "next large answer); 12 s after the last request, when the node has handed that "
                 "memory back: VmRSS %.1f MiB." % (sm["VmRSS"] / 1024, sm["VmHWM"] / 1024,
                                                  f["server_mem_settled"]["VmRSS"] / 1024))
        L.append("")
        L.append("The largest file that can be delivered is about 5.2 MB of text (two bytes each on "
                 "the wire), about 5.5 MB of uniformly random bytes (90.6% of them take two bytes) "
                 "and about 10.4 MB of bytes below 24; a 9 MB text file is refused with 413 by the "
                 "node (the requester would fail reading an answer over 10 MiB anyway).")
        L.append("")
        if f.get("proxy_first_ms"):
            L += proxy_report(f, args)
    L.append(goals_comment("node", goal_rows(res, args), info))
    L.append("")
    out_dir = os.path.dirname(os.path.abspath(args.out))
    for title, path in plots:
        L.append("![%s](%s)" % (title, os.path.relpath(path, out_dir)))
        L.append("")
    L.append(END)
    return "\n".join(L) + "\n"


def proxy_report(f, args):
    L = ["**Site files through the local proxy.** The same files fetched as "
         "`http://fetchbench.orvi/<file>` through the proxy of a second orvi-node, B, "
         "bootstrapped to the serving node: B resolves the name in the DHT (a get of the name "
         "record) and fetches the file with a `content_request`, then answers the HTTP client. "
         "Two clients: the real curl (HTTP/1.1, one process and one connection per request; "
         "time per fetch is curl's own `time_total`, its start is not in it), and a raw HTTP "
         "client on one kept-alive connection, as a browser holds one (Python's socket: send "
         "the request, read until its Content-Length is in; time from before the send to the "
         "last byte). \"Client floor\" is the same raw client against a Python server on "
         "127.0.0.1 that answers each request at once with as many bytes held ready: the "
         "client's own share and loopback TCP, with the Python server's share on top. The "
         "js-libp2p figure is the site fetch between the two js-libp2p peers from the table "
         "above (file read and answer encoded by the js server, answer decoded by the js "
         "client): js has no proxy, no HTTP and no name resolution in its path, so the ratio "
         "is a floor for ours.", ""]
    L.append("| File | curl through the proxy: median per fetch (min–max), fetches | MB/s "
             "| raw client, kept-alive connection: median per fetch (min–max), fetches "
             "| client floor | ours direct (table above) | kept-alive / direct "
             "| js-libp2p site fetch (table above) | js / curl through the proxy |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    for c in f["cases"]:
        name = "%s, %s" % (c["kind"], c["label"])
        p = c.get("proxy_ms") or []
        if not c["deliverable"]:
            L.append("| %s | not deliverable: HTTP %s in %.1f ms median | – | – | – | – | – | – | – |"
                     % (name, c.get("proxy_status"), median(p)))
            continue
        j = c.get("js_ms")
        k = c.get("kept_ms") or []
        ratio = median(j) / median(p) if j else float("nan")
        kept = median(k) / median(c["ours_ms"]) if k else float("nan")
        kept_goal = ""
        if c["label"] in KEPT_GOAL_LABELS and kept == kept:
            kept_goal = "" if kept <= KEPT_GOAL else " (goal ≤ %.1f×: **missed**)" % KEPT_GOAL
        L.append("| %s | %.2f ms (%s), %d | %.0f | %s | %s | %.2f ms | %s%s | %s | %s |" % (
            name, median(p), span(p, "%.2f"), len(p), mbps(c["size"], median(p)),
            "%.2f ms (%s), %d" % (median(k), span(k, "%.2f"), len(k)) if k else "–",
            "%.2f ms" % median(c["kept_floor_ms"]) if c.get("kept_floor_ms") else "–",
            median(c["ours_ms"]), times(kept), kept_goal, "%.2f ms" % median(j) if j else "–",
            times(ratio) + ("" if ratio != ratio or ratio >= FETCH_GOAL else " (goal 5×: **missed**)")))
    L.append("")
    first = f["proxy_first_ms"]
    L.append("First fetch of the 10 KB text file with curl through each of %d fresh B nodes, with "
             "the name resolution: %s. The proxy's fetch asks the DHT for the name and goes on as "
             "soon as the record arrives (fetches of a name being looked up wait for the same "
             "query); later fetches find the name in B's name table. Node B after the fetches: "
             "VmRSS %.1f MiB, peak VmHWM %.1f MiB." % (
                 len(first), spread(first, "{:.1f}", " ms"), f["proxy_mem"]["VmRSS"] / 1024,
                 f["proxy_mem"]["VmHWM"] / 1024))
    L.append("")
    return L


def fetch_limit(c, through=None):
    """What the figures of a fetch case show about a missed fetch goal;
    `through` is the time through the proxy, for the proxy rows."""
    text = "per fetch %.2f ms fetched directly" % median(c["ours_ms"])
    if through is not None:
        text = "per fetch %.2f ms through the proxy, %.2f ms fetched directly" % (through, median(c["ours_ms"]))
    return (text + "; of a direct fetch the node reads and encodes for %.2f ms, the fetcher decodes "
            "for %.2f ms and the transport alone takes %.2f ms; against %.2f ms for the same "
            "site fetch between js-libp2p peers and %.2f ms for the js transport alone" % (
                median(c["serve_ms"]), median(c["decode_ms"]), median(c.get("raw_ms") or []),
                median(c.get("js_ms") or []), median(c.get("js_raw_ms") or [])))


def kept_limit(c):
    """What the figures of a kept-alive proxy fetch show about its goal."""
    return ("per fetch %.2f ms through the proxy on a kept-alive connection, %.2f ms fetched "
            "directly by p2p_node; the raw client and loopback alone (against a Python server "
            "answering at once) take %.2f ms, and with curl, one connection per request, the "
            "same fetch takes %.2f ms" % (median(c["kept_ms"]), median(c["ours_ms"]),
                                            median(c.get("kept_floor_ms") or []), median(c["proxy_ms"])))


def undeliverable_limit(c):
    return ("the answer would be %s bytes (every byte of 24 or more takes two bytes in the CBOR "
            "byte array), over the 10 MiB a requester reads" % format(c["wire"], ","))


def goal_rows(res, args):
    """Against the goals: start-up < 50 ms, idle < 15 MB and < 100 KB per
    connection, site fetches between two nodes and through the proxy with
    curl at least 5x the same site fetch between two js-libp2p peers; a
    10 KB file through the proxy on a kept-alive connection at most 1.3x
    the direct fetch."""
    rows = []
    s = res.get("startup")
    if s:
        med = {k: median([x[0] for x in s[k]]) for k in ("fresh", "existing")}
        rows.append(goal("node.startup", "Start-up to listening (fresh / existing data directory)",
                         "%.1f / %.1f ms" % (med["fresh"], med["existing"]), "< 50 ms",
                         max(med.values()) < 50))
    m = res.get("memory")
    if m:
        idle = median([run["idle"]["VmRSS"] for run in m])
        rows.append(goal("node.idle", "Idle node, resident memory (VmRSS)", "%.1f MiB" % (idle / 1024),
                         "< 15 MB", idle * 1024 < IDLE_GOAL))
        per = median([run["per_conn"] for run in m])
        rows.append(goal("node.per_conn", "Memory per connection held, orvi-node (%d connections)"
                         % m[0]["curve"][-1][0], "%.1f KiB" % per, "< 100 KB",
                         per * 1024 < PER_CONN_GOAL))
    cases = [c for c in (res.get("fetch") or {}).get("cases", []) if c["label"] in ("10 KB", "1 MB", "9 MB")]
    # Direct fetches between two nodes, then through the proxy.
    for c in cases:
        key = "%s.%s" % (c["kind"], c["label"].replace(" ", ""))
        scenario = "Site file fetch between two nodes, %s %s" % (c["label"], c["kind"])
        if not c["deliverable"]:
            rows.append(goal("node.fetch." + key, scenario, "not deliverable (%d)" % c["status"],
                             "≥ 5× js-libp2p", False, "not deliverable either", "–",
                             undeliverable_limit(c)))
            continue
        o, j = median(c["ours_ms"]), median(c.get("js_ms") or [])
        ratio = j / o
        rows.append(goal("node.fetch." + key, scenario, "%.2f ms, %.0f MB/s" % (o, mbps(c["size"], o)),
                         "≥ 5× js-libp2p", ratio >= FETCH_GOAL if ratio == ratio else None,
                         "%.2f ms (js-libp2p site fetch)" % j if j == j else "–", times(ratio),
                         fetch_limit(c) if ratio == ratio and ratio < FETCH_GOAL else None))
    for c in cases:
        if "proxy_ms" not in c:
            continue
        key = "%s.%s" % (c["kind"], c["label"].replace(" ", ""))
        scenario = "Site fetch through the DHT-resolved proxy path, %s %s" % (c["label"], c["kind"])
        if c["label"] in KEPT_GOAL_LABELS and c.get("kept_ms"):
            k, o = median(c["kept_ms"]), median(c["ours_ms"])
            rows.append(goal("node.proxy." + key, scenario + ", raw client on a kept-alive connection",
                             "%.2f ms (%s the direct fetch)" % (k, times(k / o)),
                             "≤ %.1f× the direct fetch" % KEPT_GOAL, k / o <= KEPT_GOAL,
                             "%.2f ms (direct fetch, p2p_node)" % o, "–",
                             kept_limit(c) if k / o > KEPT_GOAL else None))
            continue
        if not c["deliverable"]:
            rows.append(goal("node.proxy." + key, scenario,
                             "not deliverable (HTTP %s)" % c.get("proxy_status"), "≥ 5× js-libp2p",
                             False, "not deliverable either", "–", undeliverable_limit(c)))
            continue
        p, j = median(c["proxy_ms"]), median(c.get("js_ms") or [])
        ratio = j / p
        rows.append(goal("node.proxy." + key, scenario,
                         "%.2f ms, %.0f MB/s" % (p, mbps(c["size"], p)), "≥ 5× js-libp2p",
                         ratio >= FETCH_GOAL if ratio == ratio else None,
                         "%.2f ms (js-libp2p site fetch)" % j if j == j else "–", times(ratio),
                         fetch_limit(c, p) if ratio == ratio and ratio < FETCH_GOAL else None))
    return rows


def plot_throughput(res, args, path):
    """File MB/s against file size: ours through the proxy and direct, the
    js-libp2p site fetch, and both transports alone."""
    cases = res.get("fetch", {}).get("cases", [])
    series = []
    for key, name, colour in (("proxy_ms", "ours through the proxy (curl)", OURS_COLOUR),
                              ("kept_ms", "ours through the proxy (kept-alive)", "#d53f8c"),
                              ("ours_ms", "ours direct (p2p_node fetch)", "#38a169"),
                              ("raw_ms", "ours transport only", "#805ad5"),
                              ("js_ms", "js-libp2p site fetch", PEER_COLOUR),
                              ("js_raw_ms", "js-libp2p transport only", "#dd6b20")):
        for kind, dash in (("low", 1), ("text", 2)):
            pts = [(c["size"] / 1e6, mbps(c["size"], median(c[key]))) for c in cases
                   if c["kind"] == kind and c["deliverable"] and c.get(key)]
            series.append(("%s, %s" % (name, kind), colour, dash, pts))
    return line_plot(path, "Site file throughput against file size (higher is better)",
                     "file size, MB (log scale)", "file MB/s (log scale)", series, logx=True,
                     logy=True, key="bottom right")


def plot_memory(res, path):
    by_count = {}
    for run in res.get("memory") or []:
        for n, kib in run["curve"]:
            by_count.setdefault(n, []).append(kib / 1024)
    return line_plot(path, "orvi-node resident memory against connections held (lower is better)",
                     "connections held from p2p_node clients (besides the orvi-node peers)",
                     "VmRSS, MiB", [("orvi-node", OURS_COLOUR, 1,
                                     [(n, median(v)) for n, v in by_count.items()])],
                     from_zero=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    ap.add_argument("--orvi-node", default=os.environ.get("ORVI_NODE_BIN", os.path.join(ROOT, "build", "orvi-node")))
    ap.add_argument("--p2p-node", default=os.environ.get(
        "ORVI_P2P_NODE", os.path.join(ROOT, "build", "tests", "interop", "p2p_node")))
    ap.add_argument("--node", default=None, help="Node.js binary (default: $ORVI_NODEJS or node)")
    ap.add_argument("--starts", type=int, default=15, help="start-ups of each kind")
    ap.add_argument("--peers", type=int, default=4, help="peers connected for the memory reading")
    ap.add_argument("--mem-runs", type=int, default=3, help="memory readings, each with a fresh node")
    ap.add_argument("--conns", type=int, default=1000,
                    help="connections held from p2p_node clients for the loaded memory reading")
    ap.add_argument("--cold", type=int, default=5,
                    help="fresh proxy nodes, each timing its first fetch (name resolution included)")
    ap.add_argument("--messages", type=int, default=200, help="console messages timed")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions everywhere")
    ap.add_argument("--no-js", action="store_true")
    ap.add_argument("--no-plot", action="store_true")
    ap.add_argument("--only", nargs="*", choices=["startup", "memory", "latency", "fetch"])
    ap.add_argument("--wait-quiet", type=float, default=60.0,
                    help="seconds at most to wait for other work on the machine to calm down")
    args = ap.parse_args()
    args.orvi_node = os.path.abspath(args.orvi_node)
    args.p2p_node = os.path.abspath(args.p2p_node)
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_node.py"] + sys.argv[1:])
    args.kinds = ["text", "low"]
    # label, bytes, fetches ours, fetches js
    args.sizes = [("10 KB", 10_000, 300, 100), ("100 KB", 100_000, 100, 50), ("1 MB", 1_000_000, 40, 20),
                  ("9 MB", 9_000_000, 15, 8)]
    if args.quick:
        args.starts, args.messages, args.mem_runs, args.cold = 5, 40, 1, 2
        args.conns = min(args.conns, 100)
        args.sizes = [(lab, size, max(3, o // 5), max(2, j // 4)) for lab, size, o, j in args.sizes]
    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    random.seed(1)
    busy = wait_for_quiet(args.wait_quiet)
    info = machine()
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="orvi-bench-node-")
    res = {}
    try:
        only = args.only or ["startup", "memory", "latency", "fetch"]
        for name, fn in (("startup", bench_startup), ("memory", bench_memory),
                         ("latency", bench_latency), ("fetch", bench_fetch)):
            if name in only:
                t0 = time.monotonic()
                res[name] = fn(args, tmp)
                print("%s done in %.0f s" % (name, time.monotonic() - t0), file=sys.stderr, flush=True)
    finally:
        stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    plots = []
    if not args.no_plot and ensure_gnuplot():
        for title, fn, name in (
                ("Site file throughput against file size",
                 lambda p: plot_throughput(res, args, p), "node_fetch_throughput.png"),
                ("Memory against connections", lambda p: plot_memory(res, p),
                 "node_memory_connections.png")):
            path = fn(plot_path(args.out, name))
            if path:
                plots.append((title, path))
    section = render(res, args, info, time.monotonic() - started, busy, plots)
    write_section(args.out, section, BEGIN, END)
    print(section)


if __name__ == "__main__":
    main()
