#!/usr/bin/env python3
"""Memory after streamed journal replies on each back end, over repeated runs.

Usage: db_stream_memory.py SCALEDATA BIN [REF_BIN]

SCALEDATA is build/backend/bench/scaledata/tamrel_scaledata. For each back end the scale
data set (--reduced unless FULL=1; both hold the journal's 200,000 lines) is loaded once:
SQLite into a data folder, PostgreSQL and MariaDB into a new database of the servers
that scripts/db-servers starts (their DSNs from TAMREL_TEST_PG_DSN and
TAMREL_TEST_MYSQL_DSN; a back end without one is skipped). Then BIN and, when given,
REF_BIN (another build, say one of the base commit) each serve it in turn: after a
warm-up, RUNS times CLIENTS parallel full-speed readers (curl) of GET
/api/v1/journal-entries, with VmRSS sampled every 10 ms. Per run: the peak and the RSS
5 s after the readers finished, both above the idle RSS before the first run; at the end
the growth of that 5-s figure from the first run to the last and the figures of REF_BIN
over BIN's (same-run ratios). Every body is hashed: all must be the same within one
back end and build.

Knobs (environment): RUNS (10), CLIENTS (8), BACKENDS ("sqlite,postgres,mysql"), FULL,
LIST_PATH (the path read, "/api/v1/journal-entries"; "/api/v1/journal-entries/export"
measures the journal's .xlsx export the same way).

    eval "$(scripts/db-servers start build)"
    python3 backend/bench/db_stream_memory.py build/backend/bench/scaledata/tamrel_scaledata \\
        build/backend/cmd/server/tamrel [/tmp/tamrel-base]
    scripts/db-servers stop build
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from benchproc import RssPeak, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

RUNS = int(os.environ.get("RUNS", "10"))
CLIENTS = int(os.environ.get("CLIENTS", "8"))
BACKENDS = os.environ.get("BACKENDS", "sqlite,postgres,mysql").split(",")
FULL = os.environ.get("FULL") == "1"
PASSWORD = "bench-password-1"
MB = 1024 * 1024
PATH = os.environ.get("LIST_PATH", "/api/v1/journal-entries")
MYSQL_DSN = re.compile(r"^(?P<user>[^:@]*)(?::(?P<pw>[^@]*))?@tcp\((?P<host>[^:)]+):(?P<port>\d+)\)/(?P<db>[^?]*)(?P<rest>.*)$")


def psql(dsn, sql):
    tool = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"
    subprocess.run([tool, dsn, "-v", "ON_ERROR_STOP=1", "-q"], input=sql.encode(), check=True,
                   stdout=subprocess.DEVNULL)


def mariadb(sql):
    m = MYSQL_DSN.match(os.environ["TAMREL_TEST_MYSQL_DSN"])
    subprocess.run(["mariadb", "--no-defaults", "-h" + m["host"], "-P" + m["port"], "-uroot"], input=sql.encode(),
                   check=True, stdout=subprocess.DEVNULL)


class Backend:
    """One back end's database with the scale data: `env` points a server at it."""

    def __init__(self, name, scaledata, base):
        self.name = name
        self.work = os.path.join(base, name)
        os.makedirs(self.work)
        self.env = {}
        self.drop = None
        args = [scaledata, "--workdir", self.work, "--password", PASSWORD]
        if not FULL:
            args.append("--reduced")
        dbname = "tamrel_bench_" + uuid.uuid4().hex[:8]
        if name == "postgres":
            pg = os.environ["TAMREL_TEST_PG_DSN"]
            psql(re.sub(r"dbname=\S+", "dbname=postgres", pg), "CREATE DATABASE %s;" % dbname)
            dsn = re.sub(r"dbname=\S+", "dbname=" + dbname, pg)
            self.drop = lambda: psql(re.sub(r"dbname=\S+", "dbname=postgres", pg), "DROP DATABASE %s;" % dbname)
            args += ["--driver", "postgres", "--dsn", dsn]
            self.env = {"TAMREL_DATABASE_DRIVER": "postgres", "TAMREL_DATABASE_DSN": dsn}
        elif name == "mysql":
            m = MYSQL_DSN.match(os.environ["TAMREL_TEST_MYSQL_DSN"])
            mariadb("CREATE DATABASE %s CHARACTER SET utf8mb4; GRANT ALL ON %s.* TO '%s'@'%%';"
                    % (dbname, dbname, m["user"]))
            dsn = "%s:%s@tcp(%s:%s)/%s%s" % (m["user"], m["pw"] or "", m["host"], m["port"], dbname, m["rest"])
            self.drop = lambda: mariadb("DROP DATABASE %s;" % dbname)
            args += ["--driver", "mysql", "--dsn", dsn]
            self.env = {"TAMREL_DATABASE_DRIVER": "mysql", "TAMREL_DATABASE_DSN": dsn}
        t0 = time.monotonic()
        out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout.decode()
        self.org = json.loads(out.strip().splitlines()[-1])["org_id"]
        self.load_s = time.monotonic() - t0

    def close(self):
        if self.drop:
            self.drop()


class Server(harness.Server):
    def __init__(self, binary, backend, work):
        super().__init__(config='log:\n  level: "warn"\n', workdir=work, env=backend.env)
        self.program = binary
        self.start(timeout=180)

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS") * 1024

    def token(self):
        st, _, data = self.request("POST", "/api/v1/auth/login",
                                   json.dumps({"account": "admin", "password": PASSWORD}),
                                   {"Content-Type": "application/json"})
        assert st == 200, data
        return json.loads(data)["data"]["token"]


def readers(s, token, org, n, out_dir):
    procs = [subprocess.Popen(["curl", "-s", "-o", os.path.join(out_dir, "body%d" % i), "-w", "%{http_code}",
                               "-H", "Authorization: Bearer " + token, "-H", "X-Org-ID: %d" % org,
                               "http://127.0.0.1:%d%s" % (s.port, PATH)], stdout=subprocess.PIPE)
             for i in range(n)]
    codes = [p.communicate()[0].decode() for p in procs]
    hashes = set()
    for i in range(n):
        with open(os.path.join(out_dir, "body%d" % i), "rb") as f:
            hashes.add(hashlib.sha256(f.read()).hexdigest()[:16])
    return codes, hashes


def measure(binary, backend, base):
    work = tempfile.mkdtemp(dir=base)
    if backend.name == "sqlite":
        shutil.rmtree(work)
        shutil.copytree(backend.work, work)
    s = Server(binary, backend, work)
    try:
        token = s.token()
        readers(s, token, backend.org, 1, work)  # warm-up: caches, statements, one stream's buffers
        time.sleep(2)
        idle = s.rss()
        runs, hashes, codes = [], set(), set()
        for _ in range(RUNS):
            sampler = RssPeak(s.proc.pid)
            t0 = time.monotonic()
            c, h = readers(s, token, backend.org, CLIENTS, work)
            secs = time.monotonic() - t0
            peak = sampler.stop()
            time.sleep(5)
            runs.append({"peak": peak - idle, "after": s.rss() - idle, "s": secs})
            hashes |= h
            codes |= set(c)
        return {"idle": idle, "runs": runs, "hashes": hashes, "codes": codes}
    finally:
        s.stop()
        shutil.rmtree(work, ignore_errors=True)


def row(name, label, r):
    after = [x["after"] / MB for x in r["runs"]]
    peak = [x["peak"] / MB for x in r["runs"]]
    return ("| %s | %s | %d | %d / %d | %d / %d / %d | %+d | %.2f | %s |" % (
        name, label, r["idle"] / MB, min(peak), max(peak), after[0], max(after), after[-1], after[-1] - after[0],
        sum(x["s"] for x in r["runs"]) / len(r["runs"]),
        "yes" if len(r["hashes"]) == 1 and r["codes"] == {"200"} else "NO %s %s" % (r["hashes"], r["codes"])))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    scaledata, binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    ref = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    base = tempfile.mkdtemp(prefix="tamrel-dbmem-")
    print("cores (nproc): %d, load average: %s, %d runs of %d readers of GET %s, %s scale data"
          % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]), RUNS, CLIENTS, PATH,
             "full" if FULL else "reduced"))
    print()
    print("| back end | build | idle MB | peak above idle MB, min / max | 5 s after, above idle MB: run 1 / max / "
          "last | growth run 1 to last MB | s per run | same bytes |")
    print("|---|---|---|---|---|---|---|---|")
    ratios = []
    try:
        for name in BACKENDS:
            if name == "postgres" and not os.environ.get("TAMREL_TEST_PG_DSN"):
                continue
            if name == "mysql" and not os.environ.get("TAMREL_TEST_MYSQL_DSN"):
                continue
            b = Backend(name, scaledata, base)
            try:
                this = measure(binary, b, base)
                print(row(name, "this", this), flush=True)
                if ref:
                    other = measure(ref, b, base)
                    print(row(name, "ref", other), flush=True)
                    ratios.append((name, other, this))
            finally:
                b.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if ratios:
        print()
        print("| back end | 5 s after, max: ref / this | peak max: ref / this |")
        print("|---|---|---|")
        for name, other, this in ratios:
            a_ref = max(x["after"] for x in other["runs"])
            a_this = max(x["after"] for x in this["runs"])
            p_ref = max(x["peak"] for x in other["runs"])
            p_this = max(x["peak"] for x in this["runs"])
            print("| %s | %.1f | %.2f |" % (name, a_ref / max(a_this, MB), p_ref / max(p_this, 1)))


if __name__ == "__main__":
    main()
