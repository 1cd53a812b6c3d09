#!/usr/bin/python3
"""Many users opening the dashboard at once, on the scale data set.

Usage: dashboard_load.py BUILD_DIR [--server PATH] [--users N] [--rounds N] [--keep DIR]

Makes the scale data set (tamrel_scaledata) in a temporary folder (or uses the one in
--keep), starts the server there (BUILD_DIR's, or the program given by --server, so that
two builds can be compared on the same data), signs in as admin and then, ROUNDS times
(3 by default), lets USERS clients (20) call GET /api/v1/dashboard at the same moment,
each on a connection of its own. Prints the p50 and the slowest of those calls, the p50
of one user alone (10 calls) and of GET /api/v1/auth/me in the same run.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_sweep import PASSWORD, free_port, start_server  # noqa: E402


def call(base, token, path):
    """Seconds for one GET on a fresh connection; the reply must be code 0."""
    req = urllib.request.Request(base + path, headers={"Authorization": f"Bearer {token}"})
    t0 = time.monotonic()
    with urllib.request.urlopen(req, timeout=600) as r:
        body = r.read()
    took = time.monotonic() - t0
    if json.loads(body).get("code") != 0:
        raise SystemExit(f"GET {path}: {body[:200]!r}")
    return took


def together(base, token, path, users):
    """The times of `users` calls started at the same moment."""
    times = [0.0] * users
    gate = threading.Barrier(users)

    def one(i):
        gate.wait()
        times[i] = call(base, token, path)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--server", help="the server program (default: BUILD_DIR's)")
    ap.add_argument("--users", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", help="use (or make) the scale data in this folder and keep it")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="tamrel-dashload-")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "data", "tamrel.db")):
        out = subprocess.run([os.path.join(build, "backend/bench/scaledata/tamrel_scaledata"), "--workdir", work,
                              "--password", PASSWORD], capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(out.stderr)
    port = free_port()
    server_build = build
    if args.server:
        # start_server runs BUILD/backend/cmd/server/tamrel: give it a folder of that shape.
        server_build = tempfile.mkdtemp(prefix="tamrel-dashload-bin-")
        os.makedirs(os.path.join(server_build, "backend/cmd/server"))
        os.symlink(os.path.abspath(args.server), os.path.join(server_build, "backend/cmd/server/tamrel"))
    proc = start_server(server_build, work, port)
    try:
        base = f"http://127.0.0.1:{port}/api/v1"
        req = urllib.request.Request(base + "/auth/login", method="POST",
                                     data=json.dumps({"account": "admin", "password": PASSWORD}).encode())
        with urllib.request.urlopen(req, timeout=60) as r:
            token = json.loads(r.read())["data"]["token"]

        me = [call(base, token, "/auth/me") for _ in range(10)]
        call(base, token, "/dashboard")  # warm-up
        alone = [call(base, token, "/dashboard") for _ in range(10)]
        crowd = []
        for _ in range(args.rounds):
            crowd += together(base, token, "/dashboard", args.users)
        load = os.getloadavg()
        print(f"cores (nproc): {os.cpu_count()}; load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"GET /auth/me p50 {statistics.median(me) * 1000:.2f} ms; GET /dashboard alone p50 "
              f"{statistics.median(alone) * 1000:.0f} ms (10 calls)")
        print(f"{args.users} users at once, {args.rounds} rounds: p50 {statistics.median(crowd) * 1000:.0f} ms, "
              f"slowest {max(crowd) * 1000:.0f} ms")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if args.server:
            shutil.rmtree(server_build, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
