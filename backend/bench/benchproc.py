"""What the benches read about the processes they measure: sizes from /proc and one
tool command run to its end with its peak memory sampled; and the scale data, sign-ins,
slow readers, raw requests, probes and samplers of the server benches."""
import json
import math
import os
import resource
import selectors
import socket
import sqlite3
import subprocess
import threading
import time
import uuid


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM, ...) in KiB; 0 when the process
    no longer shows it, as a zombie does."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class RssPeak:
    """Samples the VmRSS of a process every 10 ms from start to stop(), which returns the
    highest value seen in bytes."""

    def __init__(self, pid):
        self.pid, self.peak, self.stopped = pid, 0, False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stopped:
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS") * 1024)
            time.sleep(0.01)

    def stop(self):
        self.stopped = True
        self.t.join()
        return self.peak


def machine():
    return "nproc %d, load average %s" % (os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()))


def run_sampled(cmd, cwd, env=None):
    """Runs cmd to its end with its output thrown away, sampling VmHWM every 20 ms.
    Returns (exit code, stderr as text, seconds, rusage, peak RSS in MiB)."""
    e = dict(os.environ, TAMREL_NO_LAUNCHER="1")
    # A mark inherited from a delegating parent would change which program file answers.
    e.pop("TAMREL_DELEGATED", None)
    e.update(env or {})
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0]

    def sample():
        while p.poll() is None:
            try:
                peak[0] = max(peak[0], status_kib(p.pid, "VmHWM"))
            except OSError:
                return
            time.sleep(0.02)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    t.join()
    p.stderr.close()
    return p.returncode, err.decode(errors="replace"), seconds, usage, peak[0] / 1024


def make_scale_data(scaledata, work, password, reduced=False):
    """Fills WORK with the scale data set (the reduced one when asked); its summary."""
    args = [scaledata, "--workdir", work, "--password", password] + (["--reduced"] if reduced else [])
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()
    return json.loads(out.strip().splitlines()[-1])


def login_headers(srv, account, password, org):
    """The request headers of ACCOUNT signed in on the harness server SRV, working in ORG."""
    st, _, body = srv.request("POST", "/api/v1/auth/login", {"account": account, "password": password})
    assert st == 200, body
    return {"Authorization": "Bearer " + json.loads(body)["data"]["token"], "X-Org-ID": str(org)}


class SlowSockets:
    """One socket per header set, each asking for PATH and taking at most TAKE bytes a
    second, with a receive buffer of RCVBUF bytes; a socket whose connection ends
    connects again (counted in `reconnects`). `statuses` counts the status lines read,
    one per connection."""

    def __init__(self, port, path, header_sets, take, rcvbuf):
        self.port, self.take, self.rcvbuf = port, take, rcvbuf
        self.reqs = [("GET %s HTTP/1.1\r\nHost: t\r\n%s\r\n" % (
            path, "".join("%s: %s\r\n" % kv for kv in h.items()))).encode() for h in header_sets]
        self.socks = [self.connect(r) for r in self.reqs]
        self.heads = [b""] * len(self.socks)
        self.statuses = {}
        self.reconnects = 0
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def connect(self, req):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.connect(("127.0.0.1", self.port))
        s.sendall(req)
        s.setblocking(False)
        return s

    def run(self):
        while not self.stopped.wait(1):
            for i, s in enumerate(self.socks):
                try:
                    got = s.recv(self.take)
                    if got:
                        self.saw(i, got)
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
                self.reconnects += 1
                self.heads[i] = b""
                self.socks[i] = self.connect(self.reqs[i])

    def saw(self, i, got):
        head = self.heads[i]
        if len(head) < 12:
            head += got[:12 - len(head)]
            self.heads[i] = head
            if len(head) == 12:
                st = head[9:12].decode(errors="replace")
                self.statuses[st] = self.statuses.get(st, 0) + 1

    def stop(self):
        self.stopped.set()
        self.t.join()
        for s in self.socks:
            s.close()


# What the load benches share: sampling the server and the machine, raw requests, and the
# accounts and attackers they set on the server.

def cpu_seconds(pid):
    """The user and system CPU time the process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tcp_mem_pages():
    """The pages the kernel holds for TCP sockets, all of the machine's ("TCP: ... mem N"
    of /proc/net/sockstat)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                w = line.split()
                return int(w[w.index("mem") + 1])
    return 0


def server_sockets(port):
    """What ss tells of the TCP sockets on local PORT: (bytes in the send queues of the
    established ones, the memory the kernel has charged to all of them — received, queued
    to send and held in advance, ss's skmem r + w + f — in bytes, the number established,
    the number in CLOSE-WAIT)."""
    out = subprocess.run(["ss", "-Htnm", "( sport = :%d )" % port], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode()
    queued = charged = established = close_wait = 0
    for line in out.splitlines():
        w = line.split()
        if not w:
            continue
        if w[0].startswith("skmem:("):
            mem = {}
            for item in w[0][len("skmem:("):].rstrip(")").split(","):
                k = item.rstrip("0123456789")
                mem[k] = int(item[len(k):] or 0)
            charged += mem.get("r", 0) + mem.get("w", 0) + mem.get("f", 0)
        elif w[0] == "ESTAB" and len(w) > 2:
            established += 1
            queued += int(w[2])
        elif w[0] == "CLOSE-WAIT":
            close_wait += 1
    return queued, charged, established, close_wait


def raise_fd_limit(want):
    """Raises this process's descriptor limit (and so its children's) towards WANT, up to
    the hard limit; the soft limit it has then."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        soft = want if hard == resource.RLIM_INFINITY else min(hard, want)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


def multipart(data, name="import.xlsx", ctype="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"):
    """The body and content type of a form with the one file field "file"."""
    boundary = uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: %s\r\n\r\n" % (boundary, name, ctype)).encode() + data
            + ("\r\n--%s--\r\n" % boundary).encode())
    return body, "multipart/form-data; boundary=" + boundary


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def pct(xs, q):
    """The nearest-rank percentile q (0-100) of xs."""
    xs = sorted(xs)
    return xs[max(0, math.ceil(q / 100 * len(xs)) - 1)] if xs else float("nan")


def request_bytes(path, headers, close=False):
    return ("GET %s HTTP/1.1\r\nHost: t\r\n%s%s\r\n" % (
        path, "Connection: close\r\n" if close else "",
        "".join("%s: %s\r\n" % kv for kv in headers.items()))).encode()


def timed_get(port, path, headers, timeout=60):
    """(status, ms, body bytes) of one request on its own connection; status 0 when it
    found no answer within timeout (or could not connect)."""
    t0 = time.monotonic()
    s = None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(request_bytes(path, headers, close=True))
        data = bytearray()
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except OSError:
        return 0, (time.monotonic() - t0) * 1000, 0
    finally:
        if s is not None:
            s.close()
    try:
        status = int(data[9:12])
    except ValueError:
        status = 0
    return status, (time.monotonic() - t0) * 1000, len(data)


def add_accounts(db_path, count):
    """Copies scale01 as scale21..scaleCOUNT: the same password, organisation, role and
    project grants."""
    con = sqlite3.connect(db_path)
    try:
        cur = con.cursor()
        cols = [r[1] for r in cur.execute("PRAGMA table_info(users)")]
        row = dict(zip(cols, cur.execute("SELECT * FROM users WHERE account = 'scale01'").fetchone()))
        src = row["id"]
        prefix = row["code"].rsplit("-", 1)[0]
        links = {}
        for table in ("organization_users", "user_roles", "user_project_permissions"):
            tcols = [r[1] for r in cur.execute("PRAGMA table_info(%s)" % table) if r[1] != "id"]
            links[table] = (tcols, cur.execute("SELECT %s FROM %s WHERE user_id = ?" % (
                ",".join(tcols), table), (src,)).fetchall())
        for k in range(21, count + 1):
            u = dict(row, code="%s-%02d" % (prefix, k), account="scale%02d" % k)
            del u["id"]
            cur.execute("INSERT INTO users (%s) VALUES (%s)" % (",".join(u), ",".join("?" * len(u))),
                        list(u.values()))
            uid = cur.lastrowid
            for table, (tcols, rows) in links.items():
                for r in rows:
                    vals = [uid if c == "user_id" else v for c, v in zip(tcols, r)]
                    cur.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ",".join(tcols), ",".join("?" * len(tcols))),
                                vals)
        con.commit()
    finally:
        con.close()


class Sampler:
    """The server's thread count, RSS, CPU time and the kernel's TCP memory (/proc/net/
    sockstat, the whole machine's), sampled every 50 ms until stop(); `samples` keeps
    (monotonic time, CPU seconds, RSS bytes, TCP pages) of each. With PORT, also the
    server's connections there (server_sockets) once a second: `sockets` keeps (monotonic
    time, bytes queued to send, kernel memory charged, established, CLOSE-WAIT)."""

    def __init__(self, pid, port=None):
        self.pid, self.stopped = pid, threading.Event()
        self.threads_max, self.rss_max, self.threads_last = 0, 0, 0
        self.tcp_max, self.samples, self.sockets = 0, [], []
        self.ts = [threading.Thread(target=self.run)]
        if port:
            self.ts.append(threading.Thread(target=self.run_sockets, args=(port,)))
        for t in self.ts:
            t.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.threads_last = len(os.listdir("/proc/%d/task" % self.pid))
                self.threads_max = max(self.threads_max, self.threads_last)
                rss = status_kib(self.pid, "VmRSS") * 1024
                self.rss_max = max(self.rss_max, rss)
                tcp = tcp_mem_pages()
                self.tcp_max = max(self.tcp_max, tcp)
                self.samples.append((time.monotonic(), cpu_seconds(self.pid), rss, tcp))
            except OSError:
                return
            self.stopped.wait(0.05)

    def run_sockets(self, port):
        while not self.stopped.is_set():
            self.sockets.append((time.monotonic(),) + server_sockets(port))
            self.stopped.wait(1)

    def busy_end(self, since, window=0.5, share=0.1):
        """When the server's work after SINCE ended: the last advance of its CPU time within
        the last WINDOW seconds in which it used more than SHARE of a core; SINCE when it
        used no more than that after SINCE."""
        s = [x for x in self.samples if x[0] >= since - window]
        end, j = since, 0
        for i in range(len(s)):
            while s[i][0] - s[j][0] > window:
                j += 1
            dt = s[i][0] - s[j][0]
            if s[i][0] > since and dt >= window / 2 and (s[i][1] - s[j][1]) / dt > share:
                last = max(k for k in range(j + 1, i + 1) if s[k][1] > s[k - 1][1])
                end = max(end, s[last][0])
        return end

    def wait_quiet(self, since, quiet=3.0, cap=60.0):
        """Waits until the server has used at most a tenth of a core for QUIET seconds after
        SINCE; the seconds from SINCE to the end of its work, or None when it still worked
        CAP seconds after SINCE."""
        while True:
            time.sleep(0.25)
            now = time.monotonic()
            end = self.busy_end(since)
            if now - end >= quiet:
                return end - since
            if now - since >= cap:
                return None

    def stop(self):
        self.stopped.set()
        for t in self.ts:
            t.join()
        return self


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss(pid):
    """The resident size of PID in bytes."""
    return status_kib(pid, "VmRSS") * 1024


class LongTimes:
    """Each long request's wait from its arrival to its status line, by status."""

    def __init__(self, stream_wait=10.0):
        self.stream_wait = stream_wait  # the server's wait for a place
        self.lock = threading.Lock()
        self.done = []  # (status text, seconds)

    def add(self, status, secs):
        with self.lock:
            self.done.append((status, secs))

    def summary(self):
        if not self.done:
            return ""
        by = {}
        for st, s in self.done:
            by.setdefault(st, []).append(s)
        groups = ["%s ×%d (max %.1f s)" % (st, len(v), max(v)) for st, v in sorted(by.items())]
        late = sum(1 for _, s in self.done if s > self.stream_wait + 1)
        return "%s; past %.0f s: %d" % (", ".join(groups), self.stream_wait + 1, late)

    def late(self):
        return sum(1 for _, s in self.done if s > self.stream_wait + 1)


class Unread:
    """One raw socket per header set asking for PATH with a small receive buffer; each
    reads its status line (when it comes) and nothing more. `times` gets every socket's
    wait for its status line ("none" with the wait so far for those still without one
    at stop())."""

    def __init__(self, port, path, header_sets, times, rcvbuf=4096):
        self.times, self.sel = times, selectors.DefaultSelector()
        self.socks, self.stopped = [], threading.Event()
        self.failed = 0
        for h in header_sets:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(request_bytes(path, h))
            except OSError:
                self.failed += 1
                s.close()
                continue
            s.setblocking(False)
            self.socks.append(s)
            self.sel.register(s, selectors.EVENT_READ, time.monotonic())
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stopped.is_set():
            for key, _ in self.sel.select(0.2):
                try:
                    first = key.fileobj.recv(12)
                except OSError:
                    first = b""
                self.times.add(first[9:12].decode(errors="replace") or "closed", time.monotonic() - key.data)
                self.sel.unregister(key.fileobj)

    def stop(self):
        self.stopped.set()
        self.t.join()
        now = time.monotonic()
        for key in list(self.sel.get_map().values()):
            self.times.add("none", now - key.data)
        self.sel.close()
        for s in self.socks:
            s.close()


class Probe:
    """GET PATH (with HEADERS) every PERIOD seconds until stop(): the times of those
    answered 200 (`ms`), the number not so answered within TIMEOUT seconds (`misses`) and
    the statuses of those (`statuses`, 0 for no answer); `all` has every one's status and
    time."""

    def __init__(self, port, path, period=0.2, headers=None, timeout=10):
        self.port, self.path, self.period = port, path, period
        self.headers, self.timeout = headers or {}, timeout
        self.ms, self.misses, self.statuses, self.stopped = [], 0, {}, threading.Event()
        self.all = []  # (status, ms) of every request, answered or not
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stopped.is_set():
            st, ms, _ = timed_get(self.port, self.path, self.headers, timeout=self.timeout)
            self.all.append((st, ms))
            if st == 200:
                self.ms.append(ms)
            else:
                self.misses += 1
                self.statuses[st] = self.statuses.get(st, 0) + 1
            self.stopped.wait(self.period)

    def stop(self):
        self.stopped.set()
        self.t.join()
        return self


def print_run(started, load_start, builds, cpus, where, rows, key, report, json_path, extra=None, tail=""):
    """Prints a bench run's head (when, the machine's cores and load, the programs), its
    table (`report(rows)`) and one line "JSON: ..." with every figure under `key`, and
    writes that JSON to `json_path` as well when given. `where`: how the server was placed
    (", the server on cores 0-1"); `tail`: more of the first line."""
    head = {"started": started, "ended": time.strftime("%H:%M"), "nproc": os.cpu_count(),
            "load_start": load_start, "load_end": load(), "uptime": subprocess.run(
                ["uptime"], stdout=subprocess.PIPE).stdout.decode().strip(),
            "builds": dict(builds), "server_cpus": sorted(cpus) if cpus else None}
    head.update(extra or {})
    print("%s-%s; nproc %d%s; load average %s at the start, %s at the end%s" % (
        started, head["ended"], os.cpu_count(), where, load_start, head["load_end"], tail))
    print("uptime at the end: " + head["uptime"])
    for label, binary in builds:
        print("%s: %s" % (label, binary))
    print()
    report(rows)
    out = json.dumps({"run": head, key: rows}, ensure_ascii=False)
    print("JSON: " + out)
    if json_path:
        with open(json_path, "w") as f:
            f.write(out + "\n")
