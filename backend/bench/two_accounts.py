#!/usr/bin/env python3
"""A third user's ordinary list pages while two accounts hold every stream place.

Usage: two_accounts.py SCALEDATA BIN [REF_BIN]

Makes one data folder with the reduced scale data set (SCALEDATA is build/backend/bench/
scaledata/tamrel_scaledata; the journal keeps its 200,000 lines) and serves it with BIN
and then, when given, REF_BIN (another build, say one of the base commit). For each:

  1. without: the third user (admin) asks for each list ROUNDS times in a row;
  2. with: scale01 and scale02 each keep 4 readers of the whole journal (94 MB) going at
     RATE bytes a second each (the minimum is 64 KiB per 30 s, about 2.2 KB/s), each
     connecting again as soon as its connection ends, so that the 8 of them hold every
     stream place; then the same lists as in 1.

Prints per list the p50 and the slowest time and the statuses, both phases side by side,
the ratio with/without, how often the slow readers had to connect again and the streams
the server cut (from its log: "gave_way" when a place went to the third user). A list
refused twice (429 after the 10-s wait for a place) is not asked again in that phase.
Knobs (environment): ROUNDS (9), RATE (3000).
"""
import http.client
import os
import shutil
import sys
import tempfile
import time

from benchproc import SlowSockets, login_headers, machine, make_scale_data

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "9"))
RATE = int(os.environ.get("RATE", "3000"))
PASSWORD = "bench-password-1"
JOURNAL = "/api/v1/journal-entries"


def lists(p1):
    return [
        "/api/v1/archives",
        "/api/v1/attachments?owner_type=member&owner_id=1",
        "/api/v1/account-subject-mappings",
        "/api/v1/hr-records?record_type=attendance&month=2026-03",
        "/api/v1/projects/%d/worklogs?month=2026-03" % p1,
        JOURNAL + "?start_date=2026-03-02&end_date=2026-03-02",
        "/api/v1/reports/worktime",
        "/api/v1/reports/budget-compare",
        "/api/v1/finance/monthly-burn",
    ]


def timed_get(port, path, headers):
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, len(body), (time.monotonic() - t0) * 1000


def measure(port, paths, headers):
    out = {}
    for path in paths:
        times, statuses, size, refused = [], [], 0, 0
        for _ in range(ROUNDS):
            st, n, ms = timed_get(port, path, headers)
            times.append(ms)
            statuses.append(st)
            size = max(size, n)
            refused += st == 429
            if refused >= 2:
                break
        times.sort()
        out[path] = {"p50": times[len(times) // 2], "max": times[-1], "statuses": statuses, "bytes": size}
    return out


def run(binary, work, summary):
    srv = harness.Server(config='log:\n  level: "warn"\n', workdir=work)
    srv.program = binary
    srv.start()
    try:
        org = str(summary["org_id"])

        def login(account):
            return login_headers(srv, account, PASSWORD, org)

        third = login("admin")
        accounts = [login("scale01"), login("scale02")]
        paths = lists(summary["p1_id"])
        measure(srv.port, paths, third)  # warm-up
        without = measure(srv.port, paths, third)
        # 4 journal readers per account at RATE bytes a second
        slow = SlowSockets(srv.port, JOURNAL, [h for h in accounts for _ in range(4)], RATE, 16 * 1024)
        time.sleep(3)  # every place taken
        try:
            with_ = measure(srv.port, paths, third)
        finally:
            slow.stop()
        cuts = {}
        for e in srv.logs():
            if e.get("cut"):
                cuts[e["cut"]] = cuts.get(e["cut"], 0) + 1
        return without, with_, slow.reconnects, cuts
    finally:
        srv.stop()


def table(label, without, with_, reconnects, cuts):
    print("%s (slow readers connected again %d times; streams the server cut: %s)" % (
        label, reconnects, ", ".join("%s %d" % kv for kv in sorted(cuts.items())) or "none"))
    print()
    print("| list | bytes | without: p50 / max ms | with 8 slow readers: p50 / max ms | statuses with | p50 with / without |")
    print("|---|---|---|---|---|---|")
    for path, a in without.items():
        b = with_[path]
        sts = sorted(set(b["statuses"]))
        print("| %s | %d | %.1f / %.1f | %.1f / %.1f | %s | %.2f |" % (
            path.replace("|", "\\|"), a["bytes"], a["p50"], a["max"], b["p50"], b["max"],
            ",".join("%d x%d" % (s, b["statuses"].count(s)) for s in sts), b["p50"] / max(a["p50"], 0.01)))
    print()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    scaledata, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    ref = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="tamrel-two-")
    try:
        summary = make_scale_data(scaledata, work, PASSWORD, reduced=True)
        print(machine())
        print("%d rounds per list, slow readers at %d B/s each" % (ROUNDS, RATE))
        print()
        table("this build", *run(binary, work, summary))
        if ref:
            table("reference build", *run(ref, work, summary))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
