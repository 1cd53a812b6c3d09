#!/usr/bin/env python3
"""Holds N idle keep-alive connections to 127.0.0.1:PORT while a load test runs.

Each connection makes one GET /health and then stays open and silent. On SIGTERM (or
after SECONDS) it reports how many are still open and how many answered a second
request, so the benchmark also shows that idle connections were kept and served."""
import signal
import socket
import sys
import time

port, n = int(sys.argv[1]), int(sys.argv[2])
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3600
REQ = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(REQ)
    if read_reply(s):
        socks.append(s)
print(f"idle: {len(socks)} connections open", file=sys.stderr, flush=True)

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
deadline = time.time() + seconds
while not stop and time.time() < deadline:
    time.sleep(0.2)
alive = 0
for s in socks:
    try:
        s.sendall(REQ)
        if read_reply(s):
            alive += 1
    except OSError:
        pass
print(f"idle: {alive} of {n} still served after the load", file=sys.stderr, flush=True)
