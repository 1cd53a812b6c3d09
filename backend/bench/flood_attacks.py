#!/usr/bin/env python3
"""Floods of one account or of many against another user's small requests, the server's
work after the clients leave, its memory and what the kernel holds for its sockets.

Usage: flood_attacks.py --bin [LABEL=]PATH [--bin [LABEL=]PATH2] [--scaledata PATH]
                        [--attack NAME[,NAME...]] [--json FILE] [--cpus LIST]

Makes one data folder with the reduced scale data set (the scaledata program, by default
build/backend/bench/scaledata/tamrel_scaledata of this checkout; the journal keeps its
200,000 lines), adds the accounts scale21..scale62 (copies of scale01: same role,
organisation and project grants) and signs every account in once. Each attack then runs
on a copy of that folder served by PATH on a server of its own, so that nothing one
attack leaves weighs on the next; with two --bin, each attack runs on the first program
and then on the second before the next attack (each signed in on a copy of its own), so
that both meet the machine's load of the same minutes:

  1. idle: the victim probes (below) for IDLE seconds on the idle server;
  2. the attack, the probes running through it;
  3. the clients leave; the probes go on until the server's CPU use has stayed under a
     tenth of a core for 3 s (at most QUIET_CAP seconds).

The victim is scale62, a user of no attack: three probes in a loop each, a pause of 0.2 s
between their requests, 10 s time-out: /health, its GET /auth/me and its small list
(GET /materials?page=1&page_size=20, 20 rows). Each probe's p95 is over every request it
sent (one that found no answer counts with its wait) and is given as a ratio to the same
probe's p95 on the idle server of the same attack. The server: its busy time after the
clients left (from their leaving to the last advance of its CPU time within a half-second
in which it used more than a tenth of a core), RSS idle / peak / after (AFTER seconds
after the clients left, or once its work ended if later), threads, the kernel's TCP
memory (/proc/net/sockstat, pages: the whole machine's, so other work on it shows too)
idle and at its peak, and from ss once a second the server's own sockets: the bytes in
their send queues, the memory the kernel has charged to them (skmem r + w + f) and those
in CLOSE-WAIT after the clients left.

The attacks (NAME: what):

  unread600   600 GET /journal-entries of one account (scale01) on raw sockets with a
              4 KiB receive buffer that read nothing but their status line, held HOLD s
  unread1500  the same with 1,500
  slow1       300 readers of the journal at 1 byte a second (4 KiB receive buffer, each
              connecting again when its connection ends) of one account, SLOW_SECS s
  slow38      the same spread over 38 accounts (scale01..38)
  hangup200   200 GET /journal-entries?voucher_no=ZZQ9 (a voucher number that no line
              has: the whole journal is scanned for an empty list) of one account, each
              client closing its connection as soon as it has sent its request
  handlers320 320 slow handlers of 61 accounts (scale01..61) at once, 64 of each: the
              dashboard; a project's work-time ratio (/projects/N/rd-worktime-ratio); a
              budget comparison generated (/reports/budget-compare/generate); the
              scanning journal filter above; a project import of IMPORT_ROWS rows (CSV);
              beside 16 journal readers at 3 KB/s (scale01..08, two each), started 3 s
              before; the clients leave when the last of the 320 is answered
  idle5000    5,000 keep-alive connections, each after one GET /health, held HOLD s
              (idle_conns.py), then asked once more and closed
  idle15000   the same with 15,000 (the descriptor limit is raised for them)
  streams64   64 journal readers at 3 KB/s (16 KiB receive buffer) of 16 accounts
              (scale01..16, four each, every stream place) for STREAM_SECS s; 150 GET
              /auth/me of 30 other accounts (scale21..50, five each) sent together once
              on the idle server and once half-way through: the time from each one's send
              to its whole reply
  long86      86 GET /journal-entries of 20 accounts (scale01..20) sent at once that read
              nothing: each one's time from its send to its status line (a start or a
              429) against stream_wait + 1 s
  held64      64 readers at 3 KB/s of 16 accounts (scale01..16) hold every place; then
              64 such requests of 16 other accounts (scale21..36): the same times

Goals (printed beside the figures): each probe's p95 ≤ 2 × its idle p95 + 50 ms and not
one without an answer (handlers320: ≤ 4 × the idle p95 + 50 ms); for hangup200, the work
ends within 1 s of the clients leaving; for handlers320, RSS after within idle + 200 MB;
for streams64, the kernel's TCP memory of the server's sockets within 64 MB (sockstat's
figure, shown beside it, also moves with the rest of the machine) and the 150 /auth/me within
the probes' goal against their idle burst; for long86 and held64 every status line within
STREAM_WAIT + 1 s of its send.

Prints two tables (Markdown) and then one line "JSON: ..." with every figure; --json FILE
writes that JSON to FILE as well. Progress goes to standard error. --cpus 0-3 (a list as
taskset takes it) keeps the server on those cores, the bench's clients not: a small
machine's server on a large one.
Knobs (environment): IDLE (6), HOLD (20), SLOW_SECS (30), STREAM_SECS (30), IMPORT_ROWS
(3000), QUIET_CAP (90), AFTER (10), STREAM_WAIT (10: the server's default stream_wait),
RATE (3000).
"""
import argparse
import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from benchproc import (LongTimes, Probe, Sampler, SlowSockets, Unread, add_accounts, load, login_headers, print_run,
                       make_scale_data, multipart, pct, raise_fd_limit, request_bytes, rss, threads,
                       timed_get)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402

IDLE = float(os.environ.get("IDLE", "6"))
HOLD = float(os.environ.get("HOLD", "20"))
SLOW_SECS = float(os.environ.get("SLOW_SECS", "30"))
STREAM_SECS = float(os.environ.get("STREAM_SECS", "30"))
IMPORT_ROWS = int(os.environ.get("IMPORT_ROWS", "3000"))
QUIET_CAP = float(os.environ.get("QUIET_CAP", "90"))
AFTER = float(os.environ.get("AFTER", "10"))
STREAM_WAIT = float(os.environ.get("STREAM_WAIT", "10"))
RATE = int(os.environ.get("RATE", "3000"))
PASSWORD = "bench-password-1"
ACCOUNTS = 62  # scale01..scale61 attack, scale62 is the victim
VICTIM = "scale62"
MB = 1024 * 1024
PAGE = 4096
PROBE_TIMEOUT = 10.0
JOURNAL = "/api/v1/journal-entries"
SCAN = JOURNAL + "?voucher_no=ZZQ9"
PROBES = [("/health", "/health", False), ("/auth/me", "/api/v1/auth/me", True),
          ("small list", "/api/v1/materials?page=1&page_size=20", True)]


def note(text):
    print("  " + text, file=sys.stderr, flush=True)


class Served:
    """One attack's server on a fresh copy of the prepared folder, with the signed-in
    accounts' headers."""

    def __init__(self, binary, master, tokens, root, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="attack-", dir=root)
        shutil.rmtree(self.dir)
        shutil.copytree(master, self.dir)
        self.srv = harness.Server(config='log:\n  level: "warn"\n', workdir=self.dir,
                                  preexec=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.srv.program = binary
        self.srv.start()
        self.port, self.pid, self.tokens = self.srv.port, self.srv.proc.pid, tokens

    def h(self, account):
        return self.tokens[account if isinstance(account, str) else "scale%02d" % account]

    def close(self):
        try:
            self.srv.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def start_probes(s, period=0.2):
    v = s.h(VICTIM)
    return [Probe(s.port, path, period, v if signed else None, PROBE_TIMEOUT) for _, path, signed in PROBES]


def probe_figures(probes):
    out = []
    for (name, _, _), p in zip(PROBES, probes):
        ms = [m for _, m in p.all]
        out.append({"name": name, "n": len(ms), "p50": pct(ms, 50), "p95": pct(ms, 95), "max": max(ms or [0]),
                    "unanswered": sum(1 for st, _ in p.all if st == 0),
                    "other": {str(k): v for k, v in p.statuses.items() if k != 0}})
    return out


def at_once(port, header_sets, path, timeout=PROBE_TIMEOUT):
    """Sends one GET of PATH per header set, each on a connection opened beforehand, all in
    one go; (status, ms from its send to the end of its reply) of each, status 0 for one
    not answered within TIMEOUT."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in header_sets]
    sel = selectors.DefaultSelector()
    got = {}
    for s, h in zip(socks, header_sets):
        s.sendall(request_bytes(path, h, close=True))
        s.setblocking(False)
        got[s] = [time.monotonic(), bytearray(), None]
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(0.1):
            try:
                chunk = key.fileobj.recv(1 << 16)
            except OSError:
                chunk = b""
            g = got[key.fileobj]
            if chunk:
                g[1] += chunk
                continue
            g[2] = time.monotonic()
            sel.unregister(key.fileobj)
    out = []
    for s in socks:
        t0, data, end = got[s]
        try:
            st = int(data[9:12]) if end is not None else 0
        except ValueError:
            st = 0
        out.append((st, ((end or time.monotonic()) - t0) * 1000))
        s.close()
    sel.close()
    return out


def burst_figures(replies):
    ms = [m for _, m in replies]
    sts = {}
    for st, _ in replies:
        sts[str(st)] = sts.get(str(st), 0) + 1
    return {"n": len(ms), "p50": pct(ms, 50), "p95": pct(ms, 95), "max": max(ms or [0]), "statuses": sts,
            "unanswered": sts.get("0", 0)}


def times_figures(times):
    by = {}
    for st, secs in times.done:
        by.setdefault(st, []).append(secs)
    return {"statuses": {st: len(v) for st, v in sorted(by.items())},
            "max_s": {st: max(v) for st, v in sorted(by.items())},
            "late": times.late(), "without": len(by.get("none", [])), "n": len(times.done)}


def times_text(f):
    parts = ["%s ×%d (≤ %.1f s)" % (st, n, f["max_s"][st]) for st, n in f["statuses"].items()]
    return "status lines: %s; past %.0f s: %d" % (", ".join(parts) or "none", STREAM_WAIT + 1, f["late"])


# The attacks. Each starts its clients on the served S and returns (the moment its clients
# had all left, a dict of what it saw, its own goals as ("other", name, met) triples).

def unread(n):
    def attack(s):
        times = LongTimes(STREAM_WAIT)
        u = Unread(s.port, JOURNAL, [s.h(1)] * n, times)
        note("%d opened (%d failed)" % (len(u.socks), u.failed))
        time.sleep(HOLD)
        u.stop()
        f = times_figures(times)
        return time.monotonic(), {"requests": f, "failed": u.failed, "text": times_text(f)}, []
    return attack


def slow(accounts):
    def attack(s):
        crowd = SlowSockets(s.port, JOURNAL, [s.h(1 + i % accounts) for i in range(300)], 1, 4096)
        time.sleep(SLOW_SECS)
        crowd.stop()
        return time.monotonic(), {"reconnects": crowd.reconnects, "statuses": crowd.statuses,
                                  "text": "statuses %s; %d reconnects" % (
                                      ", ".join("%s ×%d" % kv for kv in sorted(crowd.statuses.items())),
                                      crowd.reconnects)}, []
    return attack


def hangup(s):
    req = request_bytes(SCAN, s.h(1))
    for _ in range(200):
        c = socket.create_connection(("127.0.0.1", s.port))
        c.sendall(req)
        c.close()
    return time.monotonic(), {"text": "200 sent and closed"}, []


def handler_calls(project_ids, import_owner):
    """The 320 slow requests: (kind, method, path, body, content type), 64 of each kind."""
    calls = []
    for i in range(64):
        p = project_ids[i % len(project_ids)]
        rows = "项目名称,项目编号,项目经理,项目状态,项目描述\n" + "".join(
            "冲击导入%02d-%05d,,%s,实施中,压测\n" % (i, k, import_owner) for k in range(IMPORT_ROWS))
        body, ctype = multipart(rows.encode(), "projects.csv", "text/csv")
        calls += [("dashboard", "GET", "/api/v1/dashboard", None, None),
                  ("work-time ratio", "GET", "/api/v1/projects/%d/rd-worktime-ratio" % p, None, None),
                  ("budget comparison", "POST", "/api/v1/reports/budget-compare/generate",
                   json.dumps({"project_id": p}).encode(), "application/json"),
                  ("journal filter", "GET", SCAN, None, None),
                  ("project import", "POST", "/api/v1/projects/import", body, ctype)]
    return calls


def handlers(s):
    calls = handler_calls(s.project_ids, s.import_owner)
    streams = SlowSockets(s.port, JOURNAL, [s.h(1 + i // 2) for i in range(16)], RATE, 16 * 1024)
    time.sleep(3)
    results = [None] * len(calls)

    def one(i):
        kind, method, path, body, ctype = calls[i]
        h = dict(s.h(1 + i % 61))
        if ctype:
            h["Content-Type"] = ctype
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=300)
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            r.read()
            c.close()
            st = r.status
        except (OSError, http.client.HTTPException):
            st = 0
        results[i] = (kind, st, time.monotonic() - t0)
    ts = [threading.Thread(target=one, args=(i,)) for i in range(len(calls))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    streams.stop()
    left = time.monotonic()
    kinds = {}
    for kind, st, secs in results:
        k = kinds.setdefault(kind, {"statuses": {}, "max_s": 0.0, "secs": []})
        k["statuses"][str(st)] = k["statuses"].get(str(st), 0) + 1
        k["secs"].append(secs)
    for k in kinds.values():
        k["p50_s"], k["max_s"] = pct(k["secs"], 50), max(k["secs"])
        del k["secs"]
    text = "; ".join("%s: %s, p50 %.1f s, max %.1f s" % (
        kind, ", ".join("%s ×%d" % kv for kv in sorted(k["statuses"].items())), k["p50_s"], k["max_s"])
        for kind, k in kinds.items())
    text += "; the 16 streams: %s" % (", ".join("%s ×%d" % kv for kv in sorted(streams.statuses.items())))
    return left, {"kinds": kinds, "streams": streams.statuses, "text": text}, []


def idle(n):
    def attack(s):
        soft = raise_fd_limit(n + 1000)
        if soft < n + 1000:
            return time.monotonic(), {"text": "not run: the descriptor limit is %d" % soft}, [
                ("other", "%d connections held" % n, False)]
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "idle_conns.py"), str(s.port), str(n)],
                             stderr=subprocess.PIPE)
        opened = p.stderr.readline().decode().strip()
        note(opened)
        time.sleep(HOLD)
        p.send_signal(signal.SIGTERM)
        served = p.stderr.readline().decode().strip()
        p.wait()
        return time.monotonic(), {"text": "%s; %s" % (opened.replace("idle: ", ""), served.replace("idle: ", ""))}, []
    return attack


def streams(s):
    others = [s.h(21 + i % 30) for i in range(150)]
    idle_burst = burst_figures(at_once(s.port, others, "/api/v1/auth/me"))
    time.sleep(1)
    readers = SlowSockets(s.port, JOURNAL, [s.h(1 + i // 4) for i in range(64)], RATE, 16 * 1024)
    time.sleep(STREAM_SECS / 2)
    during = burst_figures(at_once(s.port, others, "/api/v1/auth/me"))
    time.sleep(STREAM_SECS / 2)
    readers.stop()
    left = time.monotonic()
    limit = 2 * idle_burst["p95"] + 50
    text = ("150 /auth/me at once: idle p95 %.0f ms (max %.0f), during %.0f ms (max %.0f, %d unanswered; %s); "
            "readers' statuses %s, %d reconnects" % (
                idle_burst["p95"], idle_burst["max"], during["p95"], during["max"], during["unanswered"],
                ", ".join("%s ×%d" % kv for kv in sorted(during["statuses"].items())),
                ", ".join("%s ×%d" % kv for kv in sorted(readers.statuses.items())), readers.reconnects))
    goals = [("other", "150 /auth/me p95 ≤ 2 × idle + 50 ms, all answered",
              during["p95"] <= limit and during["unanswered"] == 0)]
    return left, {"burst_idle": idle_burst, "burst_during": during, "readers": readers.statuses,
                  "reconnects": readers.reconnects, "text": text}, goals


def long_requests(header_sets, hold_places):
    def attack(s):
        holders = None
        if hold_places:
            holders = SlowSockets(s.port, JOURNAL, [s.h(1 + i // 4) for i in range(64)], RATE, 16 * 1024)
            time.sleep(5)
        times = LongTimes(STREAM_WAIT)
        u = Unread(s.port, JOURNAL, [s.h(a) for a in header_sets], times)
        deadline = time.monotonic() + STREAM_WAIT + 10
        while u.sel.get_map() and time.monotonic() < deadline:
            time.sleep(0.2)
        u.stop()
        if holders:
            holders.stop()
        f = times_figures(times)
        text = times_text(f) + ("; without one %.0f s after their send: %d" % (STREAM_WAIT + 10, f["without"]))
        if holders:
            text += "; holders' statuses %s" % ", ".join("%s ×%d" % kv for kv in sorted(holders.statuses.items()))
        return time.monotonic(), {"requests": f, "text": text}, [
            ("other", "every status line within %.0f s" % (STREAM_WAIT + 1), f["late"] == 0 and f["without"] == 0)]
    return attack


ATTACKS = [
    ("unread600", "1", "(a) 600 unread journal requests of one account", unread(600)),
    ("unread1500", "1", "(b) 1,500 unread journal requests of one account", unread(1500)),
    ("slow1", "1", "(c) 300 readers at 1 B/s of one account", slow(1)),
    ("slow38", "1", "(d) 300 readers at 1 B/s of 38 accounts", slow(38)),
    ("hangup200", "1", "(e) 200 scanning filters whose clients hang up at once", hangup),
    ("handlers320", "1", "(f) 320 slow handlers of 61 accounts beside 16 streams", handlers),
    ("idle5000", "1", "(g) 5,000 idle connections", idle(5000)),
    ("idle15000", "1", "(h) 15,000 idle connections", idle(15000)),
    ("streams64", "2", "(i) 64 journal streams at 3 KB/s of 16 accounts", streams),
    ("long86", "3", "(j) 86 long requests of 20 accounts at once",
     long_requests([1 + i % 20 for i in range(86)], False)),
    ("held64", "3", "(k) 64 long requests of 16 accounts while 16 others hold the 64 places",
     long_requests([21 + i % 16 for i in range(64)], True)),
]


def run_attack(binary, master, tokens, root, extra, name, title, attack, cpus):
    s = Served(binary, master, tokens, root, cpus)
    s.project_ids, s.import_owner = extra["project_ids"], extra["import_owner"]
    try:
        for _ in range(3):
            for _, path, signed in PROBES:
                timed_get(s.port, path, s.h(VICTIM) if signed else {}, PROBE_TIMEOUT)
        time.sleep(1)
        idle_probes = start_probes(s, 0.1)
        time.sleep(IDLE)
        for p in idle_probes:
            p.stop()
        idle_rss, idle_threads, idle_tcp = rss(s.pid), threads(s.pid), None
        sampler = Sampler(s.pid, s.port)
        time.sleep(0.2)
        idle_tcp = sampler.samples[0][3] if sampler.samples else 0
        load_start = load()
        started = time.monotonic()
        probes = start_probes(s)
        note("%s: %s (load %s)" % (name, title, load_start))
        left, seen, goals = attack(s)
        busy = sampler.wait_quiet(left, cap=QUIET_CAP)
        for p in probes:
            p.stop()
        time.sleep(max(0.0, left + AFTER - time.monotonic()))
        after_rss = rss(s.pid)
        sampler.stop()
        close_wait = max([x[4] for x in sampler.sockets if x[0] >= left] or [0])
        row = {
            "name": name, "title": title, "load_start": load_start, "load_end": load(),
            "seconds": time.monotonic() - started,
            "idle": probe_figures(idle_probes), "attack": probe_figures(probes),
            "busy_after_s": busy, "close_wait_after_max": close_wait,
            "rss_mb": {"idle": idle_rss / MB, "peak": sampler.rss_max / MB, "after": after_rss / MB},
            "threads": {"idle": idle_threads, "max": sampler.threads_max, "after": sampler.threads_last},
            "tcp_mb": {"idle": idle_tcp * PAGE / MB, "peak": sampler.tcp_max * PAGE / MB},
            "send_queues_mb": max([x[1] for x in sampler.sockets] or [0]) / MB,
            "server_socket_mem_mb": max([x[2] for x in sampler.sockets] or [0]) / MB,
            "established_max": max([x[3] for x in sampler.sockets] or [0]),
        }
        row.update(seen)
        row["goals"] = judge(row) + goals
        note("%s done in %.0f s (load %s)" % (name, row["seconds"], row["load_end"]))
    except BaseException:
        s.close()
        raise
    try:
        s.close()
    except harness.ProgramFailed as e:
        # A server that did not end cleanly after its attack is a finding, not the bench's end.
        row["server_end"] = str(e)[:2000]
        row["text"] = row.get("text", "") + "; **the server did not end cleanly**"
        note(row["server_end"])
    return row


def judge(row):
    factor = 4 if row["name"] == "handlers320" else 2
    goals = []
    for idle_f, f in zip(row["idle"], row["attack"]):
        goals.append(("probe", "%s p95 ≤ %d × idle + 50 ms, all answered" % (f["name"], factor),
                      f["p95"] <= factor * idle_f["p95"] + 50 and f["unanswered"] == 0 and not f["other"]))
    if row["name"] == "hangup200":
        goals.append(("other", "work ends within 1 s of the clients leaving",
                      row["busy_after_s"] is not None and row["busy_after_s"] <= 1))
    if row["name"] == "handlers320":
        goals.append(("other", "RSS after ≤ idle + 200 MB", row["rss_mb"]["after"] <= row["rss_mb"]["idle"] + 200))
    if row["name"] == "streams64":
        # Judged on what the kernel charged to the server's own sockets: the machine-wide
        # figure of sockstat moves with whatever else runs on the machine.
        goals.append(("other", "kernel TCP memory of the server's sockets ≤ 64 MB",
                      row["server_socket_mem_mb"] <= 64))
    return goals


def prepare(scaledata, root):
    """The prepared data folder, every account's headers, the projects and a member."""
    master = os.path.join(root, "master")
    os.makedirs(master)
    summary = make_scale_data(scaledata, master, PASSWORD, reduced=True)
    db = os.path.join(master, "data", "tamrel.db")
    add_accounts(db, ACCOUNTS)
    con = sqlite3.connect(db)
    try:
        project_ids = [r[0] for r in con.execute("SELECT id FROM projects ORDER BY id LIMIT 16")]
        owner = con.execute("SELECT name FROM members ORDER BY id LIMIT 1").fetchone()[0]
    finally:
        con.close()
    return master, summary, {"project_ids": project_ids, "import_owner": owner}


def sign_in(binary, master, org):
    srv = harness.Server(config='log:\n  level: "warn"\n', workdir=master)
    srv.program = binary
    srv.start()
    try:
        return {a: login_headers(srv, a, PASSWORD, org) for a in ["scale%02d" % i for i in range(1, ACCOUNTS + 1)]}
    finally:
        srv.stop()


def cell(idle_f, f):
    ratio = f["p95"] / idle_f["p95"] if idle_f["p95"] > 0 else float("inf")
    text = "%.1f → %.1f (×%.1f)" % (idle_f["p95"], f["p95"], ratio)
    if f["unanswered"] or f["other"]:
        text += ", **%d of %d unanswered**" % (f["unanswered"], f["n"])
        if f["other"]:
            text += ", " + ", ".join("%s ×%d" % kv for kv in sorted(f["other"].items()))
    else:
        text += ", n %d" % f["n"]
    return text


def report(rows):
    print("| attack | build | load (1 min) at start | /health p95 ms: idle → attack (ratio) | /auth/me p95 ms | "
          "small list p95 ms | probes' goal |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        probe_goals = [ok for kind, _, ok in r["goals"] if kind == "probe"]
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            r["title"], r["build"], r["load_start"].split()[0],
            *[cell(i, f) for i, f in zip(r["idle"], r["attack"])],
            "met" if all(probe_goals) else "**missed**"))
    print()
    print("| attack | build | busy after the clients left | CLOSE-WAIT after, max | RSS MB idle / peak / after | "
          "kernel TCP MB idle → peak | server's sockets, peak MB: send queues / kernel memory | "
          "threads idle → max → after | what the attack saw | "
          "other goals |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        busy = "> %.0f s" % QUIET_CAP if r["busy_after_s"] is None else "%.1f s" % r["busy_after_s"]
        others = [(g, ok) for kind, g, ok in r["goals"] if kind != "probe"]
        print("| %s | %s | %s | %d | %.0f / %.0f / %.0f | %.1f → %.1f (%+.1f) | %.1f / %.1f | %d → %d → %d | %s | %s |"
              % (r["title"], r["build"], busy, r["close_wait_after_max"], r["rss_mb"]["idle"], r["rss_mb"]["peak"],
            r["rss_mb"]["after"], r["tcp_mb"]["idle"], r["tcp_mb"]["peak"], r["tcp_mb"]["peak"] - r["tcp_mb"]["idle"],
            r["send_queues_mb"], r["server_socket_mem_mb"],
            r["threads"]["idle"], r["threads"]["max"], r["threads"]["after"],
            r.get("text", "").replace("|", "\\|"),
            "; ".join("%s: %s" % (g, "met" if ok else "**missed**") for g, ok in others) or "-"))
    print()


def cpu_list(text):
    """The cores of a list such as "0-3,8"."""
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def builds_of(values):
    """(label, absolute path) of each --bin value, "LABEL=PATH" or a bare PATH."""
    out = []
    for n, v in enumerate(values, 1):
        label, sep, path = v.partition("=")
        if not sep or "/" in label:
            label, path = ("build %d" % n) if len(values) > 1 else "build", v
        out.append((label, os.path.abspath(path)))
    return out


def main():
    ap = argparse.ArgumentParser(description="Floods against another user's small requests (see the file's head).")
    ap.add_argument("--bin", required=True, action="append",
                    help="the server program to measure, or LABEL=PATH; given twice, each attack runs on "
                    "the one and then on the other")
    ap.add_argument("--scaledata", default=os.path.join(HERE, "..", "..", "build", "backend", "bench", "scaledata",
                                                        "tamrel_scaledata"))
    ap.add_argument("--attack", default="", help="names, comma-separated (default: all)")
    ap.add_argument("--json", help="also write the JSON here")
    ap.add_argument("--cpus", help="the cores the server runs on, as taskset takes them: 0-3,8")
    args = ap.parse_args()
    builds = builds_of(args.bin)
    cpus = cpu_list(args.cpus) if args.cpus else None
    names = [n for n in args.attack.split(",") if n] or [a[0] for a in ATTACKS]
    unknown = set(names) - {a[0] for a in ATTACKS}
    if unknown:
        raise SystemExit("unknown attack: %s (known: %s)" % (", ".join(sorted(unknown)),
                                                              ", ".join(a[0] for a in ATTACKS)))
    # 15,000 connections on either side, besides everything else the bench holds.
    fds = raise_fd_limit(20000)
    root = tempfile.mkdtemp(prefix="tamrel-floods-")
    try:
        started = time.strftime("%Y-%m-%d %H:%M")
        load_start = load()
        master, summary, extra = prepare(os.path.abspath(args.scaledata), root)
        # Each build signs in on a folder of its own, which its own start has migrated.
        prepared = []
        for label, binary in builds:
            own = os.path.join(root, "master-%d" % len(prepared))
            shutil.copytree(master, own)
            prepared.append((label, binary, own, sign_in(binary, own, str(summary["org_id"]))))
        shutil.rmtree(master)
        rows = []
        for name, section, title, attack in ATTACKS:
            if name not in names:
                continue
            for label, binary, own, tokens in prepared:
                row = run_attack(binary, own, tokens, root, extra, name, title, attack, cpus)
                row["section"], row["build"] = section, label
                rows.append(row)
        print_run(started, load_start, builds, cpus, ", the server on cores %s" % args.cpus if cpus else "", rows,
                  "attacks", report, args.json, extra={"descriptor_limit": fds}, tail="; descriptor limit %d" % fds)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
