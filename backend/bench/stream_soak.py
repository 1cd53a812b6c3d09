#!/usr/bin/env python3
"""A mixed soak of ordinary users on one build: whether the server's memory levels off,
every status that was not 2xx, every error and every cut, and the time of each kind of
request.

Usage: stream_soak.py SCALEDATA BIN

Makes one data folder with the scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata; the company-year unless REDUCED=1) and serves it with BIN.
USERS ordinary users (scale01.., the data set's R&D role) then work at once for SOAK
seconds, each in rounds over the mix below in an order of its own (one random generator
per user, seeded), with a think time drawn from THINK between requests:

  small    materials, projects, members (first page of 20 each), the attachments of
           member 1, P1's project members; each three times a round
  long     the whole journal, the attendance, P1's work logs, the material ledger of
           raw materials (account 1001)
  export   the journal .xlsx (the whole year) and a dated form export (material receipts
           of the first half-year)
  import   a materials workbook of 5 rows (made here with openpyxl; codes of its own user,
           so that every later round updates the same rows)
  report   /reports/rd-aux-ledger and /reports/worktime

Every reply is read to its end at full speed and counted, not kept (but for a small JSON
one, whose envelope code is checked). The server's RSS (VmRSS), its threads and the load
are sampled every SAMPLE seconds. The report: per request kind its count, statuses and
p50 / p95 / max; RSS per 5 minutes and over the last 10 minutes (min / max / mean, and
whether every sample is within ±10 % of that mean, and RSS by how many long lists and
exports were under way at the sample); every reply that was not 2xx or not
whole, and every access entry of the server's log with a "cut" (only "rate" and "idle"
are expected) or at error level.

Knobs (environment): SOAK (1800), USERS (5), THINK ("0.2,1.0" seconds), SAMPLE (5),
SEED (1), REDUCED (0), WINDOW (300: the RSS table's rows, seconds), LAST (600: the
stretch judged for levelling off, seconds).
"""
import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

from benchproc import login_headers, make_scale_data, multipart, pct, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402
from catalogs_test import workbook  # noqa: E402

SOAK = float(os.environ.get("SOAK", "1800"))
USERS = int(os.environ.get("USERS", "5"))
THINK = [float(x) for x in os.environ.get("THINK", "0.2,1.0").split(",")]
SAMPLE = float(os.environ.get("SAMPLE", "5"))
SEED = int(os.environ.get("SEED", "1"))
REDUCED = os.environ.get("REDUCED", "0") == "1"
WINDOW = float(os.environ.get("WINDOW", "300"))
LAST = float(os.environ.get("LAST", "600"))
PASSWORD = "bench-password-1"
MB = 1024 * 1024
API = "/api/v1"
TIMEOUT = 300  # per socket operation: a reply that stalls this long counts as an error
ALLOWED_CUTS = {"rate", "idle"}
KEEP = 1 << 20  # small replies up to this size are kept to check their envelope


def kinds(p1):
    """(group, name, method, path) of every request of the mix; an import has no path here."""
    return [
        ("small", "materials", "GET", "/materials?page=1&page_size=20"),
        ("small", "projects", "GET", "/projects?page=1&page_size=20"),
        ("small", "members", "GET", "/members?page=1&page_size=20"),
        ("small", "attachments", "GET", "/attachments?owner_type=member&owner_id=1"),
        ("small", "project members", "GET", "/projects/%d/members" % p1),
        ("long", "journal", "GET", "/journal-entries"),
        ("long", "attendance", "GET", "/hr-records?record_type=attendance"),
        ("long", "work logs", "GET", "/projects/%d/worklogs" % p1),
        ("long", "material ledger", "GET", "/material-ledger?account_code=1001"),
        ("export", "journal .xlsx", "GET", "/journal-entries/export"),
        ("export", "form export", "GET",
         "/projects/form-export?form=material_receipt&start_date=2026-01-01&end_date=2026-06-30"),
        ("import", "materials import", "POST", "/materials/import"),
        ("report", "rd-aux-ledger", "GET", "/reports/rd-aux-ledger"),
        ("report", "worktime reports", "GET", "/reports/worktime"),
    ]


class Result:
    """One request: its start in seconds since the soak began, status, time, size and error."""
    __slots__ = ("group", "kind", "user", "start", "status", "ms", "bytes", "error")

    def __init__(self, group, kind, user, start):
        self.group, self.kind, self.user, self.start = group, kind, user, start
        self.status, self.ms, self.bytes, self.error = 0, 0.0, 0, ""


def call(port, method, path, headers, body=None):
    """(status, bytes, error) of one request on its own connection, its reply read to its
    end in pieces; error is "" for a whole 2xx reply whose envelope (when small JSON) says
    code 0."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request(method, API + path, body=body, headers=headers)
        r = conn.getresponse()
        kept, n = bytearray(), 0
        while True:
            piece = r.read(1 << 16)
            if not piece:
                break
            n += len(piece)
            if n <= KEEP:
                kept += piece
        error = ""
        ctype = r.getheader("Content-Type", "")
        if "json" in ctype and n <= KEEP:
            try:
                env = json.loads(kept)
                if isinstance(env, dict) and env.get("code") not in (0, None):
                    error = "code %s: %s" % (env.get("code"), env.get("message"))
            except ValueError as e:
                error = "not JSON: %s" % e
        elif "spreadsheetml" in ctype and not kept.startswith(b"PK"):
            error = "not a workbook"
        return r.status, n, error
    except (OSError, http.client.HTTPException) as e:
        return 0, 0, "%s: %s" % (type(e).__name__, e)
    finally:
        conn.close()


class User:
    """One account working in rounds until `stop` is set; its results in `out`."""

    def __init__(self, index, port, headers, p1, t0, stop, out, lock):
        self.index, self.port, self.h, self.t0 = index, port, headers, t0
        self.stop, self.out, self.lock = stop, out, lock
        self.rng = random.Random(SEED * 1000 + index)
        self.mix = kinds(p1)
        rows = [["物料编码", "物料名称", "规格", "单位", "分类"]] + [
            ["SOAK-%02d-%d" % (index, k), "压测物料%02d-%d" % (index, k), "M%d" % k, "个", "件"] for k in range(1, 6)]
        self.upload = workbook(rows)
        self.current = None  # the group of the request under way
        self.t = threading.Thread(target=self.run)

    def round(self):
        todo = [k for k in self.mix for _ in range(3 if k[0] == "small" else 1)]
        self.rng.shuffle(todo)
        return todo

    def run(self):
        while not self.stop.is_set():
            for group, kind, method, path in self.round():
                if self.stop.is_set():
                    return
                headers, body = dict(self.h), None
                if group == "import":
                    body, headers["Content-Type"] = multipart(self.upload)
                begin = time.monotonic()
                res = Result(group, kind, self.index, begin - self.t0)
                self.current = group
                res.status, res.bytes, res.error = call(self.port, method, path, headers, body)
                self.current = None
                res.ms = (time.monotonic() - begin) * 1000
                with self.lock:
                    self.out.append(res)
                self.stop.wait(self.rng.uniform(*THINK))


class Sampler:
    """(seconds since start, RSS in bytes, threads, 1-minute load, long lists and exports
    under way) every SAMPLE seconds."""

    def __init__(self, pid, t0, users):
        self.pid, self.t0, self.users, self.samples = pid, t0, users, []
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while True:
            try:
                self.samples.append((time.monotonic() - self.t0, status_kib(self.pid, "VmRSS") * 1024,
                                     len(os.listdir("/proc/%d/task" % self.pid)), os.getloadavg()[0],
                                     sum(1 for u in self.users if u.current in ("long", "export"))))
            except OSError:
                return
            if self.stopped.wait(SAMPLE):
                return

    def stop(self):
        self.stopped.set()
        self.t.join()
        return self.samples


def server_entries(srv):
    """The server's log entries that tell of a cut or an error, and its access entries that
    were not 2xx."""
    cuts, errors, statuses = [], [], []
    for e in srv.logs():
        if not isinstance(e, dict):
            continue
        if e.get("cut"):
            cuts.append(e)
        if e.get("level") in ("error", "fatal"):
            errors.append(e)
        if e.get("msg") == "HTTP request" and isinstance(e.get("status"), int) and not 200 <= e["status"] < 300:
            statuses.append(e)
    return cuts, errors, statuses


def counted(items):
    out = {}
    for k in items:
        out[k] = out.get(k, 0) + 1
    return ", ".join("%s ×%d" % kv for kv in sorted(out.items())) or "none"


def rss_stats(samples):
    xs = [s[1] / MB for s in samples]
    if not xs:
        return float("nan"), float("nan"), float("nan"), float("nan")
    mean = sum(xs) / len(xs)
    return min(xs), max(xs), mean, max(abs(x - mean) for x in xs) / mean * 100


def report(results, samples, idle_rss, srv_entries, started, ended, load_start, load_end):
    print("%s-%s, nproc %d, load average %s at the start and %s at the end; %d users for %.0f s, "
          "think %.1f-%.1f s, %s scale data; server idle RSS %.0f MiB" % (
              started, ended, os.cpu_count(), load_start, load_end, USERS, SOAK, THINK[0], THINK[1],
              "reduced" if REDUCED else "company-year", idle_rss / MB))
    print()
    print("| group | request | n | statuses | p50 ms | p95 ms | max ms | mean size |")
    print("|---|---|---|---|---|---|---|---|")
    order = []
    for r in results:
        if (r.group, r.kind) not in order:
            order.append((r.group, r.kind))
    group_rank = ["small", "long", "export", "import", "report"]
    order.sort(key=lambda gk: group_rank.index(gk[0]))
    for group, kind in order:
        rs = [r for r in results if r.kind == kind]
        ms = [r.ms for r in rs]
        size = sum(r.bytes for r in rs) / len(rs)
        print("| %s | %s | %d | %s | %.1f | %.1f | %.0f | %s |" % (
            group, kind, len(rs), counted(str(r.status) for r in rs), pct(ms, 50), pct(ms, 95), max(ms),
            "%.1f MB" % (size / 1e6) if size >= 1e6 else "%.0f B" % size))
    print()
    bad = [r for r in results if not 200 <= r.status < 300 or r.error]
    print("Requests: %d, not 2xx or not whole: %d%s" % (
        len(results), len(bad), "" if not bad else " (%s)" % counted(
            "%s %s%s" % (r.kind, r.status, (" " + r.error) if r.error else "") for r in bad)))
    cuts, errors, statuses = srv_entries
    print("Server log: cuts %s; not allowed (other than %s): %d; error entries %d%s; access entries not 2xx: %s"
          % (counted("%s %s" % (e.get("cut"), e.get("path")) for e in cuts), "/".join(sorted(ALLOWED_CUTS)),
             sum(1 for e in cuts if e.get("cut") not in ALLOWED_CUTS), len(errors),
             "" if not errors else " (%s)" % counted(str(e.get("msg")) for e in errors),
             counted("%s %s" % (e.get("status"), e.get("path")) for e in statuses)))
    print()
    print("| minutes | RSS min / max / mean MiB | threads max | load (1 min) mean | requests ended |")
    print("|---|---|---|---|---|")
    end = samples[-1][0] if samples else 0
    w = 0.0
    while w < end:
        part = [s for s in samples if w <= s[0] < w + WINDOW]
        if part:
            lo, hi, mean, _ = rss_stats(part)
            done = sum(1 for r in results if w <= r.start + r.ms / 1000 < w + WINDOW)
            print("| %.0f-%.0f | %.0f / %.0f / %.0f | %d | %.1f | %d |" % (
                w / 60, min(w + WINDOW, end) / 60, lo, hi, mean, max(s[2] for s in part),
                sum(s[3] for s in part) / len(part), done))
        w += WINDOW
    print()
    last = [s for s in samples if s[0] >= end - LAST]
    lo, hi, mean, dev = rss_stats(last)
    print("Last %.0f minutes (%d samples): RSS min %.0f, max %.0f, mean %.0f MiB; the farthest sample %.1f %% "
          "from the mean: %s" % (LAST / 60, len(last), lo, hi, mean, dev,
                                 "levels off (within ±10 %)" if dev <= 10 else "does NOT level off"))
    print("RSS over the whole soak: min %.0f, max %.0f MiB (idle before: %.0f MiB)" % (
        min(s[1] for s in samples) / MB, max(s[1] for s in samples) / MB, idle_rss / MB))
    # What moves RSS within a stretch: the long replies under way when it was sampled.
    by = {}
    for s in last:
        by.setdefault(s[4], []).append(s[1] / MB)
    print("Last %.0f minutes, RSS by the long lists and exports under way at the sample: %s" % (
        LAST / 60, "; ".join("%d: %d samples, min / mean / max %.0f / %.0f / %.0f MiB" % (
            k, len(v), min(v), sum(v) / len(v), max(v)) for k, v in sorted(by.items()))))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    scaledata, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="tamrel-soak-")
    srv = None
    try:
        summary = make_scale_data(scaledata, work, PASSWORD, reduced=REDUCED)
        srv = harness.Server(config='log:\n  level: "warn"\n', workdir=work)
        srv.program = binary
        srv.start()
        org, p1 = str(summary["org_id"]), summary["p1_id"]
        headers = [login_headers(srv, "scale%02d" % i, PASSWORD, org) for i in range(1, USERS + 1)]
        time.sleep(2)
        idle_rss = status_kib(srv.proc.pid, "VmRSS") * 1024
        started, load_start = time.strftime("%Y-%m-%d %H:%M"), " ".join(open("/proc/loadavg").read().split()[:3])
        stop, lock, results = threading.Event(), threading.Lock(), []
        t0 = time.monotonic()
        users = [User(i + 1, srv.port, h, p1, t0, stop, results, lock) for i, h in enumerate(headers)]
        sampler = Sampler(srv.proc.pid, t0, users)
        for u in users:
            u.t.start()
        while not stop.wait(min(60.0, max(0.1, SOAK - (time.monotonic() - t0)))):
            left = SOAK - (time.monotonic() - t0)
            with lock:
                n = len(results)
            print("  %.0f s: %d requests, RSS %.0f MiB, load %.1f" % (
                time.monotonic() - t0, n, status_kib(srv.proc.pid, "VmRSS") / 1024, os.getloadavg()[0]),
                file=sys.stderr, flush=True)
            if left <= 0:
                stop.set()
        # The soak's stretch ends here; the requests under way still end and count.
        samples = sampler.stop()
        for u in users:
            u.t.join()
        ended, load_end = time.strftime("%H:%M"), " ".join(open("/proc/loadavg").read().split()[:3])
        entries = server_entries(srv)
        report(results, samples, idle_rss, entries, started, ended, load_start, load_end)
    finally:
        if srv:
            srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
