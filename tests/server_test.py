"""The running server's frame: health, unknown routes, the client's pages, stored files,
headers, CORS, client addresses, the access log and the process's start and stop."""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import bcrypt

from auth_test import Client, admin_token
from harness import BIN, Server

TRACE = re.compile(r"^[0-9a-f]{32}$")
NOPE = ('{"code":10004,"data":{},"message":"接口不存在或后端版本过旧，请重启后端"}').encode()
SECURITY = {
    "x-content-type-options": "nosniff",
    "x-frame-options": "SAMEORIGIN",
    "referrer-policy": "strict-origin-when-cross-origin",
}


class Frame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(config='server:\n  port: "{port}"\n  cors_allowed_origins: ["https://app.example.com/", " http://b.example "]\n').start()
        uploads = os.path.join(cls.srv.dir, "data", "uploads")
        with open(os.path.join(uploads, "pic.PNG"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"0123456789")
        with open(os.path.join(uploads, "doc.docx"), "wb") as f:
            f.write(b"PK\x03\x04docx")
        for name in ("note.txt", "page.html"):
            with open(os.path.join(uploads, name), "wb") as f:
                f.write(b"<html><script>alert(1)</script></html>")
        os.mkdir(os.path.join(uploads, "sub"))
        with open(os.path.join(cls.srv.dir, "data", "secret.txt"), "w") as f:
            f.write("outside")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def get(self, path, **kw):
        return self.srv.request(kw.pop("method", "GET"), path, **kw)

    def test_health(self):
        st, h, body = self.get("/health")
        self.assertEqual(st, 200)
        self.assertEqual(body, b'{"service":"tamrel","status":"ok","version":"v0.0.14"}')
        self.assertEqual(h["content-type"], "application/json; charset=utf-8")

    def test_unknown_api_routes_answer_the_fixed_envelope(self):
        for method in ("GET", "POST", "DELETE", "PUT", "PATCH"):
            st, h, body = self.get("/api/v1/nope", method=method)
            self.assertEqual((st, body), (404, NOPE), method)
            self.assertEqual(len(body), 91)
            self.assertEqual(h["content-type"], "application/json; charset=utf-8")

    def test_client_pages_get_the_index(self):
        for path in ("/", "/login", "/projects/7/worklogs", "/h5/sign?token=abc", "/api", "/assets/missing.js",
                     "/logo.svg%00.html"):
            st, h, body = self.get(path)
            self.assertEqual(st, 200, path)
            self.assertIn("<title>衡川数台</title>", body.decode(), path)
            self.assertTrue(h["content-type"].startswith("text/html"), path)
        st, h, _ = self.get("/index.html")
        self.assertEqual((st, h.get("location")), (301, "/"))

    def test_head_answers_as_get_without_the_body(self):
        # API routes, the health route, stored files, unknown API paths and client pages.
        for path in ("/health", "/api/v1/auth/me", "/api/v1/nope", "/uploads/pic.PNG", "/login", "/"):
            gst, gh, gbody = self.get(path)
            st, h, body = self.get(path, method="HEAD")
            self.assertEqual(body, b"", path)
            self.assertEqual(st, gst, path)
            for k in ("content-type", "content-length", "content-disposition", "location"):
                self.assertEqual(h.get(k), gh.get(k), (path, k))
            self.assertEqual(int(h["content-length"]), len(gbody), path)

    def test_trailing_slash_redirect_carries_no_frame_headers(self):
        st, h, _ = self.get("/health/")
        self.assertEqual(st, 301)
        self.assertEqual(h.get("location"), "/health")
        self.assertNotIn("x-trace-id", h)

    def test_every_reply_has_a_new_trace_id_and_the_security_headers(self):
        seen = set()
        for path in ("/health", "/api/v1/nope", "/", "/uploads/none.png"):
            _, h, _ = self.get(path, headers={"X-Trace-Id": "client-chosen"})
            self.assertRegex(h["x-trace-id"], TRACE)
            seen.add(h["x-trace-id"])
            for k, v in SECURITY.items():
                self.assertEqual(h[k], v, (path, k))
        self.assertEqual(len(seen), 4)

    def test_cors(self):
        st, h, body = self.get("/api/v1/anything", method="OPTIONS",
                               headers={"Origin": "https://app.example.com"})
        self.assertEqual((st, body), (204, b""))
        self.assertEqual(h["access-control-allow-origin"], "https://app.example.com")
        self.assertEqual(h["access-control-allow-methods"], "GET,POST,PUT,PATCH,DELETE,OPTIONS")
        self.assertEqual(h["access-control-allow-headers"], "Content-Type,Authorization,X-Org-ID")
        self.assertIn("Origin", h["vary"])
        self.assertRegex(h["x-trace-id"], TRACE)
        self.assertNotIn("access-control-allow-credentials", h)
        _, h, _ = self.get("/health", headers={"Origin": "http://b.example"})
        self.assertEqual(h["access-control-allow-origin"], "http://b.example")
        for origin in ("https://APP.example.com", "https://evil.example"):
            st, h, body = self.get("/api/v1/x", method="OPTIONS", headers={"Origin": origin})
            self.assertEqual((st, body), (404, NOPE), origin)
            self.assertNotIn("access-control-allow-origin", h)

    def test_stored_files(self):
        st, h, body = self.get("/uploads/pic.PNG")
        self.assertEqual((st, h["content-type"]), (200, "image/png"))
        self.assertNotIn("content-disposition", h)
        self.assertIn("last-modified", h)
        st, h, _ = self.get("/uploads/a/b/doc.docx")
        self.assertEqual((st, h["content-type"], h["content-disposition"]),
                         (200, "application/octet-stream", "attachment"))
        st, _, _ = self.get("/uploads/pic.PNG", headers={"If-Modified-Since": self.get("/uploads/pic.PNG")[1]["last-modified"]})
        self.assertEqual(st, 304)
        st, h, body = self.get("/uploads/pic.PNG", headers={"Range": "bytes=8-11"})
        self.assertEqual((st, body), (206, b"0123"))
        for path in ("/uploads/", "/uploads/..", "/uploads/x\\..", "/uploads/sub", "/uploads/none.png",
                     "/uploads/%2e%2e"):
            st, _, body = self.get(path)
            self.assertEqual((st, body), (404, b""), path)
        st, _, body = self.get("/uploads/../secret.txt")
        self.assertIn(st, (400, 404))
        self.assertNotIn(b"outside", body)

    def test_stored_file_names_with_control_bytes_name_no_file(self):
        # The type must be that of the file served: a NUL would open "page.html" as ".pdf".
        for path in ("/uploads/note.txt%00.pdf", "/uploads/page.html%00.pdf", "/uploads/page.html%00.png",
                     "/uploads/pic.PNG%00", "/uploads/page.html%00", "/uploads/x/page.html%00.pdf",
                     "/uploads/pic.PNG%0a", "/uploads/pic%0d.PNG", "/uploads/pic.PNG%7f", "/uploads/pic.PNG%09"):
            st, h, body = self.get(path)
            self.assertEqual((st, body), (404, b""), path)
            self.assertNotIn("content-disposition", h, path)
        # Only the name's own bytes count: odd bytes in a segment before it are dropped with it.
        st, h, _ = self.get("/uploads/a%00/pic.PNG")
        self.assertEqual((st, h["content-type"]), (200, "image/png"))
        st, h, _ = self.get("/uploads/page.html")
        self.assertEqual((st, h["content-type"], h["content-disposition"]),
                         (200, "application/octet-stream", "attachment"))

    def test_access_log(self):
        _, h, _ = self.get("/api/v1/log-probe", headers={"User-Agent": "probe/1"})
        tid = h["x-trace-id"]
        e = self.srv.wait_log(lambda e: e.get("traceId") == tid and e.get("msg") == "HTTP request")
        self.assertEqual(list(e.keys()),
                         ["level", "traceId", "method", "path", "status", "cost", "client_ip",
                          "user_agent", "time", "line", "msg"])
        self.assertEqual((e["level"], e["method"], e["path"], e["status"], e["client_ip"], e["user_agent"]),
                         ("warning", "GET", "/api/v1/log-probe", 404, "127.0.0.1", "probe/1"))
        self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00$")
        # A trusted proxy's forwarded address is the client's.
        _, h, _ = self.get("/health", headers={"X-Forwarded-For": "203.0.113.9, 127.0.0.1"})
        tid = h["x-trace-id"]
        e = self.srv.wait_log(lambda e: e.get("traceId") == tid)
        self.assertEqual((e["level"], e["client_ip"]), ("info", "203.0.113.9"))
        # Client files under /assets/ write no entry.
        _, h, _ = self.get("/assets/app.js")
        time.sleep(0.3)
        self.assertFalse([e for e in self.srv.logs() if e.get("traceId") == h["x-trace-id"]])


class Process(unittest.TestCase):
    def test_start_entry_and_clean_stop(self):
        srv = Server(env={"TZ": "America/New_York"})
        self.addCleanup(srv.cleanup)
        srv.start()
        e = srv.wait_log(lambda e: e.get("msg") == "tamrel starting")
        self.assertEqual((e["port"], e["version"], e["managed"]), (str(srv.port), "v0.0.14", False))
        self.assertTrue(e["time"].endswith("+08:00"))
        self.assertTrue(os.path.isdir(os.path.join(srv.dir, "data", "uploads")))
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(), 0)
        srv.wait_log(lambda e: e.get("msg") == "shutting down")

    def test_clean_stop_leaves_the_sqlite_file_whole(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        token = admin_token(Client(srv), srv, "Admin-pass-wal-1")  # a write: the password change
        self.assertTrue(token)
        path = os.path.join(srv.dir, "data", "tamrel.db")
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(), 0)
        wal = path + "-wal"
        self.assertEqual(os.path.getsize(wal) if os.path.exists(wal) else 0, 0, wal)
        # The database file alone, copied where no companion is, holds the write.
        d = tempfile.mkdtemp(prefix="tamrel-wal-")
        self.addCleanup(shutil.rmtree, d, True)
        shutil.copy(path, os.path.join(d, "alone.db"))
        conn = sqlite3.connect(os.path.join(d, "alone.db"))
        try:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            h, must = conn.execute(
                "SELECT password_hash, must_change_password FROM users WHERE account = 'admin'").fetchone()
        finally:
            conn.close()
        self.assertTrue(bcrypt.checkpw(b"Admin-pass-wal-1", h.encode()))
        self.assertFalse(must)

    def test_signing_secret_is_kept_in_the_key_file(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        srv.wait_log(lambda e: e.get("msg", "").startswith("jwt.secret 未配置或为默认/弱密钥") and e["level"] == "warning")
        key = os.path.join(srv.dir, "data", "jwt.key")
        with open(key) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}\n$")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        srv.stop()
        again = Server(workdir=srv.dir)
        again.start()
        again.wait_log(lambda e: e.get("msg") == "using jwt secret from data/jwt.key")
        again.stop()
        # A configured secret of at least 16 bytes is used as it is; nothing is logged.
        third = Server(workdir=srv.dir, env={"TAMREL_JWT_SECRET": "0123456789abcdef"})
        third.start()
        third.wait_log(lambda e: e.get("msg") == "tamrel starting")
        self.assertFalse([e for e in third.logs() if "jwt" in e.get("msg", "")])
        third.stop()

    def test_bad_trusted_proxy_entry_trusts_none(self):
        srv = Server(config='server:\n  port: "{port}"\n  trusted_proxies: ["127.0.0.0/8", "not-an-ip"]\n')
        self.addCleanup(srv.cleanup)
        srv.start()
        w = srv.wait_log(lambda e: e.get("msg") == "server.trusted_proxies 配置无效,不信任任何转发头")
        self.assertEqual(w["level"], "warning")
        _, h, _ = srv.request("GET", "/health", headers={"X-Forwarded-For": "203.0.113.9"})
        e = srv.wait_log(lambda e: e.get("traceId") == h["x-trace-id"])
        self.assertEqual(e["client_ip"], "127.0.0.1")

    def test_taken_port_ends_with_server_exited(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen()
            srv = Server(port=s.getsockname()[1])
            self.addCleanup(srv.cleanup)
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 1)
        fatal = [e for e in srv.logs() if e.get("level") == "fatal"]
        self.assertEqual([e["msg"] for e in fatal], ["server exited"])

    def slow_download(self, srv, read_for):
        """Starts a download of a large stored file and reads it over `read_for` seconds
        (None: never reads). Returns the socket and a thread that collects the bytes."""
        size = 16 << 20
        with open(os.path.join(srv.dir, "data", "uploads", "big.bin"), "wb") as f:
            f.truncate(size)
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET /uploads/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        got = []

        def read():
            if read_for is None:
                return
            deadline = time.time() + read_for
            n = 0
            try:
                while True:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    n += len(chunk)
                    if time.time() < deadline:
                        time.sleep(0.2)
            finally:
                got.append(n)

        t = threading.Thread(target=read, daemon=True)
        t.start()
        time.sleep(0.5)  # the reply is under way
        return s, t, got, size

    def test_interrupt_lets_a_running_request_finish(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        s, t, got, size = self.slow_download(srv, 3)
        start = time.time()
        srv.signal(signal.SIGINT)
        self.assertEqual(srv.wait_exit(), 0)
        t.join(10)
        s.close()
        self.assertEqual(len(got), 1, srv.lines)
        self.assertGreater(got[0], size)  # the whole body and its header arrived
        self.assertGreater(time.time() - start, 1.5)
        self.assertFalse([e for e in srv.logs() if e.get("msg") == "graceful shutdown incomplete"])

    def test_request_running_past_the_grace_is_cut_off(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        s, _, _, _ = self.slow_download(srv, None)
        self.addCleanup(s.close)
        start = time.time()
        srv.signal(signal.SIGINT)
        self.assertEqual(srv.wait_exit(), 0)
        self.assertGreater(time.time() - start, 7.5)
        e = srv.wait_log(lambda e: e.get("msg") == "graceful shutdown incomplete")
        self.assertEqual(e["level"], "warning")

    def test_server_ends_when_its_launcher_is_gone(self):
        # A stand-in launcher: a shell that starts the server and then disappears.
        srv = Server()
        self.addCleanup(srv.cleanup)
        pid_file = os.path.join(srv.dir, "server.pid")
        # It stays until the server has logged its start, however slow the machine is, so
        # that the watch, not a start cut short, is what ends the server.
        script = ('TAMREL_LAUNCHER_PID=$$ "$0" serve >server.log 2>&1 & echo $! >%s; '
                  'i=0; while [ $i -lt 300 ] && ! grep -q "tamrel starting" server.log; do '
                  'sleep 0.1; i=$((i+1)); done' % pid_file)
        subprocess.run(["sh", "-c", script, BIN], cwd=srv.dir, env=srv.env, timeout=20)
        with open(pid_file) as f:
            pid = int(f.read())
        deadline = time.time() + 8
        while time.time() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % pid), "server still running")
        with open(os.path.join(srv.dir, "server.log")) as f:
            logs = [json.loads(l) for l in f if l.startswith("{")]
        gone = [e for e in logs if e.get("msg") == "launcher is gone, exiting"]
        self.assertEqual(len(gone), 1, logs)
        self.assertEqual(gone[0]["level"], "warning")
        start = [e for e in logs if e.get("msg") == "tamrel starting"]
        self.assertTrue(start[0]["managed"])

    def test_log_level_from_environment(self):
        srv = Server(config='log:\n  level: error\n',
                     env={"TAMREL_LOG_LEVEL": "verbose"})
        self.addCleanup(srv.cleanup)
        srv.start()
        w = srv.wait_log(lambda e: e.get("msg") == "invalid log level, fell back to info")
        self.assertEqual(w["given"], "verbose")
        srv.wait_log(lambda e: e.get("msg") == "tamrel starting")  # info is on, not error


if __name__ == "__main__":
    unittest.main(verbosity=1)
