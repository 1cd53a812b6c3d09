"""The HTTP transport under hostile input, over raw sockets against the real server: slow
bodies, bodies nobody asked for, huge header fields, framing that cannot be read safely,
thousands of idle connections and long request texts in the log. After every case the
server must still answer /health quickly, stay small and keep no temporary file."""
import os
import resource
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import Server, built_with_address_sanitizer, kernel_tcp_bytes

HEALTH = b'{"service":"tamrel","status":"ok","version":"v0.0.14"}'
NO_TOKEN = '{"code":11003,"data":{},"message":"未登录"}'.encode()
GIB = 1 << 30
# What the server may hold beyond its memory right after its start (a build with sanitizers
# starts with several hundred MB of its own).
RSS_GROWTH_LIMIT_KB = 300 * 1024


def parse(raw):
    """(status, headers, body) of the first reply in `raw`; status 0 when none came."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return 0, {}, b""
    lines = raw[:end].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    return status, headers, raw[end + 4:end + 4 + n]


class Raw:
    """One client connection that writes exactly what it is given."""

    def __init__(self, port, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.closed = False

    def send(self, data):
        try:
            self.s.sendall(data)
            return True
        except OSError:
            return False

    def read_reply(self, timeout=10):
        """Reads until one whole reply is in; returns (status, headers, body)."""
        self.s.settimeout(timeout)
        deadline = time.time() + timeout
        while time.time() < deadline:
            st, h, body = parse(self.buf)
            if st and len(body) >= int(h.get("content-length", "0")):
                return st, h, body
            if not self._fill():
                break
        return parse(self.buf)

    def closes_within(self, seconds):
        """True when the server closes (or resets) the connection within `seconds`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.s.settimeout(max(0.01, deadline - time.time()))
            try:
                if not self._fill():
                    return True
            except socket.timeout:
                pass
        return False

    def _fill(self):
        try:
            chunk = self.s.recv(65536)
        except socket.timeout:
            raise
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def close(self):
        self.s.close()


def request(method, path, headers="", body=b""):
    return ("%s %s HTTP/1.1\r\nHost: t\r\n%s\r\n" % (method, path, headers)).encode() + body


class Transport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tamrel-tmp-")
        cls.srv = Server(env={"TMPDIR": cls.tmp}).start()
        cls.pid = cls.srv.proc.pid
        cls.idle_kb = cls.rss_kb()

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def raw(self, timeout=10):
        return Raw(self.srv.port, timeout)

    # ---- what must hold after every case

    def assertHealthAnswers(self, case=None):
        """/health answers, three times over: judged by its answer, not by its time (a raw
        connection gives up after 10 s)."""
        for _ in range(3):
            c = self.raw()
            c.send(request("GET", "/health"))
            st, _, body = c.read_reply()
            c.close()
            self.assertEqual((st, body), (200, HEALTH), case)

    @classmethod
    def rss_kb(cls):
        """The server's resident memory and the kernel's TCP memory (its sockets' buffers;
        the machine's, so other sockets count too), in KiB."""
        with open("/proc/%d/status" % cls.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) + kernel_tcp_bytes() // 1024
        return 0

    def assertMemoryBounded(self, case=None):
        self.assertLess(self.rss_kb() - self.idle_kb, RSS_GROWTH_LIMIT_KB, case)

    def temp_files(self):
        left = [os.path.join(self.tmp, n) for n in os.listdir(self.tmp)]
        fd_dir = "/proc/%d/fd" % self.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith(self.tmp):
                left.append(target)
        return left

    def assertServerHealthy(self, case):
        self.assertHealthAnswers(case)
        self.assertMemoryBounded(case)
        deadline = time.time() + 3  # a closing connection may still hold its body for a moment
        while self.temp_files() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.temp_files(), [], case)

    # ---- the cases

    def test_slow_bodies_are_cut_off_and_health_keeps_answering(self):
        # The log-in route reads at most 64 KiB, so its whole body must be in within
        # 10 s + 2 s; a body that stops coming is cut after 10 s without progress.
        cases = [
            ("one byte every 5 s", 5.0, 10.5, 14.5),
            ("silent after the header", None, 9.5, 12.5),
        ]
        results = {}

        def run(name, every):
            c = self.raw(timeout=30)
            t0 = time.time()
            c.send(request("POST", "/api/v1/auth/login",
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n"))
            closed = False
            while not closed and time.time() - t0 < 20:
                if every is not None:
                    c.send(b" ")
                closed = c.closes_within(every or 20)
            results[name] = (closed, time.time() - t0, c.buf)
            c.close()

        threads = [threading.Thread(target=run, args=(n, e)) for n, e, _, _ in cases]
        for t in threads:
            t.start()
        time.sleep(1)
        # While they hang on, others are served at once.
        while any(t.is_alive() for t in threads):
            self.assertHealthAnswers()
            time.sleep(0.5)
        for name, _, lo, hi in cases:
            closed, took, got = results[name]
            self.assertTrue(closed, name)
            self.assertGreater(took, lo, name)
            self.assertLess(took, hi, name)
            self.assertEqual(got, b"", name)  # cut off, nothing run
        self.assertServerHealthy("slow bodies")

    def test_bodies_nobody_asked_for_are_not_read(self):
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b"z" * (1 << 20))
        cases = [
            # (name, request head, body bytes to push after it, status, body)
            ("GET /health declaring 2 GiB", request("GET", "/health", "Content-Length: %d\r\n" % (2 * GIB)),
             64 << 20, 200, HEALTH),
            ("GET /health with an endless chunked body",
             request("GET", "/health", "Transfer-Encoding: chunked\r\n"), 64 << 20, 200, HEALTH),
            ("gated GET without a token declaring 1 GiB",
             request("GET", "/api/v1/code-rules", "Content-Length: %d\r\n" % GIB), 64 << 20, 401, NO_TOKEN),
            ("gated upload without a token declaring 1 GiB",
             request("POST", "/api/v1/upload", "Content-Type: multipart/form-data; boundary=b\r\n"
                     "Content-Length: %d\r\n" % GIB), 64 << 20, 401, NO_TOKEN),
            ("gated upload without a token, chunked",
             request("POST", "/api/v1/upload", "Content-Type: multipart/form-data; boundary=b\r\n"
                     "Transfer-Encoding: chunked\r\n"), 64 << 20, 401, NO_TOKEN),
        ]
        for name, head, push, status, body in cases:
            with self.subTest(name):
                c = self.raw()
                t0 = time.time()
                c.send(head)
                stop = threading.Event()

                def pusher():
                    sent = 0
                    data = chunk if b"chunked" in head else b"z" * (1 << 20)
                    while sent < push and not stop.is_set():
                        if not c.send(data):
                            return
                        sent += len(data)

                t = threading.Thread(target=pusher)
                t.start()
                st, h, got = c.read_reply()
                took = time.time() - t0
                stop.set()
                self.assertEqual((st, got), (status, body))
                self.assertEqual(h.get("connection"), "close")
                self.assertLess(took, 2)
                self.assertTrue(c.closes_within(5))
                t.join()
                c.close()
                self.assertServerHealthy(name)
        # A small body on a route that reads none is taken and the connection stays.
        c = self.raw()
        c.send(request("GET", "/health", "Content-Length: 5\r\n", b"hello"))
        self.assertEqual(c.read_reply()[:1], (200,))
        c.send(request("GET", "/health"))
        self.assertEqual(c.read_reply()[2], HEALTH)
        c.close()

    def test_unreadable_framing_is_refused_and_closed(self):
        smuggled = request("GET", "/api/v1/smuggled")
        big = "v" * (64 * 1024)
        login = "/api/v1/auth/login"
        cases = [
            ("64 KiB field value", request("GET", "/health", "X-Big: %s\r\n" % big), 431),
            ("64 KiB field name", request("GET", "/health", "%s: x\r\n" % big), 431),
            ("Transfer-Encoding xchunked", request("POST", login, "Transfer-Encoding: xchunked\r\n"), 501),
            ("Transfer-Encoding identity", request("POST", login, "Transfer-Encoding: identity\r\n"), 501),
            ("Transfer-Encoding chunked, gzip", request("POST", login, "Transfer-Encoding: chunked, gzip\r\n"), 400),
            ("chunk size not hexadecimal",
             request("POST", login, "Transfer-Encoding: chunked\r\n", b"zz\r\n{}\r\n0\r\n\r\n"), 400),
            ("chunk size overflowing 64 bits",
             request("POST", login, "Transfer-Encoding: chunked\r\n", b"10000000000000000\r\n{}\r\n0\r\n\r\n"), 400),
            ("chunk data without its CRLF",
             request("POST", login, "Transfer-Encoding: chunked\r\n", b"2\r\n{}XX0\r\n\r\n"), 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                c = self.raw()
                c.send(data + smuggled)
                st, h, _ = c.read_reply()
                self.assertEqual(st, status)
                self.assertEqual(h.get("connection"), "close")
                self.assertTrue(c.closes_within(5))
                # Exactly one reply: the smuggled request never ran.
                self.assertEqual(c.buf.count(b"HTTP/1.1 "), 1)
                c.close()
        self.assertServerHealthy("framing")
        # What the smuggled request would have logged never appears.
        time.sleep(0.2)
        self.assertFalse([e for e in self.srv.logs() if e.get("path") == "/api/v1/smuggled"])

    def test_ten_thousand_idle_connections_then_a_fresh_request(self):
        rss_before = self.rss_kb()
        idle = []
        try:
            for i in range(10000):
                s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
                idle.append(s)
                if i % 10 == 0:
                    # some as idle keep-alive connections after a request
                    s.sendall(request("GET", "/health"))
            for i in range(0, 10000, 10):
                s = idle[i]
                got = b""
                while b"\r\n\r\n" not in got or not got.endswith(b"}"):
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, i)
                    got += chunk
            self.assertHealthAnswers()
            self.assertMemoryBounded()
            # the keep-alive ones are still served on their own connections
            idle[10].sendall(request("GET", "/health"))
            self.assertIn(HEALTH, idle[10].recv(4096))
        finally:
            for s in idle:
                s.close()
        self.assertServerHealthy("idle connections")
        if built_with_address_sanitizer():
            return
        # What the connections took is given back once they close.
        deadline = time.time() + 5
        while self.rss_kb() > rss_before + 40 * 1024 and time.time() < deadline:
            time.sleep(0.1)
        self.assertLess(self.rss_kb(), rss_before + 40 * 1024)

    def test_long_request_texts_are_cut_in_the_log(self):
        path = "/api/v1/" + "p" * 1000000
        agent = "a" * 40000
        for _ in range(3):
            c = self.raw()
            c.send(request("GET", path, "User-Agent: %s\r\n" % agent))
            # A target this long is refused, and still logged (cut).
            self.assertEqual(c.read_reply()[0], 414)
            c.close()
        deadline = time.time() + 5
        entries = []
        while len(entries) < 3 and time.time() < deadline:
            entries = [e for e in self.srv.logs() if e.get("path", "").startswith("/api/v1/ppp")]
            time.sleep(0.05)
        self.assertEqual(len(entries), 3)
        for e in entries:
            self.assertEqual(e["path"], path[:2048] + "...[cut, %d bytes]" % len(path))
            self.assertEqual(e["user_agent"], agent[:2048] + "...[cut, 40000 bytes]")
        longest = max(len(l) for l in self.srv.lines if "/api/v1/ppp" in l)
        self.assertLess(longest, 6000)
        self.assertServerHealthy("long texts")


def descriptor_limit(n):
    """For Server(preexec=...): the child's soft and hard descriptor limits become `n`."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


class ConnectionCap(unittest.TestCase):
    def test_more_slow_clients_than_descriptors_leave_health_and_login_answering(self):
        srv = Server(preexec=descriptor_limit(800)).start()  # as on a small host
        try:
            slow = []
            for i in range(1500):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                if i % 2:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n")  # a header that never ends
                else:
                    s.sendall(request("POST", "/api/v1/auth/login", "Content-Length: 1000\r\n"))
                slow.append(s)
            for path, method, body, status in (("/health", "GET", b"", 200),
                                               ("/api/v1/auth/login", "POST", b"{}", 400)):
                c = Raw(srv.port)
                c.send(request(method, path, "Content-Length: %d\r\n" % len(body), body))
                st, _, _ = c.read_reply()
                c.close()
                self.assertEqual(st, status, path)
            for s in slow:
                s.close()
            self.assertFalse([l for l in srv.stderr if "accept failed" in l])
        finally:
            srv.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
