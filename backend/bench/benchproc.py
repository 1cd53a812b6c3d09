"""What the benches read about the processes they measure: sizes from /proc and one
tool command run to its end with its peak memory sampled; and the scale data, sign-ins
and slow readers of the server benches."""
import json
import os
import socket
import subprocess
import threading
import time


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
