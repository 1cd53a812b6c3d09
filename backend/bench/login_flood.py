#!/usr/bin/env python3
"""Log-in flood: the latency of GET /health while FLOOD clients keep sending failing
log-ins (all from 127.0.0.1, a new connection for each), against the latency of GET /health on the same idle server (the reference of
the same run). Every flooding log-in names a new unknown account, so that the login
limiter locks none of them and each costs a bcrypt check. Before the flood, nine wrong
passwords for the existing account "admin" and nine unknown accounts are timed one by one
(nine stays below the lock): their mean answer times must not tell the accounts apart.

Then the administrator's own log-in, TRIES times one after the other from an address of
its own: on the idle server (the reference), while ONE_ADDRESS clients flood from one
other address, and while ADDRESSES clients flood from as many addresses, one each, every
flooding client over one kept-alive connection. The clients bind their sockets to loopback sources 127.0.x.y, which the default trusted
proxies (127.0.0.0/8) leave as they are when no X-Forwarded-For is sent.

Usage: backend/bench/login_flood.py [BUILD_DIR]
Knobs (environment): FLOOD (300 clients), SECONDS (5), PROBES (200 /health requests),
ONE_ADDRESS (100 clients), ADDRESSES (300), TRIES (20)
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
os.environ["TAMREL_BIN"] = os.path.join(build, "backend", "cmd", "server", "tamrel")
sys.path.insert(0, os.path.join(here, "..", "..", "tests"))
from harness import Server  # noqa: E402
flood = int(os.environ.get("FLOOD", "300"))
seconds = float(os.environ.get("SECONDS", "5"))
probes = int(os.environ.get("PROBES", "200"))
one_address = int(os.environ.get("ONE_ADDRESS", "100"))
addresses = int(os.environ.get("ADDRESSES", "300"))
tries = int(os.environ.get("TRIES", "20"))


def request(port, method, path, body=None, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                      source_address=(source, 0) if source else None)
    start = time.monotonic()
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return time.monotonic() - start, resp.status, data


def health_latencies(port):
    out = []
    for _ in range(probes):
        took, status, _ = request(port, "GET", "/health")
        assert status == 200
        out.append(took)
        time.sleep(0.005)
    return out


def loopback(i):
    """The i-th flooding source address: 127.0.1.1, 127.0.1.2, ..., away from the
    addresses of the server, the probes and the administrator."""
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def flood_logins(port, sources, done, codes, lock, keep_alive=True):
    """One thread per source, each sending failing log-ins for new names until `done` is
    set: over one kept-alive connection, or over a new connection each (only from the
    unbound default source: bound to one source address, new connections at this rate
    would use up its ports)."""
    def client(i, source):
        n = 0
        conn = None
        while not done.is_set():
            n += 1
            if not keep_alive:
                _, _, data = request(port, "POST", "/api/v1/auth/login",
                                     {"account": "flood-%d-%d" % (i, n), "password": "wrong-password"})
                code = json.loads(data)["code"]
                with lock:
                    codes[code] = codes.get(code, 0) + 1
                continue
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
            try:
                conn.request("POST", "/api/v1/auth/login",
                             body=json.dumps({"account": "flood-%d-%d" % (i, n), "password": "wrong-password"}),
                             headers={"Content-Type": "application/json"})
                code = json.loads(conn.getresponse().read())["code"]
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
                code = "connection lost"
            with lock:
                codes[code] = codes.get(code, 0) + 1
        if conn is not None:
            conn.close()
    threads = [threading.Thread(target=client, args=(i, s)) for i, s in enumerate(sources)]
    for t in threads:
        t.start()
    return threads


def admin_logins(port, password, source):
    """TRIES log-ins of the administrator, one after the other: (seconds, code) each."""
    out = []
    for _ in range(tries):
        took, _, data = request(port, "POST", "/api/v1/auth/login",
                                {"account": "admin", "password": password}, source)
        out.append((took, json.loads(data)["code"]))
    return out


def main():
    subprocess.run(["cmake", "--build", build, "--target", "tamrel"], check=True, stdout=subprocess.DEVNULL)
    srv = Server(config='log:\n  level: "error"\n').start()
    port = srv.port
    try:
        idle = health_latencies(port)

        def login_time(account):
            took, _, data = request(port, "POST", "/api/v1/auth/login",
                                    {"account": account, "password": "wrong-password"})
            assert json.loads(data)["message"] == "账号或密码错误", data
            return took

        known = [login_time("admin") for _ in range(9)]
        unknown = [login_time("nobody-%d" % i) for i in range(9)]

        codes = {}
        lock = threading.Lock()
        done = threading.Event()
        end = time.monotonic() + seconds
        threads = flood_logins(port, [None] * flood, done, codes, lock, keep_alive=False)
        time.sleep(0.5)
        busy = health_latencies(port)
        time.sleep(max(0, end - time.monotonic()))
        done.set()
        for t in threads:
            t.join()

        def p(xs, q):
            return sorted(xs)[int(q * (len(xs) - 1))] * 1000

        password = re.search(r"account: admin password: (\S+)", "".join(srv.stderr)).group(1)
        runs = [("idle server", admin_logins(port, password, "127.0.0.3"), None)]
        for label, sources in (("%d clients from one address" % one_address, ["127.0.0.2"] * one_address),
                               ("%d addresses, one client each" % addresses,
                                [loopback(i) for i in range(addresses)])):
            flood_codes = {}
            done = threading.Event()
            threads = flood_logins(port, sources, done, flood_codes, lock)
            time.sleep(1)
            tried = admin_logins(port, password, "127.0.0.4")
            done.set()
            for t in threads:
                t.join()
            runs.append((label, tried, flood_codes))

        print("cores: %d, load average: %s, %d flooding clients for %.0fs, %d probes"
              % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]), flood, seconds, probes))
        print()
        print("| GET /health | median ms | p99 ms | ratio of medians to idle |")
        print("|---|---|---|---|")
        print("| idle server | %.2f | %.2f | 1.00 |" % (p(idle, 0.5), p(idle, 0.99)))
        print("| during the flood | %.2f | %.2f | %.2f |"
              % (p(busy, 0.5), p(busy, 0.99), statistics.median(busy) / statistics.median(idle)))
        print()
        print("answers by code:", dict(sorted(codes.items())))
        k, u = statistics.mean(known), statistics.mean(unknown)
        print("mean answer to a failing log-in: wrong password %.0f ms, unknown account %.0f ms "
              "(ratio %.2f)" % (k * 1000, u * 1000, u / k))
        print()
        print("| admin log-in, %d tries | succeeded | p50 ms | p95 ms | p95 ratio to idle | other answers "
              "| flood answers by code |" % tries)
        print("|---|---|---|---|---|---|---|")
        idle_p95 = p([t for t, _ in runs[0][1]], 0.95)
        for label, tried, flood_codes in runs:
            ok = [t for t, c in tried if c == 0]
            others = {}
            for _, c in tried:
                if c != 0:
                    others[c] = others.get(c, 0) + 1
            times = [t for t, _ in tried]
            print("| %s | %d | %.0f | %.0f | %.2f | %s | %s |"
                  % (label, len(ok), p(times, 0.5), p(times, 0.95), p(times, 0.95) / idle_p95,
                     dict(sorted(others.items())) or "-",
                     dict(sorted(flood_codes.items())) if flood_codes is not None else "-"))
    finally:
        srv.cleanup()


if __name__ == "__main__":
    main()
