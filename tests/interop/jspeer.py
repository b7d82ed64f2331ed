"""Driver for the js-libp2p test peer (peer.mjs).

    with JsPeer(protocol_version="orvi/1.0.0") as js:
        js.dial("/ip4/127.0.0.1/tcp/4001/p2p/12D3...")
        reply = js.dm(addr=..., data=b"...")        # reply["data"] is bytes
        js.wait_event(lambda e: e["event"] == "identify", timeout=5)

Every command gets exactly one reply carrying the command's id; a reader
thread routes replies to their callers and keeps events in a list that
wait_event() searches. Commands that fail on the js side raise
JsPeerCommandError (use call(..., check=False) to get the raw reply).
"""

import collections
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODEJS = os.environ.get("ORVI_NODEJS", "node")

# The acknowledgement peer.mjs answers "/orvi/dm/1.0.0" requests with by default.
DEFAULT_ACK = bytes.fromhex(
    "a4 68 61 63 63 65 70 74 65 64 f5 67 70 61 79 6c 6f 61 64 80 6c 63"
    "6f 6e 74 65 6e 74 5f 74 79 70 65 60 66 73 74 61 74 75 73 18 c8")


def pattern(size):
    """The bytes peer.mjs serves after set_dm_response(size=...): byte i is i mod 251."""
    block = bytes(range(251))
    whole, rest = divmod(size, 251)
    return block * whole + block[:rest]


class JsPeerError(Exception):
    """The js peer process failed, died or did not answer in time."""


class JsPeerCommandError(JsPeerError):
    """A command was answered with ok=false."""

    def __init__(self, reply):
        super().__init__(reply.get("error", "command failed"))
        self.reply = reply


class _Pending:
    __slots__ = ("done", "reply")

    def __init__(self):
        self.done = threading.Event()
        self.reply = None


class JsPeer:
    def __init__(self, seed=None, port=0, protocol_version=None, agent_version=None,
                 connection_monitor=True, start_timeout=30.0, node=None, echo_stderr=None,
                 command=None, env=None, kad=False):
        # `command` runs another process that speaks the same JSON protocol
        # (our own p2p_node) instead of the js peer.
        args = [node or NODEJS, os.path.join(HERE, "peer.mjs"), "--port", str(port)]
        if seed is not None:
            args += ["--seed", seed.hex() if isinstance(seed, (bytes, bytearray)) else seed]
        if protocol_version is not None:
            args += ["--protocol-version", protocol_version]
        if agent_version is not None:
            args += ["--agent-version", agent_version]
        if not connection_monitor:
            args.append("--no-connection-monitor")
        if kad:
            args.append("--kad")
        if command is not None:
            args = list(command)
        if echo_stderr is None:
            echo_stderr = os.environ.get("ORVI_INTEROP_VERBOSE") == "1"
        self._echo_stderr = echo_stderr

        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._pending = {}
        self._events = []
        self._next_id = 1
        self._dead = None          # reason text once the process output ended
        self._ready = None
        self._stderr_tail = collections.deque(maxlen=200)

        self.proc = subprocess.Popen(
            args, cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._errreader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self._errreader.start()

        with self._cond:
            if not self._cond.wait_for(lambda: self._ready is not None or self._dead is not None,
                                       timeout=start_timeout):
                reason = "no ready line within %.0f s" % start_timeout
            else:
                reason = self._dead
        if self._ready is None:
            self._kill()
            raise JsPeerError("js peer did not start: %s\n%s" % (reason, self.stderr_tail()))
        self.peer_id = self._ready["peer_id"]
        self.addrs = self._ready["addrs"]
        self.addr = self.addrs[0]

    # ------------------------------------------------------------ reader threads

    def _read_stdout(self):
        reason = "stdout closed"
        try:
            for raw in self.proc.stdout:
                line = raw.decode("utf-8", "replace").strip()
                if not line:
                    continue
                try:
                    msg = json.loads(line)
                except ValueError:
                    self._stderr_tail.append("[non-JSON stdout] " + line)
                    continue
                with self._cond:
                    if "id" in msg and "event" not in msg:
                        pending = self._pending.pop(msg["id"], None)
                        if pending is not None:
                            pending.reply = msg
                            pending.done.set()
                    elif msg.get("event") == "ready" and self._ready is None:
                        self._ready = msg
                    else:
                        self._events.append(msg)
                    self._cond.notify_all()
        except Exception as exc:  # the pipe broke under us
            reason = "stdout reader failed: %r" % exc
        with self._cond:
            self._dead = reason
            for pending in self._pending.values():
                pending.done.set()
            self._pending.clear()
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._stderr_tail.append(line)
            if self._echo_stderr:
                sys.stderr.write(line + "\n")

    def stderr_tail(self, lines=40):
        return "\n".join(list(self._stderr_tail)[-lines:])

    # ------------------------------------------------------------ commands

    def call(self, cmd, timeout=None, check=True, **fields):
        """Sends one command and returns its reply (a dict)."""
        if timeout is None:
            timeout = fields.get("timeout_ms", 10_000) / 1000.0 + 10.0
        pending = _Pending()
        with self._cond:
            if self._dead is not None:
                raise JsPeerError("js peer is gone (%s)\n%s" % (self._dead, self.stderr_tail()))
            cid = self._next_id
            self._next_id += 1
            self._pending[cid] = pending
        line = json.dumps(dict(fields, id=cid, cmd=cmd)) + "\n"
        try:
            self.proc.stdin.write(line.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError) as exc:
            with self._cond:
                self._pending.pop(cid, None)
            raise JsPeerError("cannot write to js peer: %r\n%s" % (exc, self.stderr_tail()))
        if not pending.done.wait(timeout):
            with self._cond:
                self._pending.pop(cid, None)
            raise JsPeerError("no reply to %s within %.1f s" % (cmd, timeout))
        if pending.reply is None:
            raise JsPeerError("js peer ended before answering %s (%s)\n%s"
                              % (cmd, self._dead, self.stderr_tail()))
        if check and not pending.reply.get("ok"):
            raise JsPeerCommandError(pending.reply)
        return pending.reply

    @staticmethod
    def _target(addr, peer):
        if (addr is None) == (peer is None):
            raise ValueError("give exactly one of addr or peer")
        return {"addr": addr} if addr is not None else {"peer": peer}

    def dial(self, addr, timeout_ms=10_000):
        """Connects to addr and returns the remote peer ID."""
        return self.call("dial", addr=addr, timeout_ms=timeout_ms)["peer"]

    def dm(self, data=b"", addr=None, peer=None, timeout_ms=10_000, full_hex=False, check=True):
        """Sends one "/orvi/dm/1.0.0" request. The reply gets "data" (bytes) when
        the js peer sent the response bytes (up to 1 MiB, or all with full_hex)."""
        reply = self.call("dm", check=check, hex=bytes(data).hex(), timeout_ms=timeout_ms,
                          full_hex=full_hex, **self._target(addr, peer))
        if reply.get("hex") is not None:
            reply["data"] = bytes.fromhex(reply["hex"])
        return reply

    def dm_many(self, data=b"", count=200, addr=None, peer=None, timeout_ms=30_000):
        return self.call("dm_many", hex=bytes(data).hex(), count=count, timeout_ms=timeout_ms,
                         **self._target(addr, peer))

    def set_dm_response(self, data=None, size=None, delay_ms=0):
        """Sets the response to inbound dm requests: given bytes, `size` bytes of
        pattern(size), or (neither) the default acknowledgement."""
        fields = {"delay_ms": delay_ms}
        if size is not None:
            fields["size"] = size
        elif data is not None:
            fields["hex"] = bytes(data).hex()
        return self.call("set_dm_response", **fields)

    def serve_site(self, dir=None):
        """Serves the files of `dir` to "content_request" messages (None: off)."""
        return self.call("serve_site", **({"dir": dir} if dir is not None else {}))

    def bench_fetch(self, path, count, addr=None, peer=None, timeout_ms=10_000, timeout=None):
        """count site fetches of `path`, one after another over one connection."""
        if timeout is None:
            timeout = count * timeout_ms / 1000.0 + 10.0
        return self.call("bench_fetch", path=path, count=count, timeout_ms=timeout_ms,
                         timeout=timeout, **self._target(addr, peer))

    def peer_info(self, peer, wait_ms=5000):
        return self.call("peer_info", peer=peer, wait_ms=wait_ms, timeout=wait_ms / 1000.0 + 10.0)

    def connections(self):
        return self.call("connections")["connections"]

    def hangup(self, addr=None, peer=None):
        return self.call("hangup", **self._target(addr, peer))

    def close_connection(self, connection):
        """Closes one connection, by the "connection" id that connections()
        gives (p2p_node only); the peer's other connections stay open."""
        return self.call("close_connection", connection=connection)

    def perf(self, upload=0, download=0, addr=None, peer=None, timeout_ms=60_000):
        return self.call("perf", upload=upload, download=download, timeout_ms=timeout_ms,
                         **self._target(addr, peer))

    # ------------------------------------------------------------ Kademlia (kad=True)
    # Keys and values are bytes here, hex on the wire.

    def kad_put(self, key, value, timeout_ms=30_000):
        """Stores the record here and at the closest peers a lookup finds;
        returns the peers the put query reported."""
        return self.call("kad_put", key=bytes(key).hex(), value=bytes(value).hex(),
                         timeout_ms=timeout_ms)["peers"]

    def kad_get(self, key, timeout_ms=30_000):
        """A lookup of the key: [(peer, value bytes)] for every record it met."""
        reply = self.call("kad_get", key=bytes(key).hex(), timeout_ms=timeout_ms)
        return [(r["peer"], bytes.fromhex(r["hex"])) for r in reply["records"]]

    def kad_put_to(self, key, value, addr=None, peer=None, timeout_ms=10_000):
        """One PUT_VALUE of exactly this record to one peer, nothing else. The
        reply's "answered" tells whether the peer answered (a node that
        refuses the record ends the stream instead), "echoed" whether the
        answer carried the record back."""
        return self.call("kad_put_to", key=bytes(key).hex(), value=bytes(value).hex(),
                         timeout_ms=timeout_ms, **self._target(addr, peer))

    def kad_get_from(self, key, addr=None, peer=None, timeout_ms=10_000):
        """One GET_VALUE to one peer: the value it holds (bytes) or None."""
        reply = self.call("kad_get_from", key=bytes(key).hex(), timeout_ms=timeout_ms,
                          **self._target(addr, peer))
        return bytes.fromhex(reply["hex"]) if reply["hex"] is not None else None

    def sign(self, data):
        """The Ed25519 signature (64 bytes) of `data` by this peer's identity key."""
        return bytes.fromhex(self.call("sign", hex=bytes(data).hex())["signature"])

    # ------------------------------------------------------------ benchmarks
    # Each returns the reply; "ms" is the elapsed time of the measured part.
    # `timeout` (seconds) bounds the wait for the reply to the whole command.

    def bench_dial(self, addr, count, timeout=120.0):
        """count times: a new connection to addr, identify on it, close it."""
        return self.call("bench_dial", addr=addr, count=count, timeout=timeout)

    def bench_dm(self, count, data=b"", concurrency=1, addr=None, peer=None, timeout=120.0):
        """count dm requests over one connection, at most `concurrency` in flight."""
        return self.call("bench_dm", hex=bytes(data).hex(), count=count, concurrency=concurrency,
                         timeout=timeout, **self._target(addr, peer))

    def connect_many(self, addr, count, timeout=180.0):
        """Opens count separate connections to addr and keeps them open."""
        return self.call("connect_many", addr=addr, count=count, timeout=timeout)

    def close_all(self, timeout=60.0):
        return self.call("close_all", timeout=timeout)

    # ------------------------------------------------------------ events

    def wait_event(self, predicate=None, timeout=10.0, consume=True):
        """Returns the oldest event (seen since start or the last consume) that
        satisfies predicate, waiting up to timeout seconds; raises JsPeerError
        on timeout. With consume, the event is removed from the list."""
        if predicate is None:
            predicate = lambda e: True  # noqa: E731
        found = []

        def scan():
            for i, ev in enumerate(self._events):
                if predicate(ev):
                    found.append(i)
                    return True
            return self._dead is not None

        with self._cond:
            if not self._cond.wait_for(scan, timeout=timeout):
                raise JsPeerError("no matching event within %.1f s; events seen: %s"
                                  % (timeout, self._events[-10:]))
            if not found:
                raise JsPeerError("js peer ended (%s) while waiting for an event\n%s"
                                  % (self._dead, self.stderr_tail()))
            ev = self._events[found[0]]
            if consume:
                del self._events[found[0]]
            return ev

    def events(self, clear=False):
        """A snapshot of the events not yet consumed."""
        with self._cond:
            evs = list(self._events)
            if clear:
                self._events.clear()
            return evs

    # ------------------------------------------------------------ shutdown

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass

    def close(self, timeout=5.0):
        """Asks the peer to quit; kills it if it has not exited within timeout."""
        if self.proc.poll() is None:
            try:
                self.call("quit", timeout=timeout, check=False)
            except JsPeerError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._kill()
        self._reader.join(5)
        self._errreader.join(5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
