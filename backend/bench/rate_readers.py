#!/usr/bin/env python3
"""Steady readers of the journal at set rates against the streamed replies' rate rule.

Usage: rate_readers.py SCALEDATA BIN [BIN ...]

For each BIN (several run side by side, so that builds are compared in one run): one data
folder with the reduced scale data set (SCALEDATA is build/backend/bench/scaledata/
tamrel_scaledata; its journal is the full 200,000 lines, about 98 MB), served by BIN. Then
one reader per rate, each as its own user (scale01, scale02, ...), asks for the journal
and takes it at exactly that rate for PHASE seconds, with the system's receive buffer (or
RCVBUF bytes). Prints, per rate, whether the server cut the reply off and when (the
access entry's "cost", seconds from the request's start), and the entry's level and cut
field. A reader still going at the end of PHASE closes its connection itself.

The rule: a client must take 64 KiB per window (30 s, or TAMREL_STREAM_RATE_WINDOW_MS when
set in the environment), that is about 2.2 KB/s.
Knobs (environment): RATES (KB/s, "3,6,12,24,32,48,96"; 1 KB = 1000 bytes), PHASE (210),
RCVBUF (0: the system's), BURST (bytes; 0: steady; else each reader takes what is due only
once it is this much, all at once, like a client that reads in bursts).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchproc import machine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

RATES = [float(r) for r in os.environ.get("RATES", "3,6,12,24,32,48,96").split(",")]
PHASE = float(os.environ.get("PHASE", "210"))
RCVBUF = int(os.environ.get("RCVBUF", "0"))
BURST = int(os.environ.get("BURST", "0"))
PASSWORD = "bench-password-1"
JOURNAL = "/api/v1/journal-entries"


def read_at(port, headers, rate, out):
    """Asks for the journal and takes it at `rate` bytes a second; fills `out` with the
    trace id, the bytes taken and when (seconds) the connection ended, if it did."""
    s = socket.socket()
    if RCVBUF:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n%s\r\n" % (
        JOURNAL, "".join("%s: %s\r\n" % kv for kv in headers.items()))).encode())
    t0 = time.monotonic()
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1024)  # a few bytes of the body may come along; they count
    for line in head.split(b"\r\n\r\n")[0].split(b"\r\n"):
        if line.lower().startswith(b"x-trace-id:"):
            out["trace"] = line.split(b":", 1)[1].strip().decode()
    got = len(head.split(b"\r\n\r\n", 1)[1])
    s.setblocking(False)
    out["ended"] = None
    while time.monotonic() - t0 < PHASE and out["ended"] is None:
        allowed = rate * (time.monotonic() - t0) - got
        more = allowed >= max(1024, BURST)
        while more:
            try:
                b = s.recv(min(int(allowed), 65536))
                if not b:
                    out["ended"] = time.monotonic() - t0
                    break
                got += len(b)
                allowed -= len(b)
            except BlockingIOError:
                break
            except OSError:
                out["ended"] = time.monotonic() - t0
                break
            more = BURST > 0 and allowed >= 1
        time.sleep(0.01)
    out["got"] = got
    s.close()


def run(scaledata, binary, results):
    work = tempfile.mkdtemp(prefix="tamrel-rate-")
    try:
        out = subprocess.run([scaledata, "--workdir", work, "--reduced", "--password", PASSWORD], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()
        summary = json.loads(out.strip().splitlines()[-1])
        srv = harness.Server(workdir=work)
        srv.program = binary
        srv.start()
        try:
            org = str(summary["org_id"])
            users = []
            for i in range(len(RATES)):
                st, _, body = srv.request("POST", "/api/v1/auth/login",
                                          {"account": "scale%02d" % (i + 1), "password": PASSWORD})
                assert st == 200, body
                users.append({"Authorization": "Bearer " + json.loads(body)["data"]["token"], "X-Org-ID": org})
            outs = [{} for _ in RATES]
            ts = [threading.Thread(target=read_at, args=(srv.port, users[i], RATES[i] * 1000, outs[i]))
                  for i in range(len(RATES))]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            time.sleep(2)  # the last entries
            entries = {e.get("traceId"): e for e in srv.logs() if e.get("msg") == "HTTP request"}
            for rate, o in zip(RATES, outs):
                e = entries.get(o.get("trace"), {})
                results.append((binary, rate, o, e))
        finally:
            srv.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    scaledata, binaries = sys.argv[1], [os.path.abspath(b) for b in sys.argv[2:]]
    window = os.environ.get("TAMREL_STREAM_RATE_WINDOW_MS")
    print(machine())
    print("window %s, phase %.0f s, receive buffer %s, %s" % (
        "%s ms" % window if window else "30 s", PHASE, RCVBUF or "the system's",
        "bursts of %d bytes" % BURST if BURST else "steady"))
    results = []
    ts = [threading.Thread(target=run, args=(scaledata, b, results)) for b in binaries]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for b in binaries:
        print(b)
        for binary, rate, o, e in sorted((r for r in results if r[0] == b), key=lambda r: r[1]):
            cost = e.get("cost")
            cut = cost is not None and cost < PHASE - 1
            print("  %5.0f KB/s: %-22s took %7.2f MB; entry %s %s%s" % (
                rate, "cut at %.1f s" % cost if cut else "kept for %.0f s" % PHASE, o.get("got", 0) / 1e6,
                e.get("level"), e.get("status"),
                ", cut %s, sent %.2f MB" % (e["cut"], e["sent_bytes"] / 1e6) if "cut" in e else ""))
    print("done")


if __name__ == "__main__":
    main()
