#!/usr/bin/python3
"""The first and the last page of the material list at 200 and at 60,200 materials of one
organisation, against GET /health of the same server, before and after an upgrade.

Usage: list_pages.py BUILD_DIR [--before OLD_BUILD_DIR] [--extra N] [--calls N]

Makes the reduced scale data set (200 materials) with OLD_BUILD_DIR's tamrel_scaledata
(BUILD_DIR's without --before) in a temporary folder and starts that build's server:
its pages at 200 materials. Then, with the server stopped, writes N more materials (60,000
by default) of the same organisation straight into data/tamrel.db and starts the same
server again (before), then BUILD_DIR's server on the same folder, which upgrades the
database (after). Each of the three prints the p50 of CALLS calls (20 by default, one
connection each, after one warm-up call) of /health, page 1 and the last page (20 rows a
page), the ratios to /health, and SQLite's plan of the page statement.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile

from http_sweep import free_port, start_server

PASSWORD = "Pages-pass-1"
PAGE_SIZE = 20


def curl(url, headers):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"]
    for k, v in headers.items():
        args += ["-H", f"{k}: {v}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def p50(url, headers, calls):
    curl(url, headers)
    times = []
    for _ in range(calls):
        status, t = curl(url, headers)
        if status != 200:
            raise SystemExit(f"{url}: status {status}")
        times.append(t)
    return statistics.median(times)


def measure(build, work, org, calls, total):
    port = free_port()
    proc = start_server(build, work, port)
    try:
        base = f"http://127.0.0.1:{port}"
        login = subprocess.run(["curl", "-s", "-X", "POST", base + "/api/v1/auth/login", "-d",
                                json.dumps({"account": "admin", "password": PASSWORD})],
                               capture_output=True, check=True).stdout
        h = {"Authorization": "Bearer " + json.loads(login)["data"]["token"], "X-Org-ID": str(org)}
        last = (total + PAGE_SIZE - 1) // PAGE_SIZE
        page = base + f"/api/v1/materials?page_size={PAGE_SIZE}&page="
        health = p50(base + "/health", {}, calls)
        first_ms = p50(page + "1", h, calls)
        last_ms = p50(page + str(last), h, calls)
        health = statistics.median([health, p50(base + "/health", {}, calls)])
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    db = sqlite3.connect(os.path.join(work, "data", "tamrel.db"))
    plan = " / ".join(r[3] for r in db.execute(
        "EXPLAIN QUERY PLAN SELECT * FROM materials WHERE org_id = ? "
        "ORDER BY created_at desc, materials.id desc LIMIT 20 OFFSET 0", (org,)))
    db.close()
    return health, first_ms, last_ms, last, plan


def add_materials(work, org, n):
    db = sqlite3.connect(os.path.join(work, "data", "tamrel.db"))
    # Spread over the year, in an order of their own, as an import of many files would leave them.
    rows = [(org, f"BM-{i:06d}", f"研发材料{i}", "原材料", f"{i % 97}mm", "件",
             f"2026-{(i * 7919) % 12 + 1:02d}-{(i * 104729) % 28 + 1:02d} "
             f"{(i * 31) % 24:02d}:{(i * 17) % 60:02d}:{i % 60:02d}+08:00") for i in range(n)]
    db.executemany("INSERT INTO materials (org_id, code, name, category, spec, unit, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", [r + (r[-1],) for r in rows])
    db.commit()
    total = db.execute("SELECT COUNT(*) FROM materials WHERE org_id = ?", (org,)).fetchone()[0]
    db.close()
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--before", help="the build before the upgrade (default: BUILD itself)")
    ap.add_argument("--extra", type=int, default=60000)
    ap.add_argument("--calls", type=int, default=20)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    old = os.path.abspath(args.before or args.build)
    work = tempfile.mkdtemp(prefix="tamrel-pages-")
    try:
        out = subprocess.run([os.path.join(old, "backend/bench/scaledata/tamrel_scaledata"), "--workdir", work,
                              "--reduced", "--password", PASSWORD], capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(out.stderr)
        org = json.loads(out.stdout.strip().splitlines()[-1])["org_id"]
        db = sqlite3.connect(os.path.join(work, "data", "tamrel.db"))
        small = db.execute("SELECT COUNT(*) FROM materials WHERE org_id = ?", (org,)).fetchone()[0]
        db.close()
        runs = [("before", small, measure(old, work, org, args.calls, small))]
        total = add_materials(work, org, args.extra)
        runs.append(("before", total, measure(old, work, org, args.calls, total)))
        runs.append(("after", total, measure(build, work, org, args.calls, total)))

        load = os.getloadavg()
        print(f"cores (nproc): {os.cpu_count()}; load average at the end: "
              f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; p50 of {args.calls} calls each\n")
        print("| build | materials | /health ms | page 1 ms (x /health) | last page ms (x /health) | plan |")
        print("|---|---|---|---|---|---|")
        for name, n, (health, first_ms, last_ms, last, plan) in runs:
            print(f"| {name} | {n:,} | {health * 1000:.2f} | {first_ms * 1000:.1f} ({first_ms / health:.1f}) | "
                  f"{last_ms * 1000:.1f} ({last_ms / health:.1f}, page {last}) | {plan} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
