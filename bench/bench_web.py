#!/usr/bin/env python3
"""The web interface and the local proxy under load, on this machine.

1. A small static file (1 KiB) under /site/ of a node, against nginx serving
   the same file from the same directory, side by side with wrk (requests per
   second and latency).
2. Requests per second through the local proxy of node B for a small page of
   the name that node A hosts, fetched from A over the network: with
   "Connection: close" (each request is one connection), and on kept-alive
   connections as browsers hold them.
3. The time for one notice to reach 1,000 connected WebSocket clients: one
   client sends a "dm" action, whose "dm_sent" event is broadcast to all;
   measured from the send until the last client has read it.

The result is a Markdown section between "<!-- web:begin -->" and
"<!-- web:end -->" of the output file (default BENCHMARKS.md). wrk and nginx
are Debian packages; the script installs them with apt-get when it runs as
root and they are missing.

    python3 bench/bench_web.py
    python3 bench/bench_web.py --node build/orvi-node --duration 2 --runs 1 --out /tmp/w.md
"""

import argparse
import os
import re
import selectors
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from benchlib import (goal, goals_comment, machine, raise_fd_limit, spread,  # noqa: E402
                      wait_for_quiet, write_section)
from nodelib import Node, free_port  # noqa: E402
from wslib import WsClient  # noqa: E402

BEGIN = "<!-- web:begin -->"
END = "<!-- web:end -->"
SMALL = ("<!DOCTYPE html><html><body>" + "x" * 990 + "</body></html>\n").encode()


def ensure_packages(*names):
    missing = [n for n, binary in names if not shutil.which(binary)]
    if not missing:
        return True
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print("missing and cannot be installed here: %s" % " ".join(missing), file=sys.stderr)
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=True, timeout=300,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], env=env,
                   check=True, timeout=300, stdout=subprocess.DEVNULL)
    return all(shutil.which(b) for _, b in names)


def wait_listening(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on port %d" % port)


def wrk(url, duration, connections, headers=()):
    cmd = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % duration, "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=duration + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def lat(label):
        m = re.search(label + r"\s+([\d.]+)(us|ms|s)\b", out)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock_err = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "avg": lat("Latency"), "p50": lat("50%"), "p99": lat("99%"),
            "non2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": sock_err.group(1) if sock_err else "none"}


class Nginx:
    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="orvi-bench-nginx-")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            # Workers run as root so they read the node's private data directory.
            f.write("""user root;
worker_processes 2;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path %(d)s; proxy_temp_path %(d)s; fastcgi_temp_path %(d)s;
    uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
    types { text/html html; }
    server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"d": self.dir, "p": self.port, "r": root})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class WebNode(Node):
    def __init__(self, env=None, **kw):
        self.web_port = free_port()
        self.proxy_port = free_port()
        full = {"ORVI_WEB_PORT": str(self.web_port), "ORVI_PROXY_PORT": str(self.proxy_port),
                "ORVI_LOG": "error"}
        full.update(env or {})
        super().__init__(env=full, **kw)
        self.site = os.path.join(self.data_dir, "site")
        wait_listening(self.web_port)
        wait_listening(self.proxy_port)


def fan_out(node, peer_id, clients, rounds):
    """Milliseconds from one dm action until all clients have its dm_sent."""
    conns = []
    for _ in range(clients):
        ws = WsClient(node.web_port)
        ws.recv_until(lambda ev: ev.get("type") == "identity")
        conns.append(ws)
    time.sleep(1.0)  # let greetings (peer_discovered) arrive
    for ws in conns:
        while not ws.expect_silence(0.001):
            pass
    results = []
    sel = selectors.DefaultSelector()
    for i, ws in enumerate(conns):
        ws.sock.setblocking(False)
        sel.register(ws.sock, selectors.EVENT_READ, i)
    marker = b'"type":"dm_sent"'
    try:
        for r in range(rounds):
            text = "bench %d" % r
            pending = set(range(clients))
            bufs = [b""] * clients
            conns[0].sock.setblocking(True)
            start = time.monotonic()
            conns[0].send_json({"action": "dm", "peer_id": peer_id, "text": text})
            conns[0].sock.setblocking(False)
            deadline = start + 30
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=1):
                    i = key.data
                    try:
                        chunk = conns[i].sock.recv(65536)
                    except BlockingIOError:
                        continue
                    bufs[i] += chunk
                    if i in pending and marker in bufs[i] and text.encode() in bufs[i]:
                        pending.discard(i)
            elapsed = (time.monotonic() - start) * 1000
            if pending:
                raise RuntimeError("%d clients did not get the notice" % len(pending))
            results.append(elapsed)
            time.sleep(0.2)
    finally:
        for ws in conns:
            ws.abort()
    return results


def build_type(node_bin):
    cache = os.path.join(os.path.dirname(os.path.abspath(node_bin)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\w*)", f.read(), re.M)
            return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def summary_rows(runs):
    """Median over runs of each wrk figure, with the min–max of the rate."""
    med = {k: statistics.median([r[k] for r in runs]) for k in ("rps", "avg", "p50", "p99")}
    med["rps_text"] = spread([r["rps"] for r in runs], "{:,.0f}")
    med["errors"] = sum(r["non2xx"] for r in runs) or "; ".join(
        sorted({r["socket_errors"] for r in runs if r["socket_errors"] != "none"})) or "none"
    return med


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--node", default=os.environ.get("ORVI_NODE_BIN", os.path.join(ROOT, "build", "orvi-node")))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3, help="wrk runs of each target (alternating)")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--wait-quiet", type=float, default=60.0,
                        help="seconds at most to wait for other work on the machine to calm down")
    parser.add_argument("--out", default=os.path.join(ROOT, "BENCHMARKS.md"))
    args = parser.parse_args()
    args.command_line = " ".join(shlex.quote(a) for a in ["python3", "bench/bench_web.py"] + sys.argv[1:])
    os.environ["ORVI_NODE_BIN"] = os.path.abspath(args.node)
    import nodelib
    nodelib.NODE = os.path.abspath(args.node)
    if not ensure_packages(("wrk", "wrk"), ("nginx-light", "nginx")):
        sys.exit(1)
    raise_fd_limit()
    info = machine()
    busy = wait_for_quiet(args.wait_quiet)
    started = time.monotonic()

    a = WebNode(name="benchsite")
    b = None
    nginx = None
    ours, theirs, static_ours, proxy, proxy_kept = [], [], [], [], []
    try:
        with open(os.path.join(a.site, "small.html"), "wb") as f:
            f.write(SMALL)
        nginx = Nginx(a.site)
        targets = [(ours, "http://127.0.0.1:%d/site/small.html" % a.web_port),
                   (theirs, "http://127.0.0.1:%d/small.html" % nginx.port),
                   (static_ours, "http://127.0.0.1:%d/small.html" % a.web_port)]
        for run in range(args.runs):
            for runs, url in (targets if run % 2 == 0 else targets[::-1]):
                runs.append(wrk(url, args.duration, args.connections))
        nginx.close()
        nginx = None

        b = WebNode(bootstrap=a.addr)
        b.wait_for("  [+] Peer connected: " + a.label)
        warm = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                               "http://127.0.0.1:%d" % b.proxy_port, "http://benchsite.orvi/small.html"],
                              capture_output=True, text=True, timeout=60).stdout
        if warm != "200":
            raise RuntimeError("proxy warm-up answered %s" % warm)
        proxy_targets = [(proxy, ("Host: benchsite.orvi", "Connection: close")),
                         (proxy_kept, ("Host: benchsite.orvi",))]
        for run in range(args.runs):
            for runs, headers in (proxy_targets if run % 2 == 0 else proxy_targets[::-1]):
                runs.append(wrk("http://127.0.0.1:%d/small.html" % b.proxy_port, args.duration, 16,
                                headers=headers))
        fan = fan_out(b, a.peer_id, args.clients, args.rounds)
    finally:
        if nginx:
            nginx.close()
        if b:
            b.close()
        a.close()

    o, n = summary_rows(ours), summary_rows(theirs)
    ratio = o["rps"] / n["rps"] if n["rps"] else float("nan")
    pairs = [x["rps"] / y["rps"] for x, y in zip(ours, theirs) if y["rps"]]
    fan_median, fan_max = statistics.median(fan), max(fan)

    def row(name, runs):
        r = summary_rows(runs)
        return "| %s | %s | %.2f | %.2f | %.2f | %s |" % (name, r["rps_text"], r["avg"], r["p50"],
                                                        r["p99"], r["errors"])
    goals = [
        goal("web.static", "Static file (1 KiB) requests per second against nginx, %d connections"
             % args.connections, "%s/s" % format(round(o["rps"]), ","),
             "≥ 80% of nginx (aim: ≥ 100%)", ratio >= 0.8, "%s/s (nginx)" % format(round(n["rps"]), ","),
             "%.0f%%" % (100 * ratio)),
        goal("web.fanout", "One notice reaching %d WebSocket clients, worst of %d" % (args.clients, len(fan)),
             "%.1f ms" % fan_max, "< 100 ms" + ("" if args.clients >= 1000 else " for 1,000 clients"),
             fan_max < 100 if args.clients >= 1000 else None),
    ]
    section = "\n".join([
        BEGIN,
        "## Web interface and local proxy",
        "",
        "Measured by `bench/bench_web.py` (wrk, %d s per run, 2 threads, %d runs of each target; "
        "the node, nginx and the node's static route alternate, and so do the proxy's two). Machine: %s, %s cores, %s; %s; "
        "load average at start %s (busy %.0f%%). Node build: %s, commit %s. Took %.0f s; command: "
        "`%s`." % (
            args.duration, args.runs, info["cpu"], info["cores"], info["kernel"], info["date"],
            info["load"], busy * 100, build_type(args.node), info["commit"],
            time.monotonic() - started, args.command_line),
        "",
        "| Target | Requests/s, median (min–max) | Latency avg (ms) | p50 (ms) | p99 (ms) | Errors |",
        "|---|---|---|---|---|---|",
        row("orvi-node /site/small.html (1 KiB), %d connections" % args.connections, ours),
        row("nginx, same file, %d connections" % args.connections, theirs),
        row("orvi-node /small.html (static route)", static_ours),
        row("proxy, name of a second node, 16 connections (one request each)", proxy),
        row("proxy, name of a second node, 16 kept-alive connections", proxy_kept),
        "",
        "Latencies are medians over the runs of wrk's figures.",
        "",
        "- /site/ against nginx: %.0f%% of nginx's rate (runs side by side: %s; goal: at least "
        "80%%: %s)." % (ratio * 100, spread([100 * p for p in pairs], "{:.0f}", "%"),
                        "met" if ratio >= 0.8 else "NOT met"),
        "- One notice to %d WebSocket clients: %s, worst %.1f ms over %d rounds "
        "(goal: under 100 ms: %s)." % (args.clients, spread(fan, "{:.1f}", " ms"), fan_max, len(fan),
                                       "met" if fan_max < 100 else "NOT met"),
        "",
        goals_comment("web", goals, info),
        "",
        END,
        "",
    ])
    write_section(args.out, section, BEGIN, END)
    print(section)


if __name__ == "__main__":
    main()
