"""Runs real orvi-node processes for tests: each with its own data directory
and ports, its standard input as a pipe and its standard output collected by a
thread, so a test can type console lines and wait for what the node prints.

    with Node() as a, Node(bootstrap=a.addr) as b:
        b.wait_for("  [+] Peer connected: " + a.peer_id[:12])
        b.send("/peers")

A node can be stopped (kill() as a crash would, or stop() with /quit) and
started again with restart() on the same data directory and ports; its
store (orvi.db) can then be read with stored_messages().
"""
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

NODE = os.environ.get("ORVI_NODE_BIN", "build/orvi-node")
# Generous: the machine may be loaded, and sanitizer builds are slow.
TIMEOUT = float(os.environ.get("ORVI_TEST_TIMEOUT", "60"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NodeError(Exception):
    pass


class Node:
    def __init__(self, name=None, bootstrap=None, env=None, stdin=subprocess.PIPE, wait_ready=True,
                 argv=None):
        self.tmp = tempfile.mkdtemp(prefix="orvi-node-test-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.port = free_port()
        self.web_port = free_port()
        self.proxy_port = free_port()
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp,
            "ORVI_DATA_DIR": self.data_dir,
            "ORVI_PORT": str(self.port),
            "ORVI_WEB_PORT": str(self.web_port),
            "ORVI_PROXY_PORT": str(self.proxy_port),
        }
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                full_env[var] = os.environ[var]
        if name is not None:
            full_env["ORVI_NAME"] = name
        if bootstrap is not None:
            full_env["ORVI_BOOTSTRAP"] = bootstrap
        full_env.update(env or {})
        # None in `env` leaves that variable unset (ORVI_DATA_DIR: the
        # node's default data directory under HOME).
        full_env = {k: v for k, v in full_env.items() if v is not None}
        if env and env.get("ORVI_DATA_DIR"):
            self.data_dir = env["ORVI_DATA_DIR"]
        self.web_port = int(full_env["ORVI_WEB_PORT"])
        self.proxy_port = int(full_env["ORVI_PROXY_PORT"])
        self._env = full_env
        # argv runs the node through a wrapper (for example in a network namespace).
        self._argv = argv or [NODE]
        self._stdin = stdin
        # The output of earlier runs of this node (see kill and restart).
        self.past_outputs = []
        self.past_errors = []
        self.peer_id = None
        self._launch(wait_ready)

    def _launch(self, wait_ready):
        self._archived = False
        self.proc = subprocess.Popen(self._argv, stdin=self._stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self._env)
        # Grown in place: a busy node prints megabytes.
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._eof = False
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, "_out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "_err"), daemon=True)]
        for t in self._threads:
            t.start()
        if wait_ready:
            self.peer_id = self.wait_for(re.compile(r"  Your Peer ID:  (\S+)\n")).group(1)
            # The command box ends the start-up lines.
            self.wait_for("  └─────────────────────────────────────────────┘\n\n")

    def kill(self):
        """Ends the process with SIGKILL, as a crash or power cut would, and
        keeps its output in past_outputs."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._archive()

    def stop(self):
        """Ends the process with /quit and keeps its output in past_outputs;
        returns its exit code."""
        rc = self.quit()
        self._archive()
        return rc

    def _archive(self):
        if self._archived:
            return
        for t in self._threads:
            t.join(timeout=5)
        self._close_pipes()
        self.past_outputs.append(self.output())
        self.past_errors.append(self.stderr())
        self._archived = True

    def restart(self, wait_ready=True, env=None):
        """Starts the node again after kill() or stop() (or an exit of its
        own), with the same data directory, ports and environment; `env`
        changes variables for this and later runs (None unsets one).
        Returns the peer ID it printed."""
        if self.proc.poll() is None:
            raise NodeError("node %s is still running" % self.peer_id)
        self.proc.wait()
        self._archive()
        for k, v in (env or {}).items():
            if v is None:
                self._env.pop(k, None)
            else:
                self._env[k] = v
        self._launch(wait_ready)
        return self.peer_id

    @property
    def store_file(self):
        return os.path.join(self.data_dir, "orvi.db")

    def stored_messages(self, where="1", args=()):
        """Rows of the messages table of the node's store (read only, while
        the node is stopped or running), as dicts in their stored order."""
        db = sqlite3.connect("file:%s?mode=ro" % self.store_file, uri=True, timeout=10)
        try:
            db.row_factory = sqlite3.Row
            rows = db.execute("SELECT * FROM messages WHERE %s ORDER BY seq" % where, args).fetchall()
            return [dict(r) for r in rows]
        finally:
            db.close()

    def all_output(self):
        """The output of every run of this node, the current one last."""
        if self._archived:  # stopped and not started again
            return list(self.past_outputs)
        return self.past_outputs + [self.output()]

    @property
    def runs(self):
        """How many times the node was started."""
        return len(self.past_outputs) + 1

    @property
    def alive(self):
        return self.proc.poll() is None

    def rss_kb(self):
        """Resident memory of the running process in KiB (VmRSS)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise NodeError("no VmRSS for node %s" % self.peer_id)

    def fd_count(self):
        """Open file descriptors of the running process."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def _pump(self, stream, attr):
        while True:
            chunk = stream.read1(65536)
            with self._cond:
                if not chunk:
                    if attr == "_out":
                        self._eof = True
                    self._cond.notify_all()
                    return
                getattr(self, attr).extend(chunk)
                self._cond.notify_all()

    @property
    def addr(self):
        return "/ip4/127.0.0.1/tcp/%d/p2p/%s" % (self.port, self.peer_id)

    @property
    def label(self):
        return self.peer_id[:12]

    def output(self):
        with self._cond:
            return self._out.decode("utf-8", "replace")

    def stderr(self):
        with self._cond:
            return self._err.decode("utf-8", "replace")

    def mark(self):
        """A position in the output; wait_for(since=mark) looks after it."""
        with self._cond:
            return len(self._out)

    def wait_for(self, pattern, timeout=TIMEOUT, since=0):
        """Waits until the output after byte `since` holds `pattern` (plain
        text, or a compiled regex) and returns the match."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search(self._out[since:].decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise NodeError("no %r in output of node %s:\n%s\n--- stderr:\n%s" % (
                        regex.pattern, self.peer_id, self._out.decode("utf-8", "replace"),
                        self._err.decode("utf-8", "replace")))
                self._cond.wait(min(left, 1.0))

    def count(self, text, since=0):
        with self._cond:
            return self._out[since:].decode("utf-8", "replace").count(text)

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def command(self, line, expect, timeout=TIMEOUT):
        """Types `line` and waits for `expect` to appear after it."""
        start = self.mark()
        self.send(line)
        return self.wait_for(expect, timeout=timeout, since=start)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise NodeError("node %s did not exit; output:\n%s" % (self.peer_id, self.output()))
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def quit(self):
        self.send("/quit")
        return self.wait_exit()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_pipes()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _close_pipes(self):
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if s:
                try:
                    s.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
