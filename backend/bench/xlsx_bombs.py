#!/usr/bin/env python3
"""Memory of the server under parallel spreadsheet bombs (see README.md, "Spreadsheet
bombs").

Starts the server (tests/harness.py), signs in as the seeded administrator, and posts
to the code-rule import small .xlsx archives that unpack to just under the reader's
limits (a 128 MiB worksheet of white space and a 128 MiB entry of zeros, about 270 KB
packed): first one alone, the reference, then PARALLEL at once. Meanwhile it samples
the server's resident memory and the latency of GET /health.

Usage: TAMREL_BIN=build/backend/cmd/server/tamrel backend/bench/xlsx_bombs.py
Knobs: PARALLEL (16).
"""
import io
import json
import os
import sys
import threading
import time
import uuid
import zipfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests"))
from auth_test import Client, db, initial_password  # noqa: E402
from harness import Server  # noqa: E402

PARALLEL = int(os.environ.get("PARALLEL", "16"))
MIB = 1 << 20


def bomb():
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets>'
                   '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % (ns, rns))
        z.writestr("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="rId1" '
                   'Target="worksheets/sheet1.xml"/></Relationships>')
        head, tail = "<worksheet><sheetData>", "</sheetData></worksheet>"
        z.writestr("xl/worksheets/sheet1.xml", head + " " * (128 * MIB - 64 - len(head) - len(tail)) + tail)
        z.writestr("xl/media/junk.bin", b"\0" * (128 * MIB - 1024))
    return b.getvalue()


def multipart(data):
    boundary = uuid.uuid4().hex
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bomb.xlsx\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data + \
        ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class Sampler(threading.Thread):
    def __init__(self, srv):
        super().__init__(daemon=True)
        self.srv, self.stop, self.peak_rss, self.worst_health = srv, False, 0, 0.0

    def run(self):
        while not self.stop:
            with open("/proc/%d/status" % self.srv.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        self.peak_rss = max(self.peak_rss, int(line.split()[1]) // 1024)
            t = time.time()
            st, _, _ = self.srv.request("GET", "/health", timeout=30)
            self.worst_health = max(self.worst_health, time.time() - t)
            assert st == 200
            time.sleep(0.02)


def run(srv, token, body, ctype, n):
    replies = []

    def one():
        t = time.time()
        st, _, raw = srv.request("POST", "/api/v1/code-rules/import", body=body, timeout=120,
                                 headers={"Authorization": "Bearer " + token, "Content-Type": ctype})
        env = json.loads(raw)
        replies.append((st, env["code"], env["message"], round(time.time() - t, 2)))

    s = Sampler(srv)
    s.start()
    ts = [threading.Thread(target=one) for _ in range(n)]
    t0 = time.time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.time() - t0
    time.sleep(0.3)
    s.stop = True
    s.join()
    return replies, s.peak_rss, s.worst_health, wall


def main():
    srv = Server().start()
    try:
        c = Client(srv)
        first = c.token("admin", initial_password(srv))
        st, env = c.call("PUT", "/auth/me/password", {"old_password": initial_password(srv),
                                                       "new_password": "Admin-pass-123"}, token=first)
        assert st == 200, env
        token = env["data"]["token"]
        with db(srv) as con:
            uid = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organizations (id, code, name) VALUES (1, 'ORG-B-01', 'B')")
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (1, ?)", (uid,))
        data = bomb()
        body, ctype = multipart(data)
        print("archive: %d KiB packed, %d MiB unpacked; cores: %d" % (len(data) >> 10, 256, os.cpu_count()))
        for n in (1, PARALLEL):
            replies, peak, health, wall = run(srv, token, body, ctype, n)
            kinds = {}
            for st, code, msg, _ in replies:
                kinds[(st, code, msg)] = kinds.get((st, code, msg), 0) + 1
            print("%2d at once: peak RSS %4d MiB, slowest /health %.3f s, %.1f s in all; replies %s"
                  % (n, peak, health, wall, sorted(kinds.items())))
    finally:
        srv.cleanup()


if __name__ == "__main__":
    main()
