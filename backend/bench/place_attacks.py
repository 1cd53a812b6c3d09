#!/usr/bin/env python3
"""A user's short lists while others hold, and keep asking for, every stream place.

Usage: place_attacks.py SCALEDATA BIN [REF_BIN]

Makes one data folder with the reduced scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata; the journal keeps its 200,000 lines) and serves it with BIN
and then, when given, REF_BIN (another build, say one of main). For each, the victim
(admin) asks for two short lists LISTS times one after another (p50, slowest, statuses)
in these phases:

  alone      nothing else runs;
  own 4      the victim itself holds 4 readers of the whole journal at RATE bytes a second;
  N accounts N of scale01.. each hold 2 readers of the journal at RATE bytes a second
             and keep REPEAT requests for the whole journal going, each read at full
             speed and asked again as soon as it ends (or is refused), for N in ACCOUNTS;
             besides the victim's lists, 8 other users (scale13..scale20) ask for one
             short list at the same moment.

A phase stops asking once 3 of its lists were refused (10008). Prints one table per build.
Knobs (environment): LISTS (20), RATE (3000), ACCOUNTS ("4,8,12"), REPEAT ("2,2,3").
"""
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

from benchproc import SlowSockets, login_headers, machine, make_scale_data

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

LISTS = int(os.environ.get("LISTS", "20"))
RATE = int(os.environ.get("RATE", "3000"))
ACCOUNTS = [int(x) for x in os.environ.get("ACCOUNTS", "4,8,12").split(",")]
REPEAT = [int(x) for x in os.environ.get("REPEAT", "2,2,3").split(",")]
PASSWORD = "bench-password-1"
JOURNAL = "/api/v1/journal-entries"
SHORT = ["/api/v1/attachments?owner_type=member&owner_id=1", "/api/v1/reports/rd-aux-ledger"]


def timed_get(port, path, headers):
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    code = None
    try:
        code = json.loads(body).get("code")
    except ValueError:
        pass
    return r.status, code, len(body), (time.monotonic() - t0) * 1000


class Repeaters:
    """COUNT loops per header set, each asking for the whole journal and reading it at full
    speed (a raw socket, Connection: close), then asking again; counts replies by status."""

    def __init__(self, port, header_sets, count):
        self.port, self.stopped = port, threading.Event()
        self.statuses, self.lock = {}, threading.Lock()
        self.ts = [threading.Thread(target=self.run, args=(h,)) for h in header_sets for _ in range(count)]
        for t in self.ts:
            t.start()

    def run(self, h):
        req = ("GET %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n%s\r\n" % (
            JOURNAL, "".join("%s: %s\r\n" % kv for kv in h.items()))).encode()
        buf = bytearray(1 << 20)
        while not self.stopped.is_set():
            s = socket.socket()
            s.settimeout(1)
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
                        break
                    if len(first) < 12:
                        first += bytes(buf[:n])
                st = first[9:12].decode(errors="replace")
                with self.lock:
                    self.statuses[st] = self.statuses.get(st, 0) + 1
            except OSError:
                pass
            finally:
                s.close()

    def stop(self):
        self.stopped.set()
        for t in self.ts:
            t.join()


def ask_lists(port, headers):
    times, statuses, refused = [], [], 0
    for i in range(LISTS):
        st, code, n, ms = timed_get(port, SHORT[i % len(SHORT)], headers)
        times.append(ms)
        statuses.append(st)
        refused += st == 429
        if refused >= 3:
            break
    s = sorted(times)
    return {"p50": s[len(s) // 2], "max": s[-1], "statuses": statuses}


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


def run(binary, work, summary):
    srv = harness.Server(config='log:\n  level: "warn"\n', workdir=work)
    srv.program = binary
    srv.start()
    rows = []
    try:
        org = str(summary["org_id"])

        def login(account):
            return login_headers(srv, account, PASSWORD, org)

        victim = login("admin")
        accounts = [login("scale%02d" % i) for i in range(1, max(ACCOUNTS) + 1)]
        others = [login("scale%02d" % i) for i in range(13, 21)]
        ask_lists(srv.port, victim)  # warm-up
        rows.append(("alone", ask_lists(srv.port, victim), None, ""))
        slow = SlowSockets(srv.port, JOURNAL, [victim] * 4, RATE, 16 * 1024)
        time.sleep(3)
        try:
            rows.append(("own 4 downloads", ask_lists(srv.port, victim), None, ""))
        finally:
            slow.stop()
        for n, rep in zip(ACCOUNTS, REPEAT):
            slow = SlowSockets(srv.port, JOURNAL, [h for h in accounts[:n] for _ in range(2)], RATE, 16 * 1024)
            reps = Repeaters(srv.port, accounts[:n], rep)
            time.sleep(5)
            try:
                lists = ask_lists(srv.port, victim)
                together = at_once(srv.port, others)
            finally:
                reps.stop()
                slow.stop()
            rows.append(("%d accounts (%d slow readers, %d repeated requests)" % (n, 2 * n, rep * n),
                         lists, together, ", ".join("%s x%d" % kv for kv in sorted(reps.statuses.items()))))
            time.sleep(3)
        return rows
    finally:
        srv.stop()


def table(label, rows):
    print(label)
    print()
    print("| phase | victim's lists: p50 / max ms | statuses | 8 users at once: statuses, slowest ms | attackers' journal replies |")
    print("|---|---|---|---|---|")
    for name, lists, together, reps in rows:
        sts = lists["statuses"]
        st_text = ", ".join("%d x%d" % (s, sts.count(s)) for s in sorted(set(sts)))
        if len(sts) < LISTS:
            st_text += " (stopped after %d)" % len(sts)
        tg = ""
        if together:
            codes = [t[0] for t in together]
            tg = "%s, %.0f" % (", ".join("%d x%d" % (s, codes.count(s)) for s in sorted(set(codes))),
                               max(t[3] for t in together))
        print("| %s | %.1f / %.1f | %s | %s | %s |" % (name, lists["p50"], lists["max"], st_text, tg, reps))
    print()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    scaledata, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    ref = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="tamrel-attacks-")
    try:
        summary = make_scale_data(scaledata, work, PASSWORD, reduced=True)
        print(machine())
        print("%d short lists per phase, slow readers at %d B/s" % (LISTS, RATE))
        print()
        table("this build", run(binary, work, summary))
        print(machine())
        if ref:
            table("reference build", run(ref, work, summary))
            print(machine())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
