#!/usr/bin/python3
"""Every GET route that reads records, on the scale data set, against GET /api/v1/auth/me
in the same run.

Usage: http_sweep.py BUILD_DIR [--seed N] [--calls N] [--keep DIR] [--only SUBSTRING]

Makes the scale data set in a temporary folder (tamrel_scaledata), starts the server
there, signs in as admin and calls each route CALLS times (10 by default) with curl, one
connection per call, after one call that warms the caches. Prints one Markdown table:
the route with its parameters, the p50 time, its ratio to the p50 of /auth/me (measured
before and after the sweep, 2 x CALLS calls), the reply size and, for replies of 1 MB and
more, the reply bytes per second. The goals: paged lists, details, the dashboard, the
project overview and the day's hours at most 10 x /auth/me; whole-array routes at least
100 MB/s. Routes that are not a record read (the profiler, health, sign links, backups,
upgrade status, templates of empty files) are left out.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

PASSWORD = "Sweep-pass-1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Client:
    def __init__(self, base, token):
        self.base = base
        self.token = token

    def curl(self, path):
        """One call with a fresh connection: (seconds, bytes, body or None)."""
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_download}",
             "-H", f"Authorization: Bearer {self.token}", self.base + path],
            capture_output=True, text=True, check=True).stdout.split()
        return int(out[0]), float(out[1]), int(out[2])

    def get(self, path):
        out = subprocess.run(["curl", "-s", "-H", f"Authorization: Bearer {self.token}", self.base + path],
                             capture_output=True, check=True).stdout
        return json.loads(out)

    def data(self, path):
        reply = self.get(path)
        if reply.get("code") != 0:
            raise SystemExit(f"GET {path}: {reply}")
        return reply["data"]

    def p50(self, path, calls):
        status, _, _ = self.curl(path)  # warm-up
        times, size = [], 0
        for _ in range(calls):
            status, t, size = self.curl(path)
            times.append(t)
        return status, statistics.median(times), size, times


def start_server(build, work, port):
    with open(os.path.join(work, "config.yaml"), "w") as f:
        f.write(f'server:\n  port: "{port}"\nlog:\n  level: "warn"\n')
    env = dict(os.environ, TAMREL_NO_LAUNCHER="1")
    err = open(os.path.join(work, "err.log"), "w")
    proc = subprocess.Popen([os.path.join(build, "backend/cmd/server/tamrel"), "serve"], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(400):
        if proc.poll() is not None:
            raise SystemExit("server did not start: " + open(os.path.join(work, "err.log")).read())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not answer")


def routes(c, p1):
    """(class, path) for every record-reading GET route, with realistic parameters."""
    me = c.data("/auth/me")
    org = me.get("organization") or {}
    org_id = org.get("id") if isinstance(org, dict) else None
    users = c.data("/users?page=1&page_size=5")["items"]
    user_id = users[-1]["id"]
    role_id = c.data("/roles?page=1&page_size=5")["items"][-1]["id"]
    orgs = c.data("/organizations?page=1&page_size=5")["items"]
    org_id = org_id or orgs[0]["id"]
    member = c.data("/members?page=1&page_size=5")["items"][0]
    material = c.data("/materials?page=1&page_size=5")["items"][0]
    logs = c.data(f"/projects/{p1}/worklogs?month=2026-03")
    log_id = logs[0]["id"]
    docs = c.data(f"/projects/{p1}/material-docs?doc_type=receipt")
    receipt = next(d for d in docs if d["doc_type"] == "receipt")
    reports = c.data("/reports/worktime")
    report = next(r for r in reports if r["project_id"] == p1)
    detail = c.data(f"/reports/worktime/{report['id']}")
    row_id = detail["items"][0]["id"]
    atts = c.data(f"/attachments?owner_type=member&owner_id={member['id']}")
    att = atts[0] if atts else None
    day = logs[0]["work_date"]
    return [
        # The paged lists of the register pages.
        ("paged", "/users?page=1&page_size=20"),
        ("paged", "/users/options?page=1&page_size=20"),
        ("paged", "/roles?page=1&page_size=20"),
        ("paged", "/organizations?page=1&page_size=20"),
        ("paged", "/code-rules?page=1&page_size=20"),
        ("paged", "/approval-flows?page=1&page_size=20"),
        ("paged", "/projects?page=1&page_size=20"),
        ("paged", "/members?page=1&page_size=20"),
        ("paged", "/members?page=1&page_size=20&keyword=" + urllib.parse.quote(member["name"][:1])),
        ("paged", "/materials?page=1&page_size=20"),
        ("paged", "/equipments?page=1&page_size=20"),
        ("paged", "/processes?page=1&page_size=20"),
        ("paged", "/finance/intangible-assets?page=1&page_size=20"),
        ("paged", "/archives?page=1&page_size=20"),
        ("paged", "/ai-analyses?page=1&page_size=20"),
        # One record.
        ("detail", f"/users/{user_id}"),
        ("detail", f"/roles/{role_id}"),
        ("detail", f"/organizations/{org_id}"),
        ("detail", f"/projects/{p1}"),
        ("detail", f"/members/{member['id']}"),
        ("detail", f"/materials/{material['id']}"),
        ("detail", f"/worklogs/{log_id}"),
        ("detail", f"/worklogs/{log_id}/sign-tasks"),
        ("detail", f"/material-docs/{receipt['id']}"),
        ("detail", f"/material-docs/{receipt['id']}/issue-preview"),
        ("detail", f"/reports/worktime/{report['id']}"),
        ("detail", f"/reports/aggregate/{report['id']}/rows/{row_id}/sources"),
        ("detail", f"/projects/{p1}/sheet-states/members"),
        ("detail", f"/projects/{p1}/members"),
        ("detail", f"/projects/{p1}/budget-sheets/budget"),
        ("detail", f"/projects/{p1}/goal-sheets/goals"),
        ("detail", f"/projects/{p1}/stage-targets"),
        ("detail", f"/projects/{p1}/batches"),
        ("detail", f"/projects/{p1}/estimate"),
        ("detail", f"/projects/{p1}/order-numbers/usage"),
        ("detail", f"/attachments?owner_type=member&owner_id={member['id']}"),
    ] + ([("detail", f"/attachments/{att['id']}/download")] if att else []) + [
        # The overview pages and the day's hours of the work-log form.
        ("view", "/dashboard"),
        ("view", "/dashboard/project-rd-ratio?year=2026"),
        ("view", "/dashboard/rd-worktime-progress?year=2026"),
        ("view", f"/projects/{p1}/overview"),
        ("view", f"/worklogs/daily-hours?work_date={day}"),
        ("view", "/worklogs/month-lock?month=2026-03"),
        ("view", f"/projects/{p1}/worklogs/effective-hours?week_start=2026-03-02"),
        ("view", f"/projects/{p1}/worklogs/material-requisition?work_date={day}"),
        ("view", f"/projects/{p1}/rd-worktime-ratio"),
        ("view", f"/projects/{p1}/budget-compare"),
        ("view", f"/projects/{p1}/ledger?year=2026"),
        ("view", f"/projects/{p1}/inventory"),
        ("view", f"/projects/{p1}/material-over-issue"),
        ("view", f"/projects/{p1}/material-ledger?subject=" + urllib.parse.quote("原材料")),
        ("view", "/hr-records/delete-check?record_type=attendance&month=2026-03"),
        # Whole arrays, as the pages load them (a bounded period) and at their largest.
        ("array", f"/projects/{p1}/worklogs?month=2026-03"),
        ("array", f"/projects/{p1}/worklogs"),
        ("array", "/hr-records?record_type=attendance&month=2026-03"),
        ("array", "/hr-records?record_type=attendance"),
        ("array", "/hr-records?record_type=social_security"),
        ("array", "/journal-entries?start_date=2026-03-01&end_date=2026-03-31"),
        ("array", "/journal-entries"),
        ("array", "/reports/worktime"),
        ("array", "/material-ledger?account_code=1001&start_date=2026-01-01&end_date=2026-12-31"),
        ("array", f"/projects/{p1}/material-docs?doc_type=receipt"),
        ("array", "/projects/options"),
        ("array", "/account-subjects"),
        ("array", "/account-subject-mappings"),
        ("array", "/reports/archive-options"),
    ] + [("array", f"/reports/{t}") for t in (
        "rd-salary-allocation", "rd-cost-center-allocation", "rd-labor-cost-summary", "rd-aux-ledger",
        "rd-aux-summary", "budget-compare", "cost-compare", "rd-product-trial", "rd-product-trial-pass-rate",
        "rd-product-trial-pass-rate-summary", "rd-product-destination", "project-headcount",
        "rd-project-person-ratio", "rd-annual-worktime", "equipment-usage-time", "rd-annual-expense-summary",
        "rd-monthly-expense-ledger", "rd-monthly-worktime-summary")] + [
        ("array", "/finance/monthly-burn"),
        ("array", "/finance/monthly-equipment-fee"),
        ("array", "/finance/intangible-assets/order-numbers"),
        ("array", f"/projects/{p1}/inspection-docs"),
        ("array", f"/projects/{p1}/documents"),
        ("array", "/archive-categories"),
        ("array", "/form-catalog"),
        ("array", "/form-settings/current"),
        ("array", "/document-template-catalog"),
        ("array", "/inspection-docs/meta"),
        # Files made from records.
        ("export", "/journal-entries/export?start_date=2026-03-01&end_date=2026-03-31"),
        ("export", "/material-ledger/export?account_code=1001&start_date=2026-01-01&end_date=2026-12-31"),
        ("export", "/projects/export"),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--keep", help="use (or make) the scale data in this folder and keep it")
    ap.add_argument("--only", help="sweep only the routes whose path contains this text")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="tamrel-sweep-")
    made = None
    if not os.path.exists(os.path.join(work, "data", "tamrel.db")):
        t0 = time.time()
        out = subprocess.run([os.path.join(build, "backend/bench/scaledata/tamrel_scaledata"), "--workdir", work,
                              "--seed", args.seed, "--password", PASSWORD], capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(out.stderr)
        made = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"scale data: {made['seconds']} s in the program, {time.time() - t0:.1f} s in all", file=sys.stderr)
    port = free_port()
    proc = start_server(build, work, port)
    try:
        base = f"http://127.0.0.1:{port}/api/v1"
        login = subprocess.run(["curl", "-s", "-X", "POST", base + "/auth/login", "-d",
                                json.dumps({"account": "admin", "password": PASSWORD})],
                               capture_output=True, check=True).stdout
        c = Client(base, json.loads(login)["data"]["token"])
        p1 = next(p["id"] for p in c.data("/projects?page=1&page_size=50&keyword=P1")["items"] if p["code"] == "P1")
        todo = routes(c, p1)
        if args.only:
            todo = [r for r in todo if args.only in r[1]]

        ref_times = c.p50("/auth/me", args.calls)[3]
        results = []
        for cls, path in todo:
            status, p50, size, _ = c.p50(path, args.calls)
            results.append((cls, path, status, p50, size))
        ref_times += c.p50("/auth/me", args.calls)[3]
        ref = statistics.median(ref_times)

        load = os.getloadavg()
        print(f"cores (nproc): {os.cpu_count()}; load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
              f"GET /auth/me p50 {ref * 1000:.2f} ms ({2 * args.calls} calls)\n")
        print("| class | route | status | p50 ms | x /auth/me | reply | MB/s | goal |")
        print("|---|---|---|---|---|---|---|---|")
        for cls, path, status, p50, size in results:
            ratio = p50 / ref
            mbs = size / p50 / 1e6 if p50 > 0 else 0
            if cls in ("paged", "detail", "view"):
                goal = "met" if ratio <= 10 else "MISSED (> 10x)"
            elif cls == "array" and size >= 1_000_000:
                goal = "met" if mbs >= 100 else "MISSED (< 100 MB/s)"
            else:
                goal = "-"
            if status != 200:
                goal = f"status {status}"
            shown_size = f"{size / 1e6:.1f} MB" if size >= 1_000_000 else f"{size / 1e3:.1f} kB"
            mb_text = f"{mbs:.0f}" if size >= 1_000_000 else "-"
            print(f"| {cls} | `{path.replace('|', '%7C')}` | {status} | {p50 * 1000:.2f} | {ratio:.1f} | {shown_size} | "
                  f"{mb_text} | {goal} |")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
