#!/usr/bin/env python3
"""Slow readers of the journal against the server's health, at a company-year's volume.

Usage: slow_readers.py SCALEDATA BIN

Makes one data folder with the scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata) and serves it with BIN. Then, in one run:

  1. reference: /health and GET /auth/me p95 on the idle server, and one full-speed
     curl of GET /journal-entries (MB/s);
  2. SLOW clients of one user (scale01) ask for the journal and read one byte a second
     with a 4 KiB receive buffer, each connecting again as soon as its connection ends,
     for PHASE seconds: /health and /auth/me (as admin) once a second (p95, max, misses),
     peak RSS above idle, and one full-speed curl of the journal as admin half-way;
  3. the slow clients leave: RSS above idle 10 s later;
  4. PARALLEL full-speed readers of the journal over admin and scale01..scale20 at once:
     peak RSS above idle, replies refused with 10008.

Prints the figures and the ratios against the references of the same run.
Knobs (environment): SLOW (300), PHASE (75), PARALLEL (32).
"""
import http.client
import os
import subprocess
import sys
import shutil
import tempfile
import threading
import time

from benchproc import RssPeak, SlowSockets, login_headers, machine, make_scale_data, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

SLOW = int(os.environ.get("SLOW", "300"))
PHASE = float(os.environ.get("PHASE", "75"))
PARALLEL = int(os.environ.get("PARALLEL", "32"))
PASSWORD = "bench-password-1"
MB = 1024 * 1024
JOURNAL = "/api/v1/journal-entries"


def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.95))] if xs else float("nan")


def timed_get(port, path, headers):
    t0 = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        r.read()
        c.close()
        ok = r.status == 200
    except OSError:
        ok = False
    return ok, (time.monotonic() - t0) * 1000


def curl(port, headers):
    """(HTTP code, bytes, MB/s) of one full-speed read of the journal."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}"]
    for k, v in headers.items():
        args += ["-H", "%s: %s" % (k, v)]
    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (port, JOURNAL)], stdout=subprocess.PIPE).stdout.decode().split()
    return int(out[0]), int(out[1]), float(out[2]) / MB


def main():
    scaledata, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="tamrel-slow-")
    try:
        summary = make_scale_data(scaledata, work, PASSWORD)
        srv = harness.Server(config='log:\n  level: "warn"\n', workdir=work)
        srv.program = binary
        srv.start()
        try:
            run(srv, summary)
        finally:
            srv.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(srv, summary):
    port, pid = srv.port, srv.proc.pid
    org = str(summary["org_id"])

    def login(account):
        return login_headers(srv, account, PASSWORD, org)

    admin = login("admin")
    users = [admin] + [login("scale%02d" % i) for i in range(1, 21)]
    rss = lambda: status_kib(pid, "VmRSS") * 1024  # noqa: E731
    print(machine())

    # 1. references
    curl(port, admin)  # warm
    time.sleep(2)
    idle = rss()
    ref = {"/health": [], "/api/v1/auth/me": []}
    for _ in range(50):
        for path in ref:
            ok, ms = timed_get(port, path, admin)
            assert ok, path
            ref[path].append(ms)
    code, size, ref_speed = curl(port, admin)
    print("idle RSS %d MB; idle p95 /health %.2f ms, /auth/me %.2f ms; curl alone %d, %.1f MB, %.0f MB/s"
          % (idle // MB, p95(ref["/health"]), p95(ref["/api/v1/auth/me"]), code, size / MB, ref_speed))

    # 2. the slow crowd
    sampler = RssPeak(pid)
    crowd = SlowSockets(port, JOURNAL, [users[1]] * SLOW, 1, 4096)  # one byte a second each
    probes = {"/health": [], "/api/v1/auth/me": []}
    misses = 0
    t0 = time.monotonic()
    half = None
    while time.monotonic() - t0 < PHASE:
        tick = time.monotonic()
        for path in probes:
            ok, ms = timed_get(port, path, admin)
            probes[path].append(ms)
            misses += 0 if ok else 1
        if half is None and time.monotonic() - t0 > PHASE / 2:
            half = curl(port, admin)
        time.sleep(max(0, 1 - (time.monotonic() - tick)))
    peak = sampler.stop()
    during = rss()
    crowd.stop()
    t1 = time.monotonic()
    time.sleep(10)
    after = rss()
    print("%d slow readers for %.0f s (%d reconnects): p95 /health %.2f ms (max %.1f), /auth/me %.2f ms (max %.1f), "
          "%d misses; peak RSS idle+%d MB (at the end +%d MB); 10 s after they left idle+%d MB"
          % (SLOW, PHASE, crowd.reconnects, p95(probes["/health"]), max(probes["/health"]),
             p95(probes["/api/v1/auth/me"]), max(probes["/api/v1/auth/me"]), misses,
             (peak - idle) // MB, (during - idle) // MB, (after - idle) // MB))
    print("curl meanwhile: %d, %.1f MB, %.0f MB/s" % (half[0], half[1] / MB, half[2]))

    # 4. parallel full-speed readers
    time.sleep(2)
    idle2 = rss()
    sampler = RssPeak(pid)
    codes = []
    lock = threading.Lock()

    def reader(h):
        c = curl(port, h)
        with lock:
            codes.append(c)
    ts = [threading.Thread(target=reader, args=(users[i % len(users)],)) for i in range(PARALLEL)]
    t2 = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.monotonic() - t2
    peak2 = sampler.stop()
    whole = sum(1 for c in codes if c[0] == 200 and c[1] == size)
    refused = sum(1 for c in codes if c[0] == 429)
    print("%d parallel full-speed readers: %d whole, %d refused (10008), %.1f s; peak RSS idle+%d MB"
          % (PARALLEL, whole, refused, wall, (peak2 - idle2) // MB))

    print("ratios: health p95 %.2f x idle, auth/me p95 %.2f x idle, curl %.2f x alone"
          % (p95(probes["/health"]) / p95(ref["/health"]),
             p95(probes["/api/v1/auth/me"]) / p95(ref["/api/v1/auth/me"]), half[2] / ref_speed))


if __name__ == "__main__":
    main()
