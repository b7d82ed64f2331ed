"""A small WebSocket client over a plain socket (RFC 6455), enough to talk
to the node's /ws endpoint from tests: custom headers, text and binary
frames, raw bytes, and reading text frames with a time limit."""
import base64
import json
import os
import socket
import ssl
import struct
import time


class HandshakeRefused(Exception):
    def __init__(self, status_line, response):
        super().__init__(status_line)
        self.status_line = status_line
        self.response = response


class WsClient:
    def __init__(self, port, host="127.0.0.1", path="/ws", headers=None, timeout=30, cafile=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        if cafile:  # WebSocket over TLS
            ctx = ssl.create_default_context(cafile=cafile)
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        key = base64.b64encode(os.urandom(16)).decode()
        hdrs = {"Host": "localhost:%d" % port, "Upgrade": "websocket", "Connection": "Upgrade",
                "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
        hdrs.update(headers or {})
        req = "GET %s HTTP/1.1\r\n" % path + "".join(
            "%s: %s\r\n" % (k, v) for k, v in hdrs.items() if v is not None) + "\r\n"
        self.sock.sendall(req.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status_line = head.split(b"\r\n")[0].decode()
        if " 101 " not in status_line + " ":
            self.sock.close()
            raise HandshakeRefused(status_line, head)

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def send_json(self, obj):
        self.send_text(json.dumps(obj))

    def send_binary(self, data):
        self.send_frame(0x2, data)

    def _read(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no WebSocket frame in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_frame(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            b0, b1 = self._read(2, deadline)
            opcode = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2, deadline))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8, deadline))[0]
            payload = self._read(n, deadline)
            if opcode == 0x9:  # ping: answer and go on
                self.send_frame(0xA, payload)
                continue
            return opcode, payload

    def recv_text(self, timeout=30):
        opcode, payload = self.recv_frame(timeout)
        if opcode == 0x8:
            raise ConnectionError("closed by server")
        assert opcode == 0x1, "expected a text frame, got opcode %d" % opcode
        return payload.decode()

    def recv_json(self, timeout=30):
        return json.loads(self.recv_text(timeout))

    def recv_until(self, pred, timeout=30):
        """Reads events until pred(event) holds; returns the skipped ones and the match."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            ev = self.recv_json(max(0.1, deadline - time.monotonic()))
            if pred(ev):
                return skipped, ev
            skipped.append(ev)

    def expect_silence(self, seconds):
        """True when nothing arrives within `seconds`."""
        try:
            self.recv_frame(seconds)
            return False
        except TimeoutError:
            return True

    def close(self):
        try:
            self.send_frame(0x8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.sock.close()

    def close_cleanly(self, timeout=30):
        """Closes with the closing handshake: sends a close frame and reads
        until the server's close frame or the end of the connection. The
        server reads in order, so everything sent before has been handled;
        closing with unread data would reset the connection instead, and the
        server could lose frames it had not read yet."""
        try:
            self.send_frame(0x8, struct.pack(">H", 1000))
            while True:
                opcode, _ = self.recv_frame(timeout)
                if opcode == 0x8:
                    break
        except (OSError, ConnectionError, TimeoutError):
            pass
        self.sock.close()

    def abort(self):
        self.sock.close()
