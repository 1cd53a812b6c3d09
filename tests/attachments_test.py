"""Attachments, archives and the clean-up of stored files over HTTP on the running server:
upload limits and names, download headers, personnel, accounting and project binding,
the category counts, and which stored files a deletion keeps."""
import datetime
import json
import os
import re
import socket
import unittest
import urllib.parse
import uuid

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

YEAR = datetime.date.today().year
ORG, OTHER_ORG = 280, 281
PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
MIB = 1 << 20


def multipart(fields, files):
    """A multipart body of text fields and (field, name, bytes) files; (content type, body)."""
    boundary = uuid.uuid4().hex
    out = b""
    for k, v in fields.items():
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v)).encode()
    for field, name, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"" % (boundary, field)).encode()
        out += name.replace("\\", "\\\\").replace('"', '\\"').encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return "multipart/form-data; boundary=" + boundary, out


def disposition_name(header):
    """The file name a Content-Disposition header gives, decoded as a browser would."""
    m = re.fullmatch(r"attachment; filename\*=UTF-8''(.*)", header)
    if m:
        return urllib.parse.unquote_plus(m.group(1))
    m = re.fullmatch(r'attachment; filename="((?:[^"\\]|\\.)*)"', header)
    assert m, header
    return re.sub(r"\\(.)", r"\1", m.group(1))


class Attachments(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "archivist", "Archivist-pass-1", orgs=(ORG, OTHER_ORG))
        add_role(cls.srv, uid, "ROL-ATT", ("archive", "master_data", "master_data_members", "report_worktime"))
        cls.token = cls.c.token("archivist", "Archivist-pass-1")
        add_role(cls.srv, add_user(cls.srv, "drifter", "Drifter-pass-1"), "ROL-ATT-LONE", ("archive",))
        cls.drifter = cls.c.token("drifter", "Drifter-pass-1")
        add_user(cls.srv, "plain", "Plain-pass-1", orgs=(ORG,))
        cls.plain = cls.c.token("plain", "Plain-pass-1")
        cls.uploads = os.path.join(cls.srv.dir, "data", "uploads")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def sql(self, statement, args=()):
        with db(self.srv) as con:
            return con.execute(statement, args).lastrowid

    def member(self, name, org=ORG, **cols):
        cols.update(name=name, org_id=org, code="MBR-ATT-%s" % uuid.uuid4().hex[:8])
        keys = ",".join(cols)
        return self.sql("INSERT INTO members (%s) VALUES (%s)" % (keys, ",".join("?" * len(cols))),
                        tuple(cols.values()))

    def upload(self, owner_type, owner_id, name, data, org=ORG, extra_headers=None):
        ctype, body = multipart({"owner_type": owner_type, "owner_id": owner_id},
                                [("file", name, data)] if name is not None else [])
        headers = {"Authorization": "Bearer " + self.token, "X-Org-ID": str(org), "Content-Type": ctype}
        headers.update(extra_headers or {})
        st, _, raw = self.srv.request("POST", "/api/v1/attachments", body=body, headers=headers)
        return json.loads(raw)

    def attach(self, owner_type, owner_id, name, data=PDF):
        env = self.upload(owner_type, owner_id, name, data)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def stored(self, url):
        return os.path.exists(os.path.join(self.uploads, url.rsplit("/", 1)[1]))

    def download(self, aid):
        return self.srv.request("GET", "/api/v1/attachments/%d/download" % aid,
                                headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})

    def test_upload_limits_and_refusals(self):
        mid = self.member("限额")
        exact = self.attach("member", mid, "exact.bin", b"x" * (10 * MIB))
        self.assertEqual(exact["size_bytes"], 10 * MIB)
        self.assertTrue(self.stored(exact["file_url"]))
        over = self.upload("member", mid, "over.bin", b"x" * (10 * MIB + 1))
        self.assertEqual((over["code"], over["message"]), (10001, "附件不能超过 10MB"))

        # A declared length above 11 MiB is answered from the header alone.
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(("POST /api/v1/attachments HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "X-Org-ID: %d\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: %d\r\n\r\n" % (self.token, ORG, 11534337)).encode())
            reply = s.recv(65536).decode("utf-8", "replace")
        self.assertIn("附件不能超过 10MB", reply)

        missing = self.upload("member", mid, None, b"")
        self.assertEqual((missing["code"], missing["message"]), (16000, "缺少文件"))
        for owner_type, owner_id in (("project", mid), ("member", 0), ("member", "x"), ("", mid)):
            self.assertEqual(self.upload(owner_type, owner_id, "a.pdf", PDF)["code"], 10001)
        foreign = self.member("外公司", org=OTHER_ORG)
        self.assertEqual(self.upload("member", foreign, "a.pdf", PDF)["code"], 10004)
        self.assertEqual(self.ok("GET", "/attachments?owner_type=member&owner_id=%d" % foreign), [])
        self.fails("GET", "/attachments?owner_type=member&owner_id=-1", None, 10001, "参数错误")
        self.fails("GET", "/attachments?owner_type=member&owner_id=%d" % mid, None, 10003, token=self.drifter,
                   org=None)

        # A failed insert takes its just-written file with it.
        self.sql("CREATE TRIGGER refuse_att BEFORE INSERT ON attachments WHEN NEW.name = 'refused.pdf' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
        before = set(os.listdir(self.uploads))
        env = self.upload("member", mid, "refused.pdf", PDF)
        self.sql("DROP TRIGGER refuse_att")
        self.assertEqual(env["code"], 10005, env)
        self.assertEqual(set(os.listdir(self.uploads)), before)

    def test_names_and_download_headers(self):
        mid = self.member("命名")
        cases = [
            ("报告.PDF", r"[0-9a-f-]{36}\.PDF", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.PDF"),
            ("年度 报告.pdf", r"[0-9a-f-]{36}\.pdf",
             "attachment; filename*=UTF-8''%E5%B9%B4%E5%BA%A6+%E6%8A%A5%E5%91%8A.pdf"),
            ('a"b.pdf', r"[0-9a-f-]{36}\.pdf", 'attachment; filename="a\\"b.pdf"'),
            ("README", r"[0-9a-f-]{36}", 'attachment; filename="README"'),
            ("x.tar.g-z", r"[0-9a-f-]{36}", 'attachment; filename="x.tar.g-z"'),
            ("bell\x07.pdf", r"[0-9a-f-]{36}\.pdf", "attachment; filename*=UTF-8''bell%07.pdf"),
        ]
        for name, stored, header in cases:
            a = self.attach("member", mid, name)
            self.assertRegex(a["file_url"], r"^/uploads/%s$" % stored, name)
            self.assertEqual(a["name"], name)
            st, h, body = self.download(a["id"])
            self.assertEqual((st, body), (200, PDF), name)
            self.assertEqual(h["x-content-type-options"], "nosniff")
            self.assertEqual(h["content-disposition"], header)
            self.assertEqual(disposition_name(h["content-disposition"]), name)
            self.assertNotRegex(h["content-disposition"], r"[\x00-\x1f]")
        listed = self.ok("GET", "/attachments?owner_type=member&owner_id=%d" % mid)
        self.assertEqual([a["name"] for a in listed], [c[0] for c in cases])
        self.assertEqual(listed[0]["creator"], "archivist")

        # Missing rows, rows of another organisation and files gone from disk: 10004.
        gone = listed[1]
        os.remove(os.path.join(self.uploads, gone["file_url"].rsplit("/", 1)[1]))
        for aid, org in ((gone["id"], ORG), (listed[0]["id"], OTHER_ORG), (999999, ORG)):
            st, _, raw = self.srv.request("GET", "/api/v1/attachments/%d/download" % aid, headers={
                "Authorization": "Bearer " + self.token, "X-Org-ID": str(org)})
            self.assertEqual(json.loads(raw)["code"], 10004, aid)
        self.assertEqual(self.ok("DELETE", "/attachments/%d" % listed[0]["id"]), {"deleted": True})
        self.assertFalse(self.stored(listed[0]["file_url"]))
        self.fails("DELETE", "/attachments/%d" % listed[0]["id"], None, 10004, "资源不存在")

    def test_personnel_binding(self):
        a = self.member("甲", hire_date="2021-03-01", position="工程师")
        b = self.member("乙")
        self.attach("member", a, "证书.pdf")
        self.attach("member", a, "照片.PNG")
        self.attach("member", a, "简历.docx")
        self.attach("member", b, "合同.docx")
        res = self.ok("POST", "/archives", {"category": " personnel ", "member_ids": [a, a, 0], "member_id": b})
        self.assertEqual(len(res["archives"]), 1)
        arc = res["archives"][0]
        self.assertRegex(arc["code"], r"^DA-%d-\d{2}$" % YEAR)
        self.assertEqual(arc["archive_code"], arc["code"])
        self.assertEqual((arc["category"], arc["member_id"], arc["project_name"], arc["year"], arc["owner"],
                          arc["pages"]), (" personnel ", a, "甲", "2021", "工程师", 2))
        self.assertEqual(res["skipped"], [{"member_id": b, "name": "乙", "reason": "没有可装订的 PDF/图片附件"}])
        docs = self.ok("GET", "/archives/%d/documents" % arc["id"])
        self.assertEqual([(d["name"], d["file_type"], d["category"]) for d in docs],
                         [("证书.pdf", "pdf", "研发人员附件"), ("照片.PNG", "png", "研发人员附件")])
        self.assertEqual(docs[0]["size"], "%d B" % len(PDF))
        self.assertEqual(self.ok("GET", "/archives/%d" % arc["id"])["code"], arc["code"])

        before = self.count("archives")
        self.fails("POST", "/archives", {"category": "personnel", "member_ids": [b]}, 10001,
                   "所选研发人员没有可装订的 PDF/图片附件")
        foreign = self.member("外人", org=OTHER_ORG)
        self.fails("POST", "/archives", {"category": "personnel", "member_ids": [a, foreign]}, 10004, "研发人员不存在")
        self.fails("POST", "/archives", {"category": "personnel", "member_ids": [0]}, 10001, "请选择研发人员")
        self.assertEqual(self.count("archives"), before)
        self.fails("POST", "/archives", "not json", 10001, "参数错误")
        self.fails("POST", "/archives", {"category": "personnel", "member_ids": [a]}, 10003, token=self.drifter,
                   org=None)
        self.fails("GET", "/archive-categories", None, 10003, "无访问权限", token=self.plain)
        self.fails("GET", "/archives/%d" % arc["id"], None, 10004, "record not found", org=OTHER_ORG)
        self.fails("GET", "/archives/%d/documents" % arc["id"], None, 10004, "档案不存在", org=OTHER_ORG)

    def count(self, table):
        with db(self.srv) as con:
            return con.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]

    def report(self, no, period, report_type="worktime", by="会计甲", org=ORG):
        return self.sql("INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value, generated_by)"
                        " VALUES (?, ?, ?, ?, ?)", (org, report_type, no, period, by))

    def test_accounting_binding(self):
        reports = [self.report("RB-ACC-0%d" % i, "2024-0%d" % i) for i in range(1, 5)]
        for rid in reports[:3]:
            self.attach("report", rid, "报表.pdf")
        self.attach("report", reports[3], "报表.xlsx")
        res = self.ok("POST", "/archives", {"category": "accounting", "report_ids": reports[:3]})
        arc = res["archives"][0]
        self.assertEqual(res["skipped"], [])
        self.assertEqual((arc["report_count"], arc["project_name"], arc["year"], arc["start_time"], arc["owner"]),
                         (3, "会计档案", "2024", "2024-01、2024-02、2024-03", "会计甲"))
        self.assertEqual(arc["report_names"], "项目月度工时统计（RB-ACC-01）、项目月度工时统计（RB-ACC-02） 等 3 份")
        docs = self.ok("GET", "/archives/%d/documents" % arc["id"])
        self.assertEqual([d["category"] for d in docs], ["RB-ACC-01", "RB-ACC-02", "RB-ACC-03"])

        self.attach("report", reports[3], "报表2.pdf")
        res = self.ok("POST", "/archives", {"category": "accounting", "report_ids": reports})
        self.assertEqual(res["archives"][0]["start_time"], "2024-01 等 4 个期间")
        quarter = self.report("RB-ACC-Q1", "2024-Q1", report_type="no_such_type")
        self.attach("report", quarter, "季报.pdf")
        none = self.report("RB-ACC-NONE", "2023-01")
        res = self.ok("POST", "/archives", {"category": "accounting", "report_ids": [none, quarter, reports[0]]})
        self.assertEqual(res["skipped"], [{"report_id": none, "report_no": "RB-ACC-NONE", "name": "项目月度工时统计",
                                           "reason": "没有可装订的 PDF/图片附件"}])
        self.assertEqual(res["archives"][0]["year"], "2024")
        self.fails("POST", "/archives", {"category": "accounting", "report_ids": [none]}, 10001,
                   "所选报表没有可装订的 PDF/图片附件")
        self.fails("POST", "/archives", {"category": "accounting", "report_ids": [self.report("X", "", org=OTHER_ORG)]},
                   10004, "报表不存在")
        self.fails("POST", "/archives", {"category": "accounting"}, 10001, "请选择报表")

    def test_project_binding_and_counts(self):
        pid = self.sql("INSERT INTO projects (code, name, org_id, budget, start_time, end_time, owner_id) "
                       "VALUES ('PRJ-ATT-1', '归档项目', ?, 12.5, '2023-05-01', '2024-04-30', ?)",
                       (ORG, self.member("负责人")))
        docs = [("立项报告", "上传", "立项.pdf", "/uploads/%s.pdf" % uuid.uuid4()),
                ("验收报告", "上传", "验收.JPG", "/uploads/%s.JPG?v=1" % uuid.uuid4()),
                ("立项报告", "在线", "在线.pdf", "/uploads/online.pdf"),
                ("其他文件", "上传", "说明.docx", "/uploads/%s.docx" % uuid.uuid4()),
                ("自定义", "上传", "外类.pdf", "/uploads/%s.pdf" % uuid.uuid4()),
                ("会议纪要", "上传", "空.pdf", " ")]
        for cat, mode, name, url in docs:
            self.sql("INSERT INTO project_documents (project_id, category, create_mode, name, file_url, size, creator)"
                     " VALUES (?, ?, ?, ?, ?, '1.0 KB', '录入人')", (pid, cat, mode, name, url))
        arc = self.ok("POST", "/archives", {"category": "high-tech", "project_id": pid})
        self.assertEqual((arc["project_code"], arc["project_name"], arc["total_budget"], arc["year"], arc["owner"],
                          arc["pages"]), ("PRJ-ATT-1", "归档项目", 12.5, "2023", "负责人", 2))
        got = self.ok("GET", "/archives/%d/documents" % arc["id"])
        self.assertEqual([(d["name"], d["file_type"], d["size"]) for d in got],
                         [("立项.pdf", "pdf", "1.0 KB"), ("验收.JPG", "jpg", "1.0 KB")])

        online = self.sql("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-ATT-2', '在线项目', ?)", (ORG,))
        self.sql("INSERT INTO project_documents (project_id, category, create_mode, name) VALUES (?, '立项报告', '在线', 'a')",
                 (online,))
        self.fails("POST", "/archives", {"category": "high-tech", "project_id": online}, 10001, "无可装订档案")
        other = self.sql("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-ATT-3', '外项目', ?)", (OTHER_ORG,))
        self.fails("POST", "/archives", {"category": "high-tech", "project_id": other}, 10004, "项目不存在")

        # Counts: personnel archives count members, legacy accounting archives one report each.
        org = 282
        uid = add_user(self.srv, "counter", "Counter-pass-1", orgs=(org,))
        add_role(self.srv, uid, "ROL-ATT-COUNT", ("archive",))
        tok = self.c.token("counter", "Counter-pass-1")
        rows = [("personnel", "M1", 0, 1, 0, 0), ("personnel", "M1", 0, 1, 0, 0), ("personnel", "M2", 0, 2, 0, 0),
                ("accounting", "", 0, 0, 9, 0), ("accounting", "", 0, 0, 0, 3), ("high-tech", "P1", 5, 0, 0, 0),
                ("elsewhere", "", 0, 0, 0, 7)]
        for i, (cat, code, project, member, report, count) in enumerate(rows):
            self.sql("INSERT INTO archives (org_id, category, code, project_code, project_id, member_id, report_id,"
                     " report_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     (org, cat, "DA-C-%d" % i, code, project, member, report, count))
        cats = self.ok("GET", "/archive-categories", token=tok, org=org)
        self.assertEqual([(c["key"], c["archive_count"], c["project_count"], c["report_count"]) for c in cats],
                         [("high-tech", 1, 1, 0), ("extra-deduction", 0, 0, 0), ("intellectual-property", 0, 0, 0),
                          ("accounting", 2, 0, 4), ("personnel", 3, 2, 0), ("custom-report", 0, 0, 0)])
        self.assertEqual(cats[0]["name"], "高企档案")
        self.assertEqual(cats[0]["department"], "研发部")
        empty = self.ok("GET", "/archive-categories", token=self.drifter, org=None)
        self.assertEqual([(c["key"], c["archive_count"], c["project_count"], c["report_count"]) for c in empty],
                         [(c["key"], 0, 0, 0) for c in cats])
        self.assertEqual(self.ok("GET", "/archives", token=self.drifter, org=None), [])
        listed = self.ok("GET", "/archives?category=personnel", token=tok, org=org)
        self.assertEqual([a["code"] for a in listed], ["DA-C-2", "DA-C-1", "DA-C-0"])

    def test_deletions_keep_archived_files(self):
        m = self.member("归档人")
        shared = self.attach("member", m, "共享.pdf")
        first = self.ok("POST", "/archives", {"category": "personnel", "member_ids": [m]})["archives"][0]
        second = self.ok("POST", "/archives", {"category": "personnel", "member_ids": [m]})["archives"][0]
        self.assertNotEqual(first["code"], second["code"])
        # The attachment goes, its file stays for the archives.
        self.ok("DELETE", "/attachments/%d" % shared["id"])
        self.assertTrue(self.stored(shared["file_url"]))
        self.assertEqual(self.ok("DELETE", "/archives/%d" % first["id"]), {"deleted": True})
        self.assertTrue(self.stored(shared["file_url"]))
        self.ok("DELETE", "/archives/%d" % second["id"])
        self.assertFalse(self.stored(shared["file_url"]))
        self.fails("DELETE", "/archives/%d" % second["id"], None, 10004, "资源不存在")
        self.fails("DELETE", "/archives/%d" % second["id"], None, 10003, token=self.drifter, org=None)

        # Deleting a member keeps the files its archive holds and removes the rest.
        gone = self.member("离职人")
        kept = self.attach("member", gone, "档案.pdf")
        self.ok("POST", "/archives", {"category": "personnel", "member_ids": [gone]})
        loose = self.attach("member", gone, "临时.pdf")
        self.ok("DELETE", "/members/%d" % gone)
        self.assertTrue(self.stored(kept["file_url"]))
        self.assertFalse(self.stored(loose["file_url"]))

        # Deleting a stored report keeps the files its accounting archive holds.
        rep = self.report("RB-DEL-01", "2024-05")
        bound = self.attach("report", rep, "月报.pdf")
        self.ok("POST", "/archives", {"category": "accounting", "report_ids": [rep]})
        extra = self.attach("report", rep, "草稿.pdf")
        self.ok("DELETE", "/reports/aggregate/%d" % rep)
        self.assertTrue(self.stored(bound["file_url"]))
        self.assertFalse(self.stored(extra["file_url"]))

        # A snapshot that names the archived file keeps it after the archive goes.
        m2 = self.member("快照人")
        snap = self.attach("member", m2, "快照.png")
        arc = self.ok("POST", "/archives", {"category": "personnel", "member_ids": [m2]})["archives"][0]
        self.ok("DELETE", "/attachments/%d" % snap["id"])
        self.sql("INSERT INTO work_logs (project_id, snapshot_url) VALUES (1, ?)", (snap["file_url"],))
        self.ok("DELETE", "/archives/%d" % arc["id"])
        self.assertTrue(self.stored(snap["file_url"]))


if __name__ == "__main__":
    unittest.main()
