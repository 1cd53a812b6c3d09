#!/usr/bin/env python3
"""Waits outside the process, long work and large replies against another user's short
requests, and the memory a busy server keeps: each scenario on two programs one after the
other, so that both meet the machine's load of the same minutes.

Usage: outside_waits.py --bin [LABEL=]PATH [--bin [LABEL=]PATH2] [--scaledata PATH]
                        [--scenario NAME[,NAME...]] [--cpus LIST] [--json FILE]

The server runs on the cores of --cpus (default 0-1: two cores, so four workers; "all"
leaves it unpinned), the bench's clients and the peers on every core. The data: the
reduced scale data set (the scaledata program, by default build/backend/bench/scaledata/
tamrel_scaledata of this checkout; the journal keeps its 200,000 lines) with the accounts
scale21..scale62 added (copies of scale01), and for reports-memory the full company-year
set; each program signs every account in once on a copy of its own, and each scenario
runs on a fresh copy of that folder on a server of its own. The victim is an account of
no crowd (scale62; scale20 on PostgreSQL): each of its probes asks in a loop (0.2 s between
requests, PROBE_TIMEOUT s time-out), first IDLE s on the idle server (0.1 s between
requests), then through the scenario; each p95 is over every request sent (one refused
or unanswered counts with its wait) and is set against the same probe's idle p95 on the
same server.

The scenarios (NAME: what):

  reviews        the review service (a stand-in on 127.0.0.1, tests/fake_review.py)
                 answers each submission after REVIEW_WAIT (30) s; four users (scale01..04)
                 each send two POST /ai-analyses/audit-reviews with a one-page PDF at once;
                 for the next REVIEW_PROBE (14) s the victim's GET /auth/me and small list
                 (GET /materials?page=1&page_size=20); then how many of the 8 reviews were
                 answered 200 with code 0, and when
  pglock         the server on PostgreSQL (TAMREL_TEST_PG_DSN, as scripts/db-servers
                 starts it; the reduced scale data loaded once into a template database
                 and copied for each program): six users (scale01..06) each read (the
                 small list) and write (POST /materials) materials in two loops, 0.3 s
                 between requests; after 3 s a psql session holds LOCK TABLE materials IN
                 ACCESS EXCLUSIVE MODE for LOCK_SECS (20) s; meanwhile the victim's GET
                 /auth/me and GET /projects?page=1&page_size=20 (another table); then what
                 became of every request of the six users that was under way while the
                 table was locked
  journal-day    the victim's one-day journal list (GET /journal-entries?start_date=
                 2026-01-05&end_date=2026-01-05&amount_min=300) and GET /auth/me, first
                 beside 60 journal readers at RATE (3000) bytes a second (16 KiB receive
                 buffer) of 15 accounts (scale01..15, four each) that are all closed and
                 opened again every 10 s, for CROWD_SECS (30) s; then, once the server is
                 quiet and its idle probes are taken again, beside 20 accounts
                 (scale21..40) each asking in a loop for the journal filtered by a voucher
                 number no line has (the whole journal scanned for an empty list), read
                 to its end and asked again, for CROWD_SECS s
  reports-memory the full company-year set: 12 report generations of the year at once,
                 four each of rd-aux-ledger ({"year": "2026"}), rd-aux-summary (the same)
                 and budget-compare (P1), each of its own account (scale01..12); the RSS
                 idle, at its peak (sampled every 50 ms), 10 s and 40 s after the last one
                 ended, and after one small list then (RssAnon beside each)
  files-kernel   scale01 attaches a 9 MB PDF to a member (POST /attachments); then
                 FILE_CONNS (300) connections without a token each GET /uploads/<its name>
                 with a 4 KiB receive buffer and read nothing for FILE_HOLD (15) s: the
                 kernel's TCP memory (/proc/net/sockstat, the whole machine's) idle and
                 at its peak, what the kernel charged to the server's own sockets (ss,
                 skmem r + w + f) and their send queues, the server's RSS; then each
                 connection's status line. No more connections are opened once sockstat
                 reaches nine tenths of the machine's tcp_mem pressure threshold (every
                 TCP socket of the host would suffer from there); the figure says so

Goals (printed beside the figures; "2× + 50" is p95 ≤ 2 × its idle p95 + 50 ms with no
429 and none unanswered): reviews: both probes 2× + 50, 8 of 8 reviews answered 200 code
0 within REVIEW_WAIT + SLACK (5) s of their send; pglock: both probes 2× + 50, every
request that was under way during the lock answered 200 code 0 within SLACK s of the
lock's end; journal-day: the one-day list 2× + 50 beside each crowd;
reports-memory: RSS 10 s after ≤ idle + 200 MB, peak ≤ idle + 500 MB; files-kernel:
sockstat's TCP memory ≤ idle + 64 MB with all the connections open.

Prints one table (Markdown) and then one line "JSON: ..." with every figure; --json FILE
writes that JSON to FILE as well. Progress goes to standard error.
Knobs (environment): IDLE (6), PROBE_TIMEOUT (20), REVIEW_WAIT (30), REVIEW_PROBE (14),
LOCK_SECS (20), CROWD_SECS (30), RATE (3000), REOPEN (10), FILE_CONNS (300), FILE_HOLD
(15), FILE_MB (9), QUIET_CAP (60), SLACK (5).
"""
import argparse
import http.client
import json
import os
import re
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from benchproc import (Probe, Sampler, add_accounts, load, login_headers, make_scale_data, pct, print_run,
                       raise_fd_limit, request_bytes, rss, status_kib, tcp_mem_pages, threads, timed_get)
from flood_attacks import builds_of, cpu_list

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402
from fake_review import PDF, FakeReview  # noqa: E402

IDLE = float(os.environ.get("IDLE", "6"))
PROBE_TIMEOUT = float(os.environ.get("PROBE_TIMEOUT", "20"))
REVIEW_WAIT = float(os.environ.get("REVIEW_WAIT", "30"))
REVIEW_PROBE = float(os.environ.get("REVIEW_PROBE", "14"))
LOCK_SECS = float(os.environ.get("LOCK_SECS", "20"))
CROWD_SECS = float(os.environ.get("CROWD_SECS", "30"))
RATE = int(os.environ.get("RATE", "3000"))
REOPEN = float(os.environ.get("REOPEN", "10"))
FILE_CONNS = int(os.environ.get("FILE_CONNS", "300"))
FILE_HOLD = float(os.environ.get("FILE_HOLD", "15"))
FILE_MB = float(os.environ.get("FILE_MB", "9"))
QUIET_CAP = float(os.environ.get("QUIET_CAP", "60"))
SLACK = float(os.environ.get("SLACK", "5"))
PASSWORD = "bench-password-1"
ACCOUNTS = 62
VICTIM = "scale62"
PG_VICTIM = "scale20"  # the PostgreSQL copy has the data set's own 20 accounts only
MB = 1024 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")
YEAR = "2026"  # the scale data's year
ME = "/api/v1/auth/me"
SMALL = "/api/v1/materials?page=1&page_size=20"
PROJECTS = "/api/v1/projects?page=1&page_size=20"
JOURNAL = "/api/v1/journal-entries"
DAY = JOURNAL + "?start_date=%s-01-05&end_date=%s-01-05&amount_min=300" % (YEAR, YEAR)
SCAN = JOURNAL + "?voucher_no=ZZQ9"


def note(text):
    print("  " + text, file=sys.stderr, flush=True)


def call(port, method, path, headers, body=None, ctype=None, timeout=120):
    """(status, envelope code or None, seconds) of one request on its own connection;
    status 0 when it found no answer within timeout."""
    h = dict(headers)
    if ctype:
        h["Content-Type"] = ctype
    t0 = time.monotonic()
    data = b""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            st = r.status
        finally:
            c.close()
    except (OSError, http.client.HTTPException):
        st = 0
    secs = time.monotonic() - t0
    try:
        code = json.loads(data).get("code")
    except (ValueError, AttributeError):
        code = None
    return st, code, secs, data


def form(fields, files):
    """A multipart body of text fields and (field, name, bytes) files; (body, content type)."""
    boundary = uuid.uuid4().hex
    out = b""
    for k, v in fields.items():
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v)).encode()
    for field, name, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, name)).encode() + data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


def big_pdf(mb):
    """A PDF of one page with an image stream of random bytes (nothing compresses it),
    about MB megabytes."""
    n = int(mb * 1000 * 1000)
    head = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
            b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</XObject<</I 4 0 R>>>>>>endobj\n")
    data = os.urandom(max(0, n - 400))
    obj = (b"4 0 obj<</Type/XObject/Subtype/Image/Width 1/Height %d/ColorSpace/DeviceGray/BitsPerComponent 8"
           b"/Length %d>>stream\n" % (len(data), len(data))) + data + b"\nendstream endobj\n"
    return head + obj + b"trailer<</Root 1 0 R>>\n%%EOF\n"


class Served:
    """One scenario's server: on a fresh copy of a prepared folder (or an empty one), with
    extra configuration and environment, on the given cores."""

    def __init__(self, binary, master, root, cpus, config="", env=None, tokens=None):
        self.dir = tempfile.mkdtemp(prefix="scenario-", dir=root)
        if master:
            shutil.rmtree(self.dir)
            shutil.copytree(master, self.dir)
        self.srv = harness.Server(config='log:\n  level: "warn"\n' + config, workdir=self.dir, env=env,
                                  preexec=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.srv.program = binary
        self.srv.start(timeout=120)
        self.port, self.pid, self.tokens = self.srv.port, self.srv.proc.pid, dict(tokens or {})
        self.end = None

    def h(self, account):
        return self.tokens[account if isinstance(account, str) else "scale%02d" % account]

    def close(self):
        try:
            self.srv.stop()
        except harness.ProgramFailed as e:
            # A server that did not end cleanly is a finding, not the bench's end.
            self.end = str(e)[:2000]
            note(self.end)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def warm(s, specs):
    for _ in range(3):
        for _, path, h in specs:
            timed_get(s.port, path, h, PROBE_TIMEOUT)


def start_probes(s, specs, period=0.2):
    return [Probe(s.port, path, period, h, PROBE_TIMEOUT) for _, path, h in specs]


def idle_probes(s, specs):
    warm(s, specs)
    time.sleep(0.5)
    ps = start_probes(s, specs, 0.1)
    time.sleep(IDLE)
    return figures(specs, [p.stop() for p in ps])


def figures(specs, probes):
    out = []
    for (name, _, _), p in zip(specs, probes):
        ms = [m for _, m in p.all]
        sts = {}
        for st, _ in p.all:
            sts[str(st)] = sts.get(str(st), 0) + 1
        out.append({"name": name, "n": len(ms), "p50": pct(ms, 50), "p95": pct(ms, 95), "max": max(ms or [0]),
                    "statuses": sts, "refused": sts.get("429", 0), "unanswered": sts.get("0", 0),
                    "bad": len(ms) - sts.get("200", 0)})
    return out


def probe_goals(idle, during, only=None):
    goals = []
    for i, f in zip(idle, during):
        if only and f["name"] not in only:
            continue
        goals.append(("%s p95 ≤ 2 × idle + 50 ms, none refused or unanswered" % f["name"],
                      f["n"] > 0 and f["p95"] <= 2 * i["p95"] + 50 and f["bad"] == 0))
    return goals


def probe_text(idle, during):
    parts = []
    for i, f in zip(idle, during):
        ratio = f["p95"] / i["p95"] if i["p95"] > 0 else float("inf")
        t = "%s %.1f → %.1f ms (×%.1f, max %.0f, n %d" % (f["name"], i["p95"], f["p95"], ratio, f["max"], f["n"])
        if f["bad"]:
            t += ", **%s**" % ", ".join("%s ×%d" % (st if st != "0" else "unanswered", n)
                                        for st, n in sorted(f["statuses"].items()) if st != "200")
        parts.append(t + ")")
    return "; ".join(parts)


def statuses_text(results):
    """"200/0 ×6, 429/10008 ×2" of (status, code, ...) tuples."""
    by = {}
    for r in results:
        k = "%s/%s" % (r[0], r[1])
        by[k] = by.get(k, 0) + 1
    return ", ".join("%s ×%d" % kv for kv in sorted(by.items())) or "none"


def ok(r):
    return r[0] == 200 and r[1] == 0


# The scenarios. Each gets one build's prepared folders (b) and what the run shares (E),
# serves its data, and returns its row: probes idle and during, its figures and goals.

def reviews(b, E):
    fake = FakeReview()
    fake.submit_delay = REVIEW_WAIT
    fake.start()
    cfg = ('review:\n  base_url: "%s/api/v1/"\n  api_key: "fake-key"\n  timeout: "%ds"\n'
           % (fake.base, int(REVIEW_WAIT * 4)))
    s = Served(b["binary"], b["reduced"], E["root"], E["cpus"], config=cfg, tokens=b["tokens"])
    try:
        v = s.h(VICTIM)
        specs = [("/auth/me", ME, v), ("small list", SMALL, v)]
        idle = idle_probes(s, specs)
        idle_threads = threads(s.pid)
        sampler = Sampler(s.pid)
        probes = start_probes(s, specs)
        results = [None] * 8
        sent = time.monotonic()

        def one(i):
            body, ctype = form({}, [("file", "立项书-%d.pdf" % i, PDF)])
            st, code, secs, _ = call(s.port, "POST", "/api/v1/ai-analyses/audit-reviews", s.h(1 + i // 2),
                                     body, ctype, timeout=REVIEW_WAIT * 4)
            results[i] = (st, code, secs)
        ts = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in ts:
            t.start()
        time.sleep(max(0.0, sent + REVIEW_PROBE - time.monotonic()))
        during = figures(specs, [p.stop() for p in probes])
        for t in ts:
            t.join()
        sampler.stop()
    finally:
        s.close()
        fake.stop()
    done = [r for r in results if ok(r)]
    in_time = [r for r in done if r[2] <= REVIEW_WAIT + SLACK]
    text = ("%s; reviews: %s, %d of 8 completed (%.1f-%.1f s; %d within %.0f s), %d reached the service; "
            "threads %d → max %d"
            % (probe_text(idle, during), statuses_text(results), len(done),
               min([r[2] for r in done] or [0]), max([r[2] for r in done] or [0]), len(in_time),
               REVIEW_WAIT + SLACK, len(fake.submissions()),
               idle_threads, sampler.threads_max))
    return {"idle": idle, "during": during, "reviews": results, "completed": len(done), "in_time": len(in_time),
            "reached_service": len(fake.submissions()), "threads_max": sampler.threads_max,
            "rss_peak_mb": sampler.rss_max / MB, "end": s.end, "text": text,
            "goals": probe_goals(idle, during) + [
                ("8 of 8 reviews completed within %.0f s" % (REVIEW_WAIT + SLACK), len(in_time) == 8)]}


def pg_dsn(dbname):
    return re.sub(r"dbname=\S+", "dbname=" + dbname, os.environ["TAMREL_TEST_PG_DSN"])


def psql(dbname, statements):
    tool = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"
    return subprocess.run([tool, pg_dsn(dbname), "-v", "ON_ERROR_STOP=1", "-qAt"], input=statements.encode(),
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode().strip()


class TableLock:
    """A psql session holding LOCK TABLE materials IN ACCESS EXCLUSIVE MODE for SECS
    seconds; `t0` is when the lock was seen granted, `t1` when the session ended."""

    def __init__(self, dbname, secs):
        tool = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"
        self.p = subprocess.Popen([tool, pg_dsn(dbname), "-v", "ON_ERROR_STOP=1", "-qAt"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.p.stdin.write(("BEGIN;\nLOCK TABLE materials IN ACCESS EXCLUSIVE MODE;\nSELECT pg_sleep(%.1f);\n"
                            "COMMIT;\n" % secs).encode())
        self.p.stdin.close()
        self.t0 = self.t1 = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.p.poll() is None:
            granted = psql(dbname, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                   "WHERE l.database = (SELECT oid FROM pg_database WHERE datname = "
                                   "current_database()) AND c.relname = 'materials' "
                                   "AND l.mode = 'AccessExclusiveLock' AND l.granted")
            if granted == "1":
                self.t0 = time.monotonic()
                break
            time.sleep(0.05)

    def wait(self):
        err = self.p.stderr.read().decode(errors="replace")
        self.p.wait()
        self.t1 = time.monotonic()
        if self.p.returncode != 0:
            raise RuntimeError("the lock's psql session failed: " + err[-2000:])


class Loops:
    """Each (headers, kind, step) runs step(headers, n) -> (method, path, body, content
    type) in a loop of its own, PAUSE s between requests, until stop(); `done` keeps
    (kind, sent, answered, status, code) of every request."""

    def __init__(self, port, loops, pause):
        self.port, self.pause, self.done, self.lock = port, pause, [], threading.Lock()
        self.stopped = threading.Event()
        self.ts = [threading.Thread(target=self.run, args=l) for l in loops]
        for t in self.ts:
            t.start()

    def run(self, headers, kind, step):
        n = 0
        while not self.stopped.is_set():
            n += 1
            method, path, body, ctype = step(headers, n)
            t0 = time.monotonic()
            st, code, _, _ = call(self.port, method, path, headers, body, ctype, timeout=120)
            with self.lock:
                self.done.append((kind, t0, time.monotonic(), st, code))
            self.stopped.wait(self.pause)

    def stop(self):
        self.stopped.set()
        for t in self.ts:
            t.join()
        return self


def pglock(b, E):
    dbname = "tamrel_bench_%s" % uuid.uuid4().hex[:8]
    psql("postgres", "CREATE DATABASE %s TEMPLATE %s;" % (dbname, E["pg_template"]))
    s = None
    try:
        env = {"TAMREL_DATABASE_DRIVER": "postgres", "TAMREL_DATABASE_DSN": pg_dsn(dbname)}
        s = Served(b["binary"], None, E["root"], E["cpus"], env=env)
        for a in ["scale%02d" % i for i in range(1, 7)] + [PG_VICTIM]:
            s.tokens[a] = login_headers(s.srv, a, PASSWORD, E["pg_org"])
        v = s.h(PG_VICTIM)
        specs = [("/auth/me", ME, v), ("projects", PROJECTS, v)]
        idle = idle_probes(s, specs)
        sampler = Sampler(s.pid)
        def read(h, n):
            return "GET", SMALL, None, None

        def write(h, n):
            tag = uuid.uuid4().hex[:12]
            body = json.dumps({"code": "LK-" + tag, "name": "锁表压测" + tag})
            return "POST", "/api/v1/materials", body.encode(), "application/json"
        loops = Loops(s.port, [(s.h(u), "read", read) for u in range(1, 7)] +
                      [(s.h(u), "write", write) for u in range(1, 7)], 0.3)
        time.sleep(3)
        lock = TableLock(dbname, LOCK_SECS)
        if lock.t0 is None:
            lock.p.kill()
            loops.stop()
            raise RuntimeError("the table lock was never granted")
        probes = start_probes(s, specs)
        lock.wait()
        during = figures(specs, [p.stop() for p in probes])
        time.sleep(3)
        loops.stop()
        sampler.stop()
    finally:
        if s:
            s.close()
        psql("postgres", "DROP DATABASE IF EXISTS %s;" % dbname)
    held = [d for d in loops.done if d[1] < lock.t1 and d[2] > lock.t0]
    waited = [d[2] - lock.t0 for d in held if d[3] == 200]
    late = [d for d in held if d[2] > lock.t1 + SLACK]
    text = ("%s; lock held %.1f s; the six users' requests under way during it: %s, the last %.1f s after the lock "
            "ended (%d more than %.0f s after); all their requests: %s; threads max %d" % (
                probe_text(idle, during), lock.t1 - lock.t0,
                statuses_text([(d[3], d[4]) for d in held]), max([d[2] - lock.t1 for d in held] or [0]),
                len(late), SLACK,
                statuses_text([(d[3], d[4]) for d in loops.done]), sampler.threads_max))
    return {"idle": idle, "during": during, "lock_s": lock.t1 - lock.t0, "held": len(held),
            "held_statuses": statuses_text([(d[3], d[4]) for d in held]),
            "held_completed": sum(1 for d in held if d[3] == 200 and d[4] == 0),
            "held_max_after_lock_s": max([d[2] - lock.t1 for d in held] or [0]),
            "all_statuses": statuses_text([(d[3], d[4]) for d in loops.done]), "waited_max_s": max(waited or [0]),
            "threads_max": sampler.threads_max, "end": s.end, "text": text,
            "goals": probe_goals(idle, during) + [
                ("every request under way during the lock completed within %.0f s of its end" % SLACK,
                 len(held) > 0 and not late and all(d[3] == 200 and d[4] == 0 for d in held))]}


class ReopenedStreams:
    """One journal reader per header set, each taking RATE bytes a second with a receive
    buffer of RCVBUF bytes; every PERIOD s all of them are closed and opened again at
    once, ROUNDS openings in all. `statuses` counts the status lines read, one per
    opening; `openings` the rounds so far."""

    def __init__(self, port, path, header_sets, rate, rcvbuf, period, rounds):
        self.port, self.rate, self.rcvbuf, self.period, self.rounds = port, rate, rcvbuf, period, rounds
        self.reqs = [request_bytes(path, h) for h in header_sets]
        self.socks, self.heads, self.statuses, self.openings = [], [], {}, 0
        self.stopped = threading.Event()
        self.open_all()
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def open_all(self):
        for s in self.socks:
            if s:
                s.close()
        self.socks, self.heads = [], []
        for r in self.reqs:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            try:
                s.connect(("127.0.0.1", self.port))
                s.sendall(r)
                s.setblocking(False)
            except OSError:
                s.close()
                s = None
            self.socks.append(s)
            self.heads.append(b"")
        self.openings += 1

    def run(self):
        tick = 0.25
        take = max(1, int(self.rate * tick))
        reopen = time.monotonic() + self.period
        while not self.stopped.wait(tick):
            for i, s in enumerate(self.socks):
                if s is None:
                    continue
                try:
                    got = s.recv(take)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if not got:
                    s.close()
                    self.socks[i] = None
                    continue
                if len(self.heads[i]) < 12:
                    self.heads[i] += got[:12 - len(self.heads[i])]
                    if len(self.heads[i]) == 12:
                        st = self.heads[i][9:12].decode(errors="replace")
                        self.statuses[st] = self.statuses.get(st, 0) + 1
            if time.monotonic() >= reopen and self.openings < self.rounds:
                self.open_all()
                reopen += self.period

    def stop(self):
        self.stopped.set()
        self.t.join()
        for s in self.socks:
            if s:
                s.close()


class ScanLoops:
    """One loop per header set asking for PATH, reading each reply to its end and asking
    again, until stop(); `statuses` counts the replies."""

    def __init__(self, port, path, header_sets):
        self.port, self.path, self.statuses, self.lock = port, path, {}, threading.Lock()
        self.stopped = threading.Event()
        self.ts = [threading.Thread(target=self.run, args=(h,)) for h in header_sets]
        for t in self.ts:
            t.start()

    def run(self, h):
        while not self.stopped.is_set():
            st, _, _ = timed_get(self.port, self.path, h, timeout=120)
            with self.lock:
                self.statuses[str(st)] = self.statuses.get(str(st), 0) + 1

    def stop(self):
        self.stopped.set()
        for t in self.ts:
            t.join()


def journal_day(b, E):
    s = Served(b["binary"], b["reduced"], E["root"], E["cpus"], tokens=b["tokens"])
    try:
        v = s.h(VICTIM)
        specs = [("one-day journal", DAY, v), ("/auth/me", ME, v)]
        st, _, _, data = call(s.port, "GET", DAY, v)
        day_bytes = len(data)
        sampler = Sampler(s.pid)
        phases = []
        for name in ("streams", "scans"):
            idle = idle_probes(s, specs)
            probes = start_probes(s, specs)
            if name == "streams":
                crowd = ReopenedStreams(s.port, JOURNAL, [s.h(1 + i // 4) for i in range(60)], RATE, 16 * 1024,
                                        REOPEN, int(CROWD_SECS / REOPEN - 1e-9) + 1)
            else:
                crowd = ScanLoops(s.port, SCAN, [s.h(21 + i) for i in range(20)])
            time.sleep(CROWD_SECS)
            during = figures(specs, [p.stop() for p in probes])
            crowd.stop()
            left = time.monotonic()
            busy = sampler.wait_quiet(left, cap=QUIET_CAP)
            seen = ("60 readers opened %d times, status lines %s" % (crowd.openings, ", ".join(
                "%s ×%d" % kv for kv in sorted(crowd.statuses.items()))) if name == "streams" else
                "20 scan loops, replies %s" % ", ".join("%s ×%d" % kv for kv in sorted(crowd.statuses.items())))
            phases.append({"crowd": name, "idle": idle, "during": during, "seen": seen, "busy_after_s": busy,
                           "goals": probe_goals(idle, during, only=("one-day journal",))})
            note("journal-day: %s done (load %s)" % (name, load()))
        sampler.stop()
    finally:
        s.close()
    text = " / ".join("beside the %s: %s; %s" % (p["crowd"], probe_text(p["idle"], p["during"]), p["seen"])
                      for p in phases)
    text += "; the one-day list: status %d, %d bytes" % (st, day_bytes)
    goals = [("%s, beside the %s" % (g, p["crowd"]), met) for p in phases for g, met in p["goals"]]
    return {"idle": phases[0]["idle"], "during": phases[0]["during"], "phases": phases, "end": s.end,
            "text": text, "goals": goals}


def reports_memory(b, E):
    s = Served(b["binary"], b["full"], E["root"], E["cpus"], tokens=b["full_tokens"])
    try:
        h1 = s.h(1)
        for _ in range(3):
            call(s.port, "GET", SMALL, h1)
            call(s.port, "GET", ME, h1)
        time.sleep(3)
        idle, idle_anon = rss(s.pid), status_kib(s.pid, "RssAnon") * 1024
        sampler = Sampler(s.pid)
        kinds = [("rd-aux-ledger", {"year": YEAR}), ("rd-aux-summary", {"year": YEAR}),
                 ("budget-compare", {"project_id": E["p1_full"]})]
        results = [None] * 12

        def one(i):
            kind, body = kinds[i % 3]
            st, code, secs, _ = call(s.port, "POST", "/api/v1/reports/%s/generate" % kind, s.h(1 + i),
                                     json.dumps(body).encode(), "application/json", timeout=600)
            results[i] = (st, code, secs, kind, time.monotonic())
        t0 = time.monotonic()
        ts = [threading.Thread(target=one, args=(i,)) for i in range(12)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        last = max(r[4] for r in results)
        peak = sampler.rss_max
        time.sleep(max(0.0, last + 10 - time.monotonic()))
        after10, anon10 = rss(s.pid), status_kib(s.pid, "RssAnon") * 1024
        time.sleep(max(0.0, last + 40 - time.monotonic()))
        after40, anon40 = rss(s.pid), status_kib(s.pid, "RssAnon") * 1024
        call(s.port, "GET", SMALL, h1)
        time.sleep(1)
        after_list = rss(s.pid)
        sampler.stop()
        peak = max(peak, sampler.rss_max)
    finally:
        s.close()
    by_kind = {}
    for st, code, secs, kind, _ in results:
        k = by_kind.setdefault(kind, [])
        k.append((st, code, secs))
    gen = "; ".join("%s: %s, %.1f-%.1f s" % (k, statuses_text(v), min(x[2] for x in v), max(x[2] for x in v))
                    for k, v in by_kind.items())
    f = {"idle": idle / MB, "idle_anon": idle_anon / MB, "peak": peak / MB, "after10": after10 / MB,
         "anon10": anon10 / MB, "after40": after40 / MB, "anon40": anon40 / MB, "after_list": after_list / MB}
    text = ("RSS MB idle %.0f (anon %.0f), peak %.0f (+%.0f), 10 s after %.0f (+%.0f; anon %.0f), 40 s after %.0f "
            "(anon %.0f), after a small list %.0f; the 12 ended %.1f s after their start; %s" % (
                f["idle"], f["idle_anon"], f["peak"], f["peak"] - f["idle"], f["after10"], f["after10"] - f["idle"],
                f["anon10"], f["after40"], f["anon40"], f["after_list"], last - t0, gen))
    return {"rss_mb": f, "generations": [list(r[:4]) for r in results], "seconds": last - t0, "end": s.end,
            "text": text, "goals": [("RSS 10 s after ≤ idle + 200 MB", f["after10"] <= f["idle"] + 200),
                                    ("peak ≤ idle + 500 MB", f["peak"] <= f["idle"] + 500),
                                    ("12 of 12 generated", all(ok(r) for r in results))]}


def files_kernel(b, E):
    s = Served(b["binary"], b["reduced"], E["root"], E["cpus"], tokens=b["tokens"])
    socks = []
    try:
        body, ctype = form({"owner_type": "member", "owner_id": E["member_id"]},
                           [("file", "大附件.pdf", big_pdf(FILE_MB))])
        st, code, _, data = call(s.port, "POST", "/api/v1/attachments", s.h(1), body, ctype)
        if (st, code) != (200, 0):
            raise RuntimeError("the upload was refused: %s %s" % (st, data[:300]))
        url = json.loads(data)["data"]["file_url"]
        st, _, whole = timed_get(s.port, url, {}, 60)
        note("files-kernel: %s, %d bytes, a whole GET answered %d (%d bytes)" % (url, len(body), st, whole))
        time.sleep(1)
        pressure = int(open("/proc/sys/net/ipv4/tcp_mem").read().split()[1])
        sampler = Sampler(s.pid, s.port)
        time.sleep(1)
        idle_tcp = min(x[3] for x in sampler.samples)
        idle_rss = rss(s.pid)
        req = request_bytes(url, {})
        stopped_at = None
        for i in range(FILE_CONNS):
            if tcp_mem_pages() >= 0.9 * pressure:
                stopped_at = i
                break
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                c.connect(("127.0.0.1", s.port))
                c.sendall(req)
            except OSError:
                c.close()
                continue
            socks.append(c)
        time.sleep(FILE_HOLD)
        statuses = {}
        for c in socks:
            r, _, _ = select.select([c], [], [], 0.05)
            try:
                head = c.recv(12) if r else b""
            except OSError:
                head = b""
            k = head[9:12].decode(errors="replace") or "none"
            statuses[k] = statuses.get(k, 0) + 1
        for c in socks:
            c.close()
        socks = []
        time.sleep(1)
        sampler.stop()
    finally:
        for c in socks:
            c.close()
        s.close()
    during = [x for x in sampler.samples]
    tcp_peak = max(x[3] for x in during)
    growth = (tcp_peak - idle_tcp) * PAGE / MB
    charged = max([x[2] for x in sampler.sockets] or [0]) / MB
    queued = max([x[1] for x in sampler.sockets] or [0]) / MB
    text = ("%d connections%s; kernel TCP MB (sockstat) %.0f → %.0f (+%.0f); the server's sockets: kernel memory "
            "%.0f MB, send queues %.0f MB; RSS MB %.0f → peak %.0f; status lines after %.0f s: %s" % (
                sum(statuses.values()),
                " (**stopped at %d: sockstat near the pressure threshold**)" % stopped_at if stopped_at is not None
                else "", idle_tcp * PAGE / MB, tcp_peak * PAGE / MB, growth, charged, queued, idle_rss / MB,
                sampler.rss_max / MB, FILE_HOLD, ", ".join("%s ×%d" % kv for kv in sorted(statuses.items()))))
    return {"conns": sum(statuses.values()), "stopped_at": stopped_at, "tcp_mb": {
        "idle": idle_tcp * PAGE / MB, "peak": tcp_peak * PAGE / MB, "growth": growth},
        "server_socket_mem_mb": charged, "send_queues_mb": queued,
        "rss_mb": {"idle": idle_rss / MB, "peak": sampler.rss_max / MB}, "statuses": statuses, "end": s.end,
        "text": text, "goals": [("kernel TCP memory ≤ idle + 64 MB with %d connections open" % FILE_CONNS,
                                 growth <= 64 and stopped_at is None)]}


SCENARIOS = [
    ("reviews", "(a) 8 reviews waiting %.0f s on the review service" % REVIEW_WAIT, reviews),
    ("pglock", "(b) materials locked %.0f s on PostgreSQL while 6 users read and write" % LOCK_SECS, pglock),
    ("journal-day", "(c) a one-day journal list beside reopened streams and filtered scans", journal_day),
    ("reports-memory", "(d) 12 report generations of the year at once, company-year data", reports_memory),
    ("files-kernel", "(e) %d unread GET /uploads/<a %.0f MB PDF>" % (FILE_CONNS, FILE_MB), files_kernel),
]


def sign_in(binary, master, org, accounts):
    srv = harness.Server(config='log:\n  level: "warn"\n', workdir=master)
    srv.program = binary
    srv.start(timeout=120)
    try:
        return {a: login_headers(srv, a, PASSWORD, org) for a in accounts}
    finally:
        srv.stop()


def prepare(scaledata, root, names, builds):
    """What the chosen scenarios share: each build's signed-in copies of the data sets,
    the PostgreSQL template database, ids."""
    E, per = {"root": root}, [{"label": l, "binary": p} for l, p in builds]
    if {"reviews", "journal-day", "files-kernel"} & set(names):
        master = os.path.join(root, "reduced")
        os.makedirs(master)
        summary = make_scale_data(scaledata, master, PASSWORD, reduced=True)
        db = os.path.join(master, "data", "tamrel.db")
        add_accounts(db, ACCOUNTS)
        con = sqlite3.connect(db)
        try:
            E["member_id"] = con.execute("SELECT id FROM members ORDER BY id LIMIT 1").fetchone()[0]
        finally:
            con.close()
        for n, b in enumerate(per):
            own = os.path.join(root, "reduced-%d" % n)
            shutil.copytree(master, own)
            b["reduced"] = own
            b["tokens"] = sign_in(b["binary"], own, str(summary["org_id"]),
                                  ["scale%02d" % i for i in range(1, ACCOUNTS + 1)])
        shutil.rmtree(master)
    if "reports-memory" in names:
        master = os.path.join(root, "full")
        os.makedirs(master)
        summary = make_scale_data(scaledata, master, PASSWORD)
        E["p1_full"] = summary["p1_id"]
        for n, b in enumerate(per):
            own = os.path.join(root, "full-%d" % n)
            shutil.copytree(master, own)
            b["full"] = own
            b["full_tokens"] = sign_in(b["binary"], own, str(summary["org_id"]),
                                       ["scale%02d" % i for i in range(1, 13)])
        shutil.rmtree(master)
    if "pglock" in names:
        template = "tamrel_bench_tpl_%s" % uuid.uuid4().hex[:8]
        psql("postgres", "CREATE DATABASE %s;" % template)
        E["pg_template"] = template
        work = os.path.join(root, "pg")
        os.makedirs(work)
        out = subprocess.run([scaledata, "--workdir", work, "--password", PASSWORD, "--reduced", "--driver",
                              "postgres", "--dsn", pg_dsn(template)], check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE).stdout.decode()
        E["pg_org"] = str(json.loads(out.strip().splitlines()[-1])["org_id"])
        shutil.rmtree(work)
    return E, per


def report(rows):
    print("| scenario | build | load (1 min) at start | what was seen | goals |")
    print("|---|---|---|---|---|")
    for r in rows:
        goals = "; ".join("%s: %s" % (g, "met" if met else "**missed**") for g, met in r["goals"])
        text = r["text"] + ("; **the server did not end cleanly**" if r.get("end") else "")
        print("| %s | %s | %s | %s | %s |" % (r["title"], r["build"], r["load_start"].split()[0],
                                             text.replace("|", "\\|"), goals))
    print()


def main():
    ap = argparse.ArgumentParser(description="Waits outside the process against another user's requests "
                                 "(see the file's head).")
    ap.add_argument("--bin", required=True, action="append",
                    help="the server program to measure, or LABEL=PATH; given twice, each scenario runs on "
                    "the one and then on the other")
    ap.add_argument("--scaledata", default=os.path.join(HERE, "..", "..", "build", "backend", "bench", "scaledata",
                                                        "tamrel_scaledata"))
    ap.add_argument("--scenario", default="", help="names, comma-separated (default: all)")
    ap.add_argument("--json", help="also write the JSON here")
    ap.add_argument("--cpus", default="0-1", help="the cores the server runs on, as taskset takes them "
                    "(default 0-1); all: unpinned")
    args = ap.parse_args()
    builds = builds_of(args.bin)
    cpus = None if args.cpus == "all" else cpu_list(args.cpus)
    names = [n for n in args.scenario.split(",") if n] or [sc[0] for sc in SCENARIOS]
    unknown = set(names) - {sc[0] for sc in SCENARIOS}
    if unknown:
        raise SystemExit("unknown scenario: %s (known: %s)" % (", ".join(sorted(unknown)),
                                                                ", ".join(sc[0] for sc in SCENARIOS)))
    if "pglock" in names and not (os.environ.get("TAMREL_TEST_PG_DSN") and
                                  (shutil.which("psql") or os.path.exists("/usr/lib/postgresql/15/bin/psql"))):
        raise SystemExit("pglock needs TAMREL_TEST_PG_DSN and psql: eval \"$(scripts/db-servers start build)\"")
    fds = raise_fd_limit(4096)
    root = tempfile.mkdtemp(prefix="tamrel-waits-")
    E = {}
    try:
        started = time.strftime("%Y-%m-%d %H:%M")
        load_start = load()
        E, per = prepare(os.path.abspath(args.scaledata), root, names, builds)
        E["cpus"] = cpus
        rows = []
        for name, title, scenario in SCENARIOS:
            if name not in names:
                continue
            for b in per:
                note("%s on %s (load %s)" % (name, b["label"], load()))
                t0, ls = time.monotonic(), load()
                row = scenario(b, E)
                row.update({"name": name, "title": title, "build": b["label"], "load_start": ls,
                            "load_end": load(), "seconds": time.monotonic() - t0})
                note("%s on %s: %.0f s; %s" % (name, b["label"], row["seconds"], row["text"]))
                rows.append(row)
        print_run(started, load_start, builds, cpus,
                  ", the server on cores %s" % args.cpus if cpus else ", the server unpinned", rows, "scenarios",
                  report, args.json, extra={"descriptor_limit": fds})
    finally:
        if E.get("pg_template"):
            psql("postgres", "DROP DATABASE IF EXISTS %s;" % E["pg_template"])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
