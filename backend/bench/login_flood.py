#!/usr/bin/env python3
"""Log-in flood: the latency of GET /health while FLOOD clients keep sending failing
log-ins, against the latency of GET /health on the same idle server (the reference of
the same run). Every flooding log-in names a new unknown account, so that the login
limiter locks none of them and each costs a bcrypt check. Before the flood, nine wrong
passwords for the existing account "admin" and nine unknown accounts are timed one by one
(nine stays below the lock): their mean answer times must not tell the accounts apart.

Usage: backend/bench/login_flood.py [BUILD_DIR]
Knobs (environment): FLOOD (300 clients), SECONDS (5), PROBES (200 /health requests)
"""
import http.client
import json
import os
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


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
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

        stop = time.monotonic() + seconds
        codes = {}
        lock = threading.Lock()

        def client(i):
            n = 0
            while time.monotonic() < stop:
                n += 1
                _, _, data = request(port, "POST", "/api/v1/auth/login",
                                     {"account": "flood-%d-%d" % (i, n), "password": "wrong-password"})
                code = json.loads(data)["code"]
                with lock:
                    codes[code] = codes.get(code, 0) + 1

        threads = [threading.Thread(target=client, args=(i,)) for i in range(flood)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        busy = health_latencies(port)
        for t in threads:
            t.join()

        def p(xs, q):
            return sorted(xs)[int(q * (len(xs) - 1))] * 1000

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
    finally:
        srv.cleanup()


if __name__ == "__main__":
    main()
