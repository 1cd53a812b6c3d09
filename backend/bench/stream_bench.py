#!/usr/bin/env python3
"""Memory of the whole-list replies at a company-year's volume.

Usage: stream_bench.py SCALEDATA BIN [REF_BIN]

Makes one data folder with the scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata), P1's work logs topped up to WORKLOGS by direct inserts, then
serves it with BIN and, when given, with REF_BIN (another build, say one of main), one
after the other on copies of the same folder. For each route: one request alone (seconds, bytes, SHA-256 of the body,
peak RSS above idle), then CLIENTS parallel requests (peak RSS above idle from VmRSS
sampled every 10 ms, wall time) and how long RSS takes to come back within 50 MB of idle
(watched for 5 s). Prints one table per server and the same-run ratios.

Knobs (environment): WORKLOGS (30000), CLIENTS (8), ROUTES (words that pick routes:
"journal,worklogs,hr").
"""
import hashlib
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from benchproc import RssPeak, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

WORKLOGS = int(os.environ.get("WORKLOGS", "30000"))
CLIENTS = int(os.environ.get("CLIENTS", "8"))
PASSWORD = "bench-password-1"
MB = 1024 * 1024


class Server(harness.Server):
    """BIN serving the folder work until stop, started and waited for."""

    def __init__(self, binary, work):
        super().__init__(config='log:\n  level: "warn"\n', workdir=work)
        self.program = binary
        self.start()

    def call(self, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        st, _, data = self.request(method, path, body=None if body is None else json.dumps(body),
                                   headers=headers, timeout=120)
        return st, data

    def api(self, method, path, body=None, token=None):
        st, data = self.call(method, "/api/v1" + path, body, token)
        out = json.loads(data)
        if out.get("code") != 0:
            raise SystemExit("%s %s: %s" % (method, path, data[:300]))
        return out["data"]

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS") * 1024


def setup(scaledata, work):
    """The scale data set, with P1's work logs topped up to WORKLOGS (the issue's
    project of a year of daily logs by several people)."""
    out = subprocess.run([scaledata, "--workdir", work, "--password", PASSWORD], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()
    summary = json.loads(out.strip().splitlines()[-1])
    db = sqlite3.connect(os.path.join(work, "data", "tamrel.db"))
    have = db.execute("SELECT COUNT(*) FROM work_logs WHERE project_id = ?", (summary["p1_id"],)).fetchone()[0]
    db.close()
    if WORKLOGS > have:
        add_work_logs(os.path.join(work, "data", "tamrel.db"), summary["p1_id"], WORKLOGS - have)
    return summary["org_id"], summary["p1_id"]


def insert(db, table, rows):
    """Inserts dicts; columns left out take their defaults, NOT NULL ones without a
    default get an empty or zero value of their type."""
    info = db.execute("PRAGMA table_info(%s)" % table).fetchall()
    cols = [c[1] for c in info if c[1] != "id"]
    filler = {}
    for _, name, typ, notnull, default, _ in info:
        if notnull and default is None and name != "id":
            filler[name] = 0 if any(t in typ.lower() for t in ("int", "real", "num", "dec")) else ""
    now = "2025-06-30 12:00:00.000"
    filler.update({c: now for c in ("created_at", "updated_at") if c in cols})
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (table, ",".join(cols), ",".join("?" * len(cols)))
    defaults = {c[1]: c[4] for c in info}

    def value(row, c):
        if c in row:
            return row[c]
        if c in filler:
            return filler[c]
        d = defaults[c]
        if d is None:
            return None
        d = d.strip("'")
        try:
            return int(d)
        except ValueError:
            try:
                return float(d)
            except ValueError:
                return d

    db.executemany(sql, ([value(r, c) for c in cols] for r in rows))


def add_work_logs(path, project, n):
    db = sqlite3.connect(path)
    with db:
        first = db.execute("SELECT COALESCE(MAX(id), 0) FROM work_logs").fetchone()[0] + 1
        insert(db, "work_logs", (
            {"project_id": project, "code": "RZ-2026-X%05d" % (i + 1),
             "work_date": "2026-%02d-%02d" % (1 + i * 12 // n, 1 + i % 28), "plan": "中试",
             "order_numbers": "DD-2026-%04d" % (i % 3000), "batch_no": "B%05d" % i,
             "work_content": "按工艺要求完成样件试制并记录关键参数，第%d次" % i,
             "trial_purpose": "验证新配方的耐温性能", "process_requirements": "温度控制在180±5℃",
             "trial_situation": "样件外观合格", "status": "effective" if i % 3 else "draft",
             "template_key": "work_log_v1", "creator": "管理员"}
            for i in range(n)))
        insert(db, "work_log_tasks", (
            {"work_log_id": first + i, "seq": k + 1, "process": "注塑成型", "equipment": "注塑机%d号" % k,
             "done_qty": 10, "start_time": "08:30", "end_time": "12:00", "hours": 3.5,
             "operator": ("张三", "李四")[k], "duty_type": ("principal", "collaborator")[k],
             "content": "调整模具温度并试制样件"}
            for i in range(n) for k in range(2)))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def measure(binary, work, routes, org):
    """Each route on a server of its own, so that one route's memory is not the next
    one's idle."""
    results = []
    for name, path in routes:
        s = Server(binary, work)
        try:
            token = s.api("POST", "/auth/login", {"account": "admin", "password": PASSWORD})["token"]
            s.api("GET", "/auth/me", None, token)
            s.call("GET", "/health")
            time.sleep(1)
            idle = s.rss()
            sampler = RssPeak(s.proc.pid)
            t0 = time.monotonic()
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=300)
            c.request("GET", path, headers={"Authorization": "Bearer " + token, "X-Org-ID": str(org)})
            r = c.getresponse()
            h = hashlib.sha256()
            size = 0
            while True:
                b = r.read(1 << 20)
                if not b:
                    break
                h.update(b)
                size += len(b)
            c.close()
            one_s = time.monotonic() - t0
            one_peak = sampler.stop() - idle
            head = r.getheader("Transfer-Encoding") or "Content-Length"
            time.sleep(1)
            idle = s.rss()
            sampler = RssPeak(s.proc.pid)
            t0 = time.monotonic()
            procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                       "-H", "Authorization: Bearer " + token, "-H", "X-Org-ID: %d" % org,
                                       "http://127.0.0.1:%d%s" % (s.port, path)],
                                      stdout=subprocess.PIPE) for _ in range(CLIENTS)]
            codes = [p.communicate()[0].decode() for p in procs]
            par_s = time.monotonic() - t0
            par_peak = sampler.stop() - idle
            back = None
            t1 = time.monotonic()
            after = s.rss()
            while time.monotonic() - t1 < 5:
                after = s.rss()
                if after - idle <= 50 * MB:
                    back = time.monotonic() - t1
                    break
                time.sleep(0.05)
            results.append({"route": name, "bytes": size, "sha": h.hexdigest()[:16], "one_s": one_s,
                            "one_peak": one_peak, "par_s": par_s, "par_peak": par_peak, "idle": idle,
                            "after": after, "back": back, "codes": codes, "framing": head})
        finally:
            s.stop()
    return results


def table(label, results):
    print("%s (RSS before the parallel requests: %s MB)" % (label, ", ".join(str(r["idle"] // MB) for r in results)))
    print()
    print("| route | body MB | framing | 1 client s | 1 client peak MB | %d clients s | %d clients peak MB above idle | "
          "RSS after, MB above idle | back within 50 MB after s |" % (CLIENTS, CLIENTS))
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print("| %s | %.1f | %s | %.2f | %d | %.2f | %d | %d | %s |" % (
            r["route"], r["bytes"] / MB, r["framing"], r["one_s"], r["one_peak"] // MB, r["par_s"],
            r["par_peak"] // MB, (r["after"] - r["idle"]) // MB,
            "%.2f" % r["back"] if r["back"] is not None else "no"))
        if set(r["codes"]) != {"200"}:
            print("  statuses:", r["codes"])
    print()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    scaledata = os.path.abspath(sys.argv[1])
    binary = os.path.abspath(sys.argv[2])
    ref = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    base = tempfile.mkdtemp(prefix="tamrel-stream-")
    try:
        seed = os.path.join(base, "seed")
        os.makedirs(seed)
        t0 = time.monotonic()
        org, project = setup(scaledata, seed)
        print("cores: %d, load average: %s, fixture: the scale data set with P1 at %d work logs, made in %.1f s"
              % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]), WORKLOGS,
                 time.monotonic() - t0))
        print()
        routes = [("GET /journal-entries", "/api/v1/journal-entries"),
                  ("GET /projects/:id/worklogs", "/api/v1/projects/%d/worklogs" % project),
                  ("GET /hr-records?record_type=attendance", "/api/v1/hr-records?record_type=attendance")]
        only = os.environ.get("ROUTES")
        if only:
            routes = [r for r in routes if any(w in r[0] for w in only.split(","))]
        runs = []
        for label, b in ([("reference", ref)] if ref else []) + [("this build", binary)]:
            work = os.path.join(base, label.replace(" ", "-"))
            shutil.copytree(seed, work)
            runs.append((label, measure(b, work, routes, org)))
        for label, results in runs:
            table(label, results)
        if ref:
            (_, old), (_, new) = runs
            print("| route | same bytes | 1 client s, ref / this | %d clients peak, ref / this | %d clients s, ref / this |"
                  % (CLIENTS, CLIENTS))
            print("|---|---|---|---|---|")
            for o, n in zip(old, new):
                print("| %s | %s | %.2f | %.1f | %.2f |" % (
                    o["route"], "yes" if o["sha"] == n["sha"] and o["bytes"] == n["bytes"] else "NO",
                    o["one_s"] / n["one_s"], o["par_peak"] / max(n["par_peak"], 1), o["par_s"] / n["par_s"]))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
