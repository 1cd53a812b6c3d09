#!/usr/bin/env python3
"""A victim's short streamed lists against its non-streamed control while others hold
streams, two builds in one run; long requests' time to start or be refused; threads and
memory under bursts of unread and slow readers.

Usage: stream_victims.py SCALEDATA BEFORE AFTER

Makes one data folder with the reduced scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata; the journal keeps its 200,000 lines, 94 MB as JSON), adds
the accounts scale21..scale38 (copies of scale01: same role, organisation and projects)
and serves it with BEFORE and then AFTER, each through the same phases:

  alone        nothing else runs;
  own N unread the victim (admin) itself holds N downloads of the whole journal that read
               nothing (4 KiB receive buffer), for N in OWN;
  N accounts   scale01.. each hold 2 readers of the journal at RATE bytes a second and keep
               REPEAT requests for the whole journal going, each read at full speed and
               asked again as soon as it ends or is refused, for N in ACCOUNTS;
  burst        BURST unread requests for the journal of one account (scale21) on raw
               sockets with a 4 KiB receive buffer, held HOLD seconds, then closed; the
               server's threads (/proc/PID/task) during and AFTER seconds after; /health
               five times a second meanwhile;
  gather       N accounts (scale01..) each keep M loops asking at once again for
               GATHER_PATH, a filter of the journal that matches nothing, so that its
               producer scans the whole journal before its first (and only) byte; for each
               N x M in GATHER, once alone and once while the victim itself reads the whole
               journal at RATE bytes a second; each such phase runs GATHER_SECS seconds and
               the victim's lists are spread over it, one pair about every second (a list
               still waiting when it ends gets its answer once the loops have stopped);
  memory       SLOW readers at 1 byte a second (4 KiB receive buffer, each connecting again
               when its connection ends) of one user (scale22), then spread over 38
               accounts, for MEMPHASE seconds, and PARALLEL full-speed readers (curl) over
               admin and scale01..scale20: RSS above idle, at its peak and 10 s after.

The burst and the memory phases each run on a server of their own, so that what one
group leaves behind does not weigh on the next.

In every phase but the burst and memory ones the victim asks, one after another, LISTS
times for one of two short streamed lists (SHORT) each followed by the control
`GET /api/v1/materials?page=1&page_size=20`; the ratio of their p50 and p95 tells what the
phase costs the victim beyond what it costs every request. A phase stops asking once 3
lists were refused. Then 8 other users (scale31..scale38) ask for a short list at the same
moment. Every long request of a phase is timed from its arrival to its status line (a
start or a refusal); one still without a status when the phase ends counts with its wait
so far. The server's threads and its cuts (from its log) are counted per phase.

Knobs (environment): LISTS (30), RATE (3000), ACCOUNTS ("4,8,12,20"), REPEAT ("2,2,3,3"),
OWN ("4,8"), BURST (1500), HOLD (20), AFTER (30), SLOW (300), MEMPHASE (30), PARALLEL (32),
GATHER ("1x4,4x2,20x1,20x2"), GATHER_SECS (35), PHASES (words that pick phases:
"alone,own,accounts,gather,burst,memory").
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

from benchproc import (LongTimes, Probe, Sampler, SlowSockets, Unread, add_accounts, load, login_headers,
                       make_scale_data, pct, raise_fd_limit, request_bytes, status_kib, threads, timed_get)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

LISTS = int(os.environ.get("LISTS", "30"))
RATE = int(os.environ.get("RATE", "3000"))
ACCOUNTS = [int(x) for x in os.environ.get("ACCOUNTS", "4,8,12,20").split(",")]
REPEAT = [int(x) for x in os.environ.get("REPEAT", "2,2,3,3").split(",")]
OWN = [int(x) for x in os.environ.get("OWN", "4,8").split(",")]
BURST = int(os.environ.get("BURST", "1500"))
HOLD = float(os.environ.get("HOLD", "20"))
AFTER = float(os.environ.get("AFTER", "30"))
SLOW = int(os.environ.get("SLOW", "300"))
MEMPHASE = float(os.environ.get("MEMPHASE", "30"))
PARALLEL = int(os.environ.get("PARALLEL", "32"))
GATHER = [tuple(int(x) for x in nm.split("x")) for nm in os.environ.get("GATHER", "1x4,4x2,20x1,20x2").split(",")]
GATHER_SECS = float(os.environ.get("GATHER_SECS", "35"))
PHASES = os.environ.get("PHASES", "alone,own,accounts,gather,burst,memory").split(",")
PASSWORD = "bench-password-1"
MB = 1024 * 1024
JOURNAL = "/api/v1/journal-entries"
# A voucher number that no line has: the producer reads the whole journal to answer "[]".
GATHER_PATH = JOURNAL + "?voucher_no=ZZQ9"
SHORT = ["/api/v1/attachments?owner_type=member&owner_id=1", "/api/v1/reports/rd-aux-ledger"]
CONTROL = "/api/v1/materials?page=1&page_size=20"
STREAM_WAIT = 10.0  # the server's wait for a place, from a request's arrival
CLIENT_TIMEOUT = 15.0  # the web client's time-out
EXTRA_ACCOUNTS = 38


class Repeaters:
    """COUNT loops per header set, each asking for PATH (the whole journal) and reading it at
    full speed (a raw socket, Connection: close), then asking again; `done` counts the
    replies read to their end."""

    def __init__(self, port, header_sets, count, times, path=JOURNAL):
        self.port, self.times, self.path, self.stopped = port, times, path, threading.Event()
        self.done, self.lock = 0, threading.Lock()
        self.ts = [threading.Thread(target=self.run, args=(h,)) for h in header_sets for _ in range(count)]
        for t in self.ts:
            t.start()

    def run(self, h):
        req = request_bytes(self.path, h, close=True)
        buf = bytearray(1 << 20)
        while not self.stopped.is_set():
            s = socket.socket()
            s.settimeout(0.5)
            t0 = time.monotonic()
            status = None
            try:
                s.connect(("127.0.0.1", self.port))
                s.sendall(req)
                first = b""
                while not self.stopped.is_set():
                    try:
                        n = s.recv_into(buf)
                    except socket.timeout:
                        continue
                    if n == 0:
                        with self.lock:
                            self.done += 1
                        break
                    if status is None:
                        first += bytes(buf[:n])
                        if len(first) >= 12:
                            status = first[9:12].decode(errors="replace")
                            self.times.add(status, time.monotonic() - t0)
            except OSError:
                pass
            finally:
                s.close()
                if status is None:
                    self.times.add("none" if self.stopped.is_set() else "closed", time.monotonic() - t0)

    def stop(self):
        self.stopped.set()
        for t in self.ts:
            t.join()


def ask_lists(port, headers, until=None, gap=0.0):
    """The victim's short lists, each followed by the control and then a pause of `gap`
    seconds; none is asked after the monotonic time `until`."""
    short, control = [], []
    refused = 0
    for i in range(LISTS):
        if until is not None and time.monotonic() >= until:
            break
        st, ms, _ = timed_get(port, SHORT[i % len(SHORT)], headers)
        short.append((st, ms))
        refused += st != 200
        cst, cms, _ = timed_get(port, CONTROL, headers)
        control.append((cst, cms))
        if refused >= 3:
            break
        if gap:
            time.sleep(gap)
    return short, control


def at_once(port, header_sets):
    out = [None] * len(header_sets)

    def one(i):
        out[i] = timed_get(port, SHORT[0], header_sets[i])
    ts = [threading.Thread(target=one, args=(i,)) for i in range(len(header_sets))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out


def statuses(sts):
    return ", ".join("%d ×%d" % (s, sts.count(s)) for s in sorted(set(sts)))


class Run:
    """One build's server on the shared data folder and its measurements."""

    def __init__(self, label, binary, work, summary):
        self.label, self.rows, self.extra = label, [], []
        self.srv = harness.Server(config='log:\n  level: "warn"\n', workdir=work)
        self.srv.program = binary
        self.srv.start()
        self.pid = self.srv.proc.pid
        org = str(summary["org_id"])
        self.h = {a: login_headers(self.srv, a, PASSWORD, org)
                  for a in ["admin"] + ["scale%02d" % i for i in range(1, EXTRA_ACCOUNTS + 1)]}
        self.victim = self.h["admin"]
        self.others = [self.h["scale%02d" % i] for i in range(31, 39)]

    def acct(self, i):
        return self.h["scale%02d" % i]

    def cuts(self, since):
        out = {}
        for line in self.srv.lines[since:]:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if isinstance(e, dict) and e.get("cut"):
                out[e["cut"]] = out.get(e["cut"], 0) + 1
        return ", ".join("%s ×%d" % kv for kv in sorted(out.items()))

    def phase(self, name, setup, settle, min_secs=0.0, length=None):
        """Runs the victim's lists (and 8 users at once) while what setup() starts runs;
        setup returns a stop function, whose result (a dict, or None) goes into the row.
        With `length`, what setup() starts runs that many seconds and the victim asks
        only within them, its lists spread over them: a list still waiting when they end is
        answered after the stop."""
        since = len(self.srv.lines)
        times = LongTimes(STREAM_WAIT)
        idle_threads = threads(self.pid)
        sampler = Sampler(self.pid)
        t0 = time.monotonic()
        stop = setup(times)
        got, asker = {}, None
        try:
            time.sleep(settle)
            if length is None:
                got["lists"] = ask_lists(self.srv.port, self.victim)
                got["together"] = at_once(self.srv.port, self.others)
                rest = min_secs - (time.monotonic() - t0)
            else:
                # Spread over the phase, so that the lists meet the attack at every stage.
                gap = max(0.0, (length - settle - 2) / LISTS)

                def ask():
                    got["lists"] = ask_lists(self.srv.port, self.victim, t0 + length, gap)
                    got["together"] = at_once(self.srv.port, self.others) if time.monotonic() < t0 + length else []
                asker = threading.Thread(target=ask)
                asker.start()
                rest = length - (time.monotonic() - t0)
            if rest > 0:
                time.sleep(rest)
        finally:
            noted = stop()
        if asker:
            asker.join()
        sampler.stop()
        short, control = got["lists"]
        row = {"name": name, "load": load(), "short": short, "control": control,
               "together": got["together"], "long": times, "threads": (idle_threads, sampler.threads_max),
               "cuts": self.cuts(since)}
        row.update(noted or {})
        self.rows.append(row)
        print("  %s: %s done (load %s)" % (self.label, name, load()), file=sys.stderr, flush=True)
        time.sleep(3)

    def alone(self):
        ask_lists(self.srv.port, self.victim)  # warm-up
        self.phase("alone", lambda times: (lambda: None), 0)

    def own(self, n):
        def setup(times):
            u = Unread(self.srv.port, JOURNAL, [self.victim] * n, times)
            return u.stop
        # Long enough that a download waiting for a place meets its deadline.
        self.phase("own %d unread downloads" % n, setup, 2, STREAM_WAIT + 3)

    def accounts(self, n, rep):
        def setup(times):
            hs = [self.acct(i) for i in range(1, n + 1)]
            slow = SlowSockets(self.srv.port, JOURNAL, [h for h in hs for _ in range(2)], RATE, 16 * 1024)
            reps = Repeaters(self.srv.port, hs, rep, times)

            def stop():
                reps.stop()
                slow.stop()
            return stop
        self.phase("%d accounts (%d readers at %d B/s, %d repeated)" % (n, 2 * n, RATE, rep * n),
                   setup, 5, STREAM_WAIT + 5)

    def gather(self, n, m, own):
        """N accounts' M loops each of the journal filter that matches nothing, with or
        without the victim's own download of the whole journal at RATE."""
        def setup(times):
            download = SlowSockets(self.srv.port, JOURNAL, [self.victim], RATE, 16 * 1024) if own else None
            loops = Repeaters(self.srv.port, [self.acct(i) for i in range(1, n + 1)], m, times, GATHER_PATH)

            def stop():
                loops.stop()
                out = {"gather": True, "loops_done": loops.done}
                if download:
                    download.stop()
                    out["download"] = "%s; %d reconnects" % (
                        ", ".join("%s ×%d" % kv for kv in sorted(download.statuses.items())) or "no status",
                        download.reconnects)
                return out
            return stop
        self.phase("%d×%d loops%s" % (n, m, ", own download" if own else ""), setup, 3, length=GATHER_SECS)

    def burst(self):
        time.sleep(2)
        idle = threads(self.pid)
        idle_rss = status_kib(self.pid, "VmRSS") * 1024
        since = len(self.srv.lines)
        times = LongTimes(STREAM_WAIT)
        sampler = Sampler(self.pid)
        health = Probe(self.srv.port, "/health")
        t0 = time.monotonic()
        u = Unread(self.srv.port, JOURNAL, [self.acct(21)] * BURST, times)
        opened = time.monotonic() - t0
        time.sleep(max(0, HOLD - opened))
        u.stop()
        during = sampler.stop()
        health.stop()
        closed = time.monotonic()
        after = Sampler(self.pid)
        time.sleep(AFTER)
        after.stop()
        self.extra.append({
            "kind": "burst", "load": load(), "idle": idle, "max": during.threads_max,
            "after_max": after.threads_max, "after": after.threads_last, "long": times,
            "health_p50": pct(health.ms, 50), "health_p95": pct(health.ms, 95), "health_max": max(health.ms or [0]),
            "health_n": len(health.ms), "health_misses": health.misses, "failed": u.failed, "opened": opened,
            "rss": (during.rss_max - idle_rss) / MB, "cuts": self.cuts(since), "after_s": time.monotonic() - closed})
        print("  %s: burst done (load %s)" % (self.label, load()), file=sys.stderr, flush=True)

    def slow_memory(self, name, header_sets):
        time.sleep(2)
        idle = status_kib(self.pid, "VmRSS") * 1024
        idle_threads = threads(self.pid)
        sampler = Sampler(self.pid)
        health = Probe(self.srv.port, "/health", 0.5)
        crowd = SlowSockets(self.srv.port, JOURNAL, header_sets, 1, 4096)
        time.sleep(MEMPHASE)
        crowd.stop()
        health.stop()
        sampler.stop()
        time.sleep(10)
        self.extra.append({"kind": "memory", "name": name, "load": load(), "idle": idle / MB,
                           "peak": (sampler.rss_max - idle) / MB,
                           "after": (status_kib(self.pid, "VmRSS") * 1024 - idle) / MB,
                           "threads": (idle_threads, sampler.threads_max), "reconnects": crowd.reconnects,
                           "health_p95": pct(health.ms, 95), "health_misses": health.misses})
        print("  %s: %s done (load %s)" % (self.label, name, load()), file=sys.stderr, flush=True)

    def parallel(self):
        time.sleep(2)
        idle = status_kib(self.pid, "VmRSS") * 1024
        idle_threads = threads(self.pid)
        sampler = Sampler(self.pid)
        users = [self.victim] + [self.acct(i) for i in range(1, 21)]
        procs = []
        for i in range(PARALLEL):
            h = users[i % len(users)]
            args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "120"]
            for k, v in h.items():
                args += ["-H", "%s: %s" % (k, v)]
            procs.append(subprocess.Popen(args + ["http://127.0.0.1:%d%s" % (self.srv.port, JOURNAL)],
                                          stdout=subprocess.PIPE))
        t0 = time.monotonic()
        out = [p.communicate()[0].decode().split() for p in procs]
        wall = time.monotonic() - t0
        sampler.stop()
        time.sleep(10)
        sizes = [int(o[1]) for o in out if o[0] == "200"]
        whole = max(sizes) if sizes else 0
        self.extra.append({"kind": "memory", "name": "%d full-speed readers of the journal" % PARALLEL,
                           "load": load(), "idle": idle / MB, "peak": (sampler.rss_max - idle) / MB,
                           "after": (status_kib(self.pid, "VmRSS") * 1024 - idle) / MB,
                           "threads": (idle_threads, sampler.threads_max),
                           "codes": "whole %d, shorter %d, 429 ×%d, other %d; %.0f s" % (
                               sum(1 for s in sizes if s == whole), sum(1 for s in sizes if s != whole),
                               sum(1 for o in out if o[0] == "429"),
                               sum(1 for o in out if o[0] not in ("200", "429")), wall)})
        print("  %s: parallel done (load %s)" % (self.label, load()), file=sys.stderr, flush=True)

    def close(self):
        self.srv.stop()


def run_build(label, binary, work, summary):
    """The list phases, the burst and the memory phases, each group on a server of its own,
    so that what one group leaves behind does not weigh on the next."""
    r = Run(label, binary, work, summary)
    try:
        if "alone" in PHASES:
            r.alone()
        if "own" in PHASES:
            for n in OWN:
                r.own(n)
        if "accounts" in PHASES:
            for n, rep in zip(ACCOUNTS, REPEAT):
                r.accounts(n, rep)
        if "gather" in PHASES:
            for n, m in GATHER:
                for own in (False, True):
                    r.gather(n, m, own)
    finally:
        r.close()
    if "burst" in PHASES:
        b = Run(label, binary, work, summary)
        try:
            b.burst()
        finally:
            b.close()
        r.extra += b.extra
    if "memory" in PHASES:
        m = Run(label, binary, work, summary)
        try:
            m.slow_memory("%d slow readers (1 B/s) of one user" % SLOW, [m.acct(22)] * SLOW)
            m.slow_memory("%d slow readers (1 B/s) of %d accounts" % (SLOW, EXTRA_ACCOUNTS),
                          [m.acct(1 + i % EXTRA_ACCOUNTS) for i in range(SLOW)])
            m.parallel()
        finally:
            m.close()
        r.extra += m.extra
    return r


def victim_cells(row):
    s_ok = [ms for st, ms in row["short"]]
    c_ok = [ms for st, ms in row["control"]]
    sp50, sp95, cp50, cp95 = pct(s_ok, 50), pct(s_ok, 95), pct(c_ok, 50), pct(c_ok, 95)
    sts = [st for st, _ in row["short"]]
    st_text = statuses(sts) + ("" if len(sts) == LISTS else " (stopped after %d)" % len(sts))
    goal = (sp95 <= 2 * cp95 + 50 and all(st == 200 for st in sts)
            and max(s_ok) < CLIENT_TIMEOUT * 1000)
    tg = [t[0] for t in row["together"]]
    if not tg:
        return ("%.1f / %.1f" % (sp50, sp95), st_text, "%.1f / %.1f" % (cp50, cp95),
                "%.2f / %.2f" % (sp50 / cp50, sp95 / cp95), "yes" if goal else "no", "-")
    return ("%.1f / %.1f" % (sp50, sp95), st_text, "%.1f / %.1f" % (cp50, cp95),
            "%.2f / %.2f" % (sp50 / cp50, sp95 / cp95), "yes" if goal else "no",
            "%s, slowest %.0f ms" % (statuses(tg), max(t[1] for t in row["together"])))


def gather_report(runs, idx):
    """The slow-gather phases: the victim's lists beside the loops' requests."""
    print("| slow-gather phase | build | load | victim's short lists p50 / p95 ms | statuses | slowest ms "
          "| control p50 / p95 ms | ratio p50 / p95 | goal | loops' requests done | their status lines "
          "(p50, max) | own download | cuts | threads idle → max |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for i in idx:
        for r in runs:
            row = r.rows[i]
            cells = victim_cells(row)
            waits = [s for _, s in row["long"].done]
            print("| %s | %s | %s | %s | %s | %.0f | %s | %s | %s | %d | %s (p50 %.2f s, max %.1f s) | %s | %s | %d → %d |" % (
                row["name"], r.label, row["load"], cells[0], cells[1], max(ms for _, ms in row["short"]),
                cells[2], cells[3], cells[4], row["loops_done"],
                statuses_text(row["long"]), pct(waits, 50), max(waits or [0]),
                row.get("download", "-"), row["cuts"] or "none", row["threads"][0], row["threads"][1]))
    print()


def statuses_text(times):
    by = {}
    for st, _ in times.done:
        by[st] = by.get(st, 0) + 1
    return ", ".join("%s ×%d" % kv for kv in sorted(by.items())) or "none"


def report(runs):
    gathered = [i for i, row in enumerate(runs[0].rows) if row.get("gather")]
    if gathered:
        gather_report(runs, gathered)
    others = [i for i in range(len(runs[0].rows)) if i not in gathered]
    if others:
        print("| phase | build | load | victim's short lists p50 / p95 ms | statuses | control p50 / p95 ms "
              "| ratio p50 / p95 | p95 ≤ 2 × control + 50 ms, all 200 | 8 others at once | long requests: "
              "status line after | threads idle → max | cuts |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for i in others:
            for r in runs:
                row = r.rows[i]
                print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %d → %d | %s |" % (
                    (row["name"], r.label, row["load"]) + victim_cells(row)
                    + (row["long"].summary(),) + row["threads"] + (row["cuts"],)))
        print()
    bursts = [(r.label, e) for r in runs for e in r.extra if e["kind"] == "burst"]
    if bursts:
        print("| %d unread requests of one account | build | load | threads idle → max during | "
              "%.0f s after: max, last | /health p50 / p95 / max ms (n, misses) | status line after | "
              "RSS peak above idle MB | cuts |" % (BURST, AFTER))
        print("|---|---|---|---|---|---|---|---|---|")
        for label, e in bursts:
            print("| opened in %.1f s, %d failed | %s | %s | %d → %d | %d, %d | %.1f / %.1f / %.0f (%d, %d) | %s | %.0f | %s |"
                  % (e["opened"], e["failed"], label, e["load"], e["idle"], e["max"], e["after_max"], e["after"],
                     e["health_p50"], e["health_p95"], e["health_max"], e["health_n"], e["health_misses"],
                     e["long"].summary(), e["rss"], e["cuts"]))
        print()
    mems = [(r.label, e) for r in runs for e in r.extra if e["kind"] == "memory"]
    if mems:
        print("| memory | build | load | idle RSS MB | peak above idle MB | 10 s after, above idle MB "
              "| threads idle → max | other |")
        print("|---|---|---|---|---|---|---|---|")
        names = list(dict.fromkeys(e["name"] for _, e in mems))
        for label, e in sorted(mems, key=lambda x: names.index(x[1]["name"])):
            other = e.get("codes") or "%d reconnects; /health p95 %.1f ms, %d misses" % (
                e["reconnects"], e["health_p95"], e["health_misses"])
            print("| %s | %s | %s | %.0f | %+.0f | %+.0f | %d → %d | %s |" % (
                e["name"], label, e["load"], e["idle"], e["peak"], e["after"], e["threads"][0], e["threads"][1],
                other))
        print()
    for r in runs:
        all_long = LongTimes(STREAM_WAIT)
        for t in [row["long"] for row in r.rows] + [e["long"] for e in r.extra if "long" in e]:
            all_long.done += t.done
        if all_long.done:
            print("%s: every long request, from its arrival to its status line: %s" % (r.label, all_long.summary()))
    print()


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    scaledata = sys.argv[1]
    builds = [("before", os.path.abspath(sys.argv[2])), ("after", os.path.abspath(sys.argv[3]))]
    raise_fd_limit(BURST + 2000)
    work = tempfile.mkdtemp(prefix="tamrel-victims-")
    try:
        summary = make_scale_data(scaledata, work, PASSWORD, reduced=True)
        add_accounts(os.path.join(work, "data", "tamrel.db"), EXTRA_ACCOUNTS)
        start = time.strftime("%Y-%m-%d %H:%M")
        print("%s, nproc %d, load average %s at the start; %d short lists per phase, readers at %d B/s"
              % (start, os.cpu_count(), load(), LISTS, RATE))
        print()
        runs = [run_build(label, b, work, summary) for label, b in builds]
        print("ended %s, load average %s" % (time.strftime("%H:%M"), load()))
        print()
        report(runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
