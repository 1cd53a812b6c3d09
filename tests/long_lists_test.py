"""Whole-list replies of a company-year of records: written chunked as they are read, the
same JSON as always, and a client that stops reading or goes away holds no worker and
no memory; crowds of slow readers are refused past their limit or dropped below the
minimum rate (its window shortened here) and logged as cut, and a list that fails
part-way is logged as the failure it is. The records are the scale data set (its reduced
form keeps the journal's 200,000 lines, the 75,000 attendance rows and P1's work logs)."""
import http.client
import io
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import openpyxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SCALEDATA = os.path.join(os.path.dirname(harness.BIN), "..", "..", "bench", "scaledata", "tamrel_scaledata")
PASSWORD = "long-lists-1"
MB = 1024 * 1024
# What the lists may hold beyond idle: AddressSanitizer's redzones and its quarantine of
# freed memory about double what a heap holds, so its build gets twice the bound.
HELD = (2 if harness.built_with_address_sanitizer() else 1) * 150 * MB
RATE_WINDOW_MS = 2000  # the server's: a streamed reply must move 64 KiB per window


def rss(pid):
    """What the server holds: its resident memory and the kernel's TCP memory (the socket
    buffers of the streams it sends; the machine's, so other sockets count too)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024 + harness.kernel_tcp_bytes()
    return 0


class LongListsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server(env={"TAMREL_STREAM_RATE_WINDOW_MS": str(RATE_WINDOW_MS)})
        out = subprocess.run([SCALEDATA, "--workdir", cls.srv.dir, "--reduced", "--password", PASSWORD], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
        summary = json.loads(out.decode().strip().splitlines()[-1])
        cls.org, cls.p1 = summary["org_id"], summary["p1_id"]
        db = sqlite3.connect(os.path.join(cls.srv.dir, "data", "tamrel.db"))
        cls.counts = {
            "journal": db.execute("SELECT COUNT(*) FROM journal_entries").fetchone()[0],
            "journal_dec": db.execute("SELECT COUNT(*) FROM journal_entries WHERE entry_date >= '2026-12-01'").fetchone()[0],
            "logs": db.execute("SELECT COUNT(*) FROM work_logs WHERE project_id = ?", (cls.p1,)).fetchone()[0],
            "attendance": db.execute("SELECT COUNT(*) FROM hr_monthly_records WHERE record_type = 'attendance'").fetchone()[0],
        }
        db.close()
        cls.srv.start()
        st, _, body = cls.srv.request("POST", "/api/v1/auth/login", {"account": "admin", "password": PASSWORD})
        assert st == 200, body
        cls.auth = {"Authorization": "Bearer " + json.loads(body)["data"]["token"], "X-Org-ID": str(cls.org)}
        st, _, body = cls.srv.request("POST", "/api/v1/auth/login", {"account": "scale01", "password": PASSWORD})
        assert st == 200, body
        cls.other = {"Authorization": "Bearer " + json.loads(body)["data"]["token"], "X-Org-ID": str(cls.org)}

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def get(self, path, auth=None):
        c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=120)
        c.request("GET", path, headers=auth or self.auth)
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, body

    def warm(self):
        """One list read whole, once its entry is in the log (a streamed reply's entry is
        written when the reply has ended on its connection)."""
        r, _ = self.get("/api/v1/journal-entries?start_date=2026-12-01")
        tid = r.getheader("X-Trace-Id")
        self.srv.wait_log(lambda e: e.get("traceId") == tid and e.get("msg") == "HTTP request")

    def cut_by_a_bad_line(self, path):
        """GETs `path` while the journal's last line holds a time that cannot be read: the
        reply begins (200) and is cut off without its last chunk. The request's log entry."""
        db = sqlite3.connect(os.path.join(self.srv.dir, "data", "tamrel.db"))
        last, created = db.execute("SELECT id, created_at FROM journal_entries ORDER BY entry_date DESC, id DESC LIMIT 1").fetchone()
        db.execute("UPDATE journal_entries SET created_at = 'not a time' WHERE id = ?", (last,))
        db.commit()
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=120)
            c.request("GET", path, headers=self.auth)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            tid = r.getheader("X-Trace-Id")
            with self.assertRaises(http.client.IncompleteRead):  # cut off: no last chunk
                r.read()
            c.close()
            return self.srv.wait_log(lambda e: e.get("traceId") == tid and e.get("msg") == "HTTP request")
        finally:
            db.execute("UPDATE journal_entries SET created_at = ? WHERE id = ?", (created, last))
            db.commit()
            db.close()

    def test_lists_go_out_chunked_as_the_same_json(self):
        cases = [
            ("/api/v1/journal-entries?start_date=2026-12-01", self.counts["journal_dec"] + 1),
            ("/api/v1/projects/%d/worklogs" % self.p1, self.counts["logs"]),
            ("/api/v1/hr-records?record_type=attendance", self.counts["attendance"]),
        ]
        for path, n in cases:
            with self.subTest(path=path):
                r, body = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
                self.assertIsNone(r.getheader("Content-Length"))
                self.assertEqual(r.getheader("Content-Type"), "application/json; charset=utf-8")
                self.assertEqual(len(r.getheader("X-Trace-Id")), 32)
                self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
                self.assertTrue(body.startswith(b'{"code":0,"data":[{"id":'), body[:80])
                self.assertTrue(body.endswith(b'}],"message":""}'), body[-80:])
                data = json.loads(body)["data"]
                self.assertEqual(len(data), n)
                if "journal" in path:
                    self.assertTrue(data[0]["is_opening"])
                    self.assertEqual(data[0]["summary"], "期初余额")
                    self.assertEqual([e["entry_date"] for e in data[1:]], sorted(e["entry_date"] for e in data[1:]))
                if "worklogs" in path:
                    self.assertTrue(all(len(l["tasks"]) == 2 and l["signer_total"] >= 1 for l in data), data[0])

    def test_the_journal_export_goes_out_chunked_as_the_list(self):
        """The workbook is written while the lines are read: chunked, with the lines the
        list gives; one whose lines fail part-way is cut off and logged as a failure."""
        q = "?start_date=2026-12-01"
        r, body = self.get("/api/v1/journal-entries/export" + q)
        self.assertEqual(r.status, 200, body[:200])
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.getheader("Content-Length"))
        self.assertEqual(r.getheader("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
        self.assertTrue(r.getheader("Content-Disposition").startswith("attachment; filename*=UTF-8''"))
        _, listed = self.get("/api/v1/journal-entries" + q)
        lines = json.loads(listed)["data"]
        self.assertEqual(len(lines), self.counts["journal_dec"] + 1)
        rows = list(openpyxl.load_workbook(io.BytesIO(body), read_only=True).active.iter_rows(values_only=True))
        self.assertEqual(rows[0], ("日期", "凭证号数", "摘要", "订单号", "成本要素名称", "项目名称", "借方", "贷方", "方向", "余额"))
        want = []
        for e in lines:
            if e.get("is_opening"):
                want.append((None, None, e["summary"], None, None, None, None, None, e["direction"], e["balance"]))
                continue
            want.append(tuple([e.get(k) or None for k in ("entry_date", "voucher_no", "summary", "order_number",
                                                       "cost_element_name", "project_name")]
                              + [e["debit"], e["credit"], e["direction"], e["balance"]]))
        self.assertEqual(len(rows) - 1, len(want))
        for i, (got, w) in enumerate(zip(rows[1:], want)):
            if got != w:
                self.fail("row %d: %r != %r" % (i + 2, got, w))

        e = self.cut_by_a_bad_line("/api/v1/journal-entries/export" + q)
        self.assertEqual((e["level"], e["status"]), ("error", 500))

    def test_a_reader_that_stalls_or_goes_away_holds_nothing(self):
        pid = self.srv.proc.pid
        self.warm()
        idle = rss(pid)
        before = len(self.journal_entries(200))
        readers = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", self.srv.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(("GET /api/v1/journal-entries HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\nX-Org-ID: %d\r\n\r\n"
                       % (self.auth["Authorization"], self.org)).encode())
            s.recv(256 * 1024)  # the reply has begun; then nothing more is read
            readers.append(s)
        peak = 0
        deadline = time.time() + 3
        while time.time() < deadline:
            peak = max(peak, rss(pid))
            st, _, _ = self.srv.request("GET", "/health", timeout=30)
            self.assertEqual(st, 200)
            time.sleep(0.1)
        # Four stalled 94 MB replies hold their page of rows and a few chunks each.
        self.assertLess(peak - idle, HELD, "idle %d MB, peak %d MB" % (idle // MB, peak // MB))
        for s in readers:
            s.close()
        # Those that went away on their own are ordinary entries, no cuts (a stalled one
        # may have been dropped before, having taken nothing in a window).
        deadline = time.time() + 10
        while time.time() < deadline and len(self.journal_entries(200)) - before < 4:
            time.sleep(0.1)
        ends = [(e["level"], e.get("cut")) for e in self.journal_entries(200)[before:]]
        self.assertEqual(len(ends), 4, ends)
        self.assertIn(("info", None), ends)
        self.assertLessEqual(set(ends), {("info", None), ("warning", "rate")})
        # What they held is given back (not judged of a build with AddressSanitizer, whose
        # allocator keeps freed memory aside).
        if not harness.built_with_address_sanitizer():
            deadline = time.time() + 10
            while time.time() < deadline and rss(pid) - idle > 50 * MB:
                time.sleep(0.1)
            self.assertLess(rss(pid) - idle, 50 * MB)
        r, body = self.get("/api/v1/journal-entries")
        self.assertTrue(body.endswith(b'}],"message":""}'))
        self.assertEqual(body.count(b'{"id":'), self.counts["journal"])

    def journal_entries(self, status):
        return [e for e in self.srv.logs()
                if e.get("path") == "/api/v1/journal-entries" and e.get("status") == status]

    def test_slow_readers_are_refused_past_their_limit_or_dropped(self):
        pid = self.srv.proc.pid
        self.warm()
        idle = rss(pid)
        before = len(self.journal_entries(200))
        refused_before = len(self.journal_entries(429))
        slow = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.srv.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(("GET /api/v1/journal-entries HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\nX-Org-ID: %d\r\n\r\n"
                       % (self.auth["Authorization"], self.org)).encode())
            s.setblocking(False)
            slow.append(s)
        stop = threading.Event()

        def trickle():  # one byte a second from each
            while not stop.wait(1):
                for s in slow:
                    try:
                        s.recv(1)
                    except OSError:
                        pass
        reader = threading.Thread(target=trickle, daemon=True)
        reader.start()
        try:
            # Another user still gets the whole list meanwhile, and the service answers,
            # the slow readers' own user too. (How soon is the bench's to judge: the
            # user's own requests take turns with its journal requests, and on a busy
            # machine of few cores those take seconds.)
            r, body = self.get("/api/v1/journal-entries", auth=self.other)
            self.assertEqual(body.count(b'{"id":'), self.counts["journal"])
            for path in ("/health", "/api/v1/auth/me"):
                st, _, _ = self.srv.request("GET", path, headers=self.auth, timeout=60)
                self.assertEqual(st, 200, path)
            self.assertLess(rss(pid) - idle, HELD)
            # Each slow one is either refused before its first byte (the user's few places
            # are taken) or dropped within a few windows once it has one; the whole list
            # at one byte a second would take years. A dropped one is logged as the cut it
            # is, with the bytes that went out; the other user's whole list as an ordinary
            # entry.
            deadline = time.time() + 90
            served = lambda: self.journal_entries(200)[before:]  # noqa: E731
            done = lambda: (len(self.journal_entries(429)) - refused_before, len(served()) - 1)  # noqa: E731
            while time.time() < deadline and sum(done()) < 20:
                time.sleep(0.2)
            refused, dropped = done()
            self.assertEqual(refused + dropped, 20)
            self.assertGreater(refused, 0)
            self.assertGreater(dropped, 0)
            whole = [e for e in served() if "cut" not in e]
            self.assertEqual([e["level"] for e in whole], ["info"])
            cut = [e for e in served() if "cut" in e]
            self.assertEqual(len(cut), dropped)
            for e in cut:
                self.assertEqual((e["level"], e["cut"]), ("warning", "rate"), e)
                self.assertGreater(e["sent_bytes"], 0, e)
            self.assertLess(rss(pid) - idle, HELD)
        finally:
            stop.set()
            reader.join()
            for s in slow:
                s.close()
        # Back near idle once they left (the read connections the crowd opened may stay);
        # not judged of a build with AddressSanitizer, whose allocator keeps freed memory
        # aside.
        if not harness.built_with_address_sanitizer():
            deadline = time.time() + 10
            while time.time() < deadline and rss(pid) - idle > 100 * MB:
                time.sleep(0.1)
            self.assertLess(rss(pid) - idle, 100 * MB)

    def test_a_stream_whose_session_ends_is_cut(self):
        """A user disabled while its whole journal goes out: the stream is cut within a
        moment (no last chunk, the connection reset) and logged as cut for the session."""
        st, _, body = self.srv.request("POST", "/api/v1/auth/login", {"account": "scale02", "password": PASSWORD})
        self.assertEqual(st, 200, body)
        token = "Bearer " + json.loads(body)["data"]["token"]
        s = socket.create_connection(("127.0.0.1", self.srv.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.sendall(("GET /api/v1/journal-entries HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\nX-Org-ID: %d\r\n\r\n"
                   % (token, self.org)).encode())
        got = s.recv(256 * 1024)
        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:80])
        db = sqlite3.connect(os.path.join(self.srv.dir, "data", "tamrel.db"))
        db.execute("UPDATE users SET status = 'disabled' WHERE account = 'scale02'")
        db.commit()
        try:
            tail = b""
            total = len(got)
            s.settimeout(60)
            while True:  # some 6 MB a second: the whole list would take many seconds
                try:
                    b = s.recv(64 * 1024)
                except ConnectionResetError:
                    break
                if not b:
                    break
                total += len(b)
                tail = (tail + b)[-16:]
                time.sleep(0.01)
            self.assertFalse(tail.endswith(b"0\r\n\r\n"), "the whole list went out")
            entry = self.srv.wait_log(lambda e: e.get("path") == "/api/v1/journal-entries" and e.get("cut") == "session")
            self.assertEqual(entry["level"], "warning")
            self.assertGreater(entry["sent_bytes"], 0)
        finally:
            s.close()
            db.execute("UPDATE users SET status = 'enabled' WHERE account = 'scale02'")
            db.commit()
            db.close()

    def test_a_list_read_while_its_lines_move_holds_the_lines_of_its_start(self):
        """December's journal, read while (from outside the API) its first line moves to
        the month's last day, its last line to the first, and a voucher of two lines, one
        on either side of the place reached, is written in one transaction: every line of
        the start comes once, in its place, with the balances of the start, and neither
        line of the voucher comes."""
        path = "/api/v1/journal-entries?start_date=2026-12-01"
        _, body = self.get(path)
        want = [(e["id"], e["balance"]) for e in json.loads(body)["data"]]
        db = sqlite3.connect(os.path.join(self.srv.dir, "data", "tamrel.db"))
        order = "SELECT id, entry_date FROM journal_entries WHERE entry_date >= '2026-12-01' ORDER BY entry_date %s, id %s"
        first = db.execute(order % ("ASC", "ASC")).fetchone()
        last = db.execute(order % ("DESC", "DESC")).fetchone()
        c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=120)
        c.sock = socket.socket()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        c.sock.connect(("127.0.0.1", self.srv.port))
        try:
            c.request("GET", path, headers=self.auth)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            head = r.read(64 * 1024)  # the list has begun; the rest waits in its batches
            db.execute("UPDATE journal_entries SET entry_date = '2026-12-31' WHERE id = ?", (first[0],))
            db.execute("UPDATE journal_entries SET entry_date = '2026-12-01' WHERE id = ?", (last[0],))
            for date, debit, credit in (("2026-12-02", 100, 0), ("2026-12-30", 0, 100)):
                db.execute("INSERT INTO journal_entries (org_id, project_id, account_subject_id, creator_user_id,"
                           " account_code, entry_date, voucher_no, summary, debit, credit, created_at, updated_at)"
                           " SELECT org_id, project_id, account_subject_id, creator_user_id, account_code, ?,"
                           " '记-12-移动', summary, ?, ?, created_at, updated_at FROM journal_entries WHERE id = ?",
                           (date, debit, credit, first[0]))
            db.commit()
            body = head + r.read()
        finally:
            c.close()
            db.execute("DELETE FROM journal_entries WHERE voucher_no = '记-12-移动'")
            db.execute("UPDATE journal_entries SET entry_date = ? WHERE id = ?", (first[1], first[0]))
            db.execute("UPDATE journal_entries SET entry_date = ? WHERE id = ?", (last[1], last[0]))
            db.commit()
            db.close()
        got = [(e["id"], e["balance"]) for e in json.loads(body)["data"]]
        self.assertEqual(len(got), len(want))
        self.assertEqual(got, want)

    def test_a_list_that_fails_part_way_is_logged_as_a_failure(self):
        e = self.cut_by_a_bad_line("/api/v1/journal-entries")
        self.assertEqual((e["level"], e["status"]), ("error", 500))
        self.assertTrue(e.get("error"), e)


if __name__ == "__main__":
    unittest.main()
