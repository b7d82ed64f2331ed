"""A tiny TCP peer for the namespace tests, run inside a namespace.

    tcp_tool.py serve <port> <count>
        Accepts <count> connections (for at most 60 s). To each it writes the
        address it saw the connection come from, "ip:port\\n", and prints
        that line too. Prints "listening" once ready.
    tcp_tool.py connect <host> <port> [<source port>]
        Connects (binding the source port when given, with SO_REUSEADDR so
        that one source port can be reused at once) and prints the line the
        server wrote back.
"""
import socket
import sys

TIMEOUT = 10.0


def serve(port, count):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(16)
        s.settimeout(60.0)
        print("listening", flush=True)
        for _ in range(count):
            conn, (ip, peer_port) = s.accept()
            with conn:
                line = f"{ip}:{peer_port}\n"
                conn.sendall(line.encode())
                print(line, end="", flush=True)


def connect(host, port, source_port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if source_port:
            s.bind(("0.0.0.0", source_port))
        s.settimeout(TIMEOUT)
        s.connect((host, port))
        data = b""
        while not data.endswith(b"\n") and len(data) < 100:
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
        print(data.decode().strip(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "connect":
        connect(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    else:
        sys.exit("usage: tcp_tool.py serve <port> <count> | connect <host> <port> [<source port>]")
