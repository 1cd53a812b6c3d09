"""Projects over HTTP on the running server: records and grants, the access gates, the
list and its options, the CSV downloads, the import of .csv and .xlsx files and the
batch numbers."""
import csv
import datetime
import io
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse
import uuid

from auth_test import Client, OrgCalls, add_user, admin_token, db
from harness import Server

YEAR = datetime.date.today().year


class Projects(OrgCalls, unittest.TestCase):
    ORG = 901

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.admin = admin_token(cls.c, cls.srv)
        # "worker" works in organisations 901 and 902; it holds no module.
        cls.worker_id = add_user(cls.srv, "worker", "Worker-pass-1", orgs=(901, 902))
        cls.token = cls.worker = cls.c.token("worker", "Worker-pass-1")
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (901, ?)", (admin_id,))
        cls.admin_id = admin_id

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def raw(self, method, path, body=None, headers=None, org=901):
        h = {"Authorization": "Bearer " + self.worker, "X-Org-ID": str(org)}
        h.update(headers or {})
        return self.srv.request(method, "/api/v1" + path, body=body, headers=h)

    def upload(self, path, name, data, org=901):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        st, _, raw = self.raw("POST", path, body,
                              {"Content-Type": "multipart/form-data; boundary=" + boundary}, org)
        return json.loads(raw)

    def test_create_list_and_access(self):
        p = self.ok("POST", "/projects", {"name": "P1"})
        self.assertEqual((p["status"], p["template_key"]), ("applying", "project_application_v1"))
        self.assertRegex(p["code"], r"^PRJ-%d-\d{2}$" % YEAR)
        listed = self.ok("GET", "/projects?page_size=200")
        row, = [r for r in listed["items"] if r["id"] == p["id"]]
        self.assertTrue(row["has_access"])
        self.assertEqual(list(row)[-2:], ["owner_name", "has_access"])

        self.assertEqual(self.ok("POST", "/projects", {"name": "P2", "status": "已验收"})["status"], "accepted")
        self.assertEqual(self.ok("POST", "/projects", {"name": "P3", "status": "closed"})["status"], "closed")
        self.assertEqual(self.ok("POST", "/projects", {"name": "P4", "status": "  "})["status"], "applying")
        for body in ({}, {"name": ""}, {"name": "x", "budget": "abc"}, "[]"):
            self.fails("POST", "/projects", body, 10001, "参数错误")
        self.fails("POST", "/projects", {"name": "x"}, 10003, "无访问权限", org=None, token=self.c.token(
            "loner", "Loner-pass-1") if add_user(self.srv, "loner", "Loner-pass-1") else None)

        # the same id under the other organisation is not found; a grant row with
        # authorized false and the administrator without grant are refused
        self.fails("GET", "/projects/%d" % p["id"], None, 10004, "项目不存在", org=902)
        self.fails("GET", "/projects/%d" % p["id"], None, 10003, "无访问权限", token=self.admin)
        with db(self.srv) as con:
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 0)",
                        (self.admin_id, p["id"]))
        self.fails("GET", "/projects/%d" % p["id"], None, 10003, "无访问权限", token=self.admin)
        self.fails("GET", "/projects/999999", None, 10004, "项目不存在")
        self.fails("GET", "/projects?project_scope=all", None, 10003, "无访问权限")
        # ALL in capitals is no scope
        self.ok("GET", "/projects?project_scope=ALL")

        got = self.ok("GET", "/projects/%d" % p["id"])
        self.assertEqual((got["name"], got["owner_name"]), ("P1", ""))
        saved = self.ok("PUT", "/projects/%d" % p["id"], {"name": "P1b", "budget": 12.5, "status": "accepted"})
        self.assertEqual((saved["name"], saved["budget"], saved["status"], saved["code"]),
                         ("P1b", 12.5, "applying", p["code"]))
        self.assertEqual(self.ok("PUT", "/projects/%d/status" % p["id"], {"status": "实施中"})["status"],
                         "implementing")
        self.fails("PUT", "/projects/%d/status" % p["id"], {"status": " "}, 10001, "请选择项目状态")
        self.fails("DELETE", "/projects/%d" % p["id"], None, 10004, "项目不存在", org=902)

        self.assertEqual(self.ok("DELETE", "/projects/%d" % p["id"]), {"deleted": True})
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ?",
                                         (p["id"],)).fetchone(), (0,))
        self.fails("GET", "/projects/%d" % p["id"], None, 10004, "项目不存在")

    def test_options(self):
        self.ok("POST", "/projects", {"name": "选项项目"})
        self.fails("GET", "/projects/options?org_ids=0", None, 10001, '公司 ID "0" 不合法')
        self.fails("GET", "/projects/options?org_ids=,", None, 10001, "公司 ID 不能为空")
        self.fails("GET", "/projects/options?org_ids=901,,902", None, 10003, "无访问权限")
        names = [r["name"] for r in self.ok("GET", "/projects/options?all=1")["items"]]
        self.assertIn("选项项目", names)
        self.assertEqual(list(self.ok("GET", "/projects/options?all=1")["items"][0]), ["id", "code", "name", "org_id"])
        self.assertEqual(self.ok("GET", "/projects/options", org=None, token=self.admin_without_org())["total"], 0)

    def test_csv_downloads(self):
        st, h, body = self.raw("GET", "/projects/import/template")
        self.assertEqual(st, 200)
        self.assertEqual(body, "\ufeff项目编码,项目名称,项目级别,项目总预算,项目领域,项目类型,项目状态,项目经理,"
                               "开始时间,结束时间,项目描述\n".encode())
        self.assertEqual(h["content-type"], "text/csv; charset=utf-8")
        self.assertEqual(h["content-disposition"], "attachment; filename*=UTF-8''%E7%AB%8B%E9%A1%B9%E4%BF%A1"
                         "%E6%81%AF%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF.csv")

        p = self.ok("POST", "/projects", {"name": "导出项目", "budget": 1000.0, "description": "含,逗号\n第二行"},
                    org=902)
        self.ok("PUT", "/projects/%d/status" % p["id"], {"status": "implementing"}, org=902)
        st, h, body = self.raw("GET", "/projects/export?keyword=%E5%AF%BC%E5%87%BA", org=902)
        self.assertEqual(st, 200)
        self.assertEqual(h["content-disposition"],
                         "attachment; filename*=UTF-8''" + urllib.parse.quote("立项信息导出.csv"))
        rows = list(csv.reader(io.StringIO(body.decode("utf-8-sig"), newline="")))
        self.assertEqual(len(rows[0]), 17)
        self.assertEqual(rows[0][9], "项目总预算")
        rec = dict(zip(rows[0], rows[1]))
        self.assertEqual((rec["项目总预算"], rec["项目状态"], rec["项目描述"], rec["项目编码"]),
                         ("1000", "实施中", "含,逗号\n第二行", p["code"]))
        self.assertEqual(len(rows), 2)
        self.assertNotIn(b"\r", body)

        # LibreOffice reads the same cells
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "export.csv")
            with open(src, "wb") as f:
                f.write(body)
            subprocess.run(["soffice", "--headless", "--infilter=CSV:44,34,76,1", "--convert-to", "xlsx",
                            "--outdir", d, src], check=True, capture_output=True, timeout=120)
            import openpyxl
            ws = openpyxl.load_workbook(os.path.join(d, "export.xlsx")).active
            cells = [[c.value for c in r] for r in ws.iter_rows()]
        self.assertEqual(len(cells[0]), 17)
        self.assertEqual(cells[1][16], "含,逗号\n第二行")
        self.assertEqual(str(cells[1][9]), "1000")
        self.assertEqual(cells[1][12], "实施中")

    def test_import(self):
        st, _, template = self.raw("GET", "/projects/import/template")
        filled = template + ("IMP-CSV-1,丙项目,国家计划；自主研发，国家计划,\"1,234.50\",新技术,试验发展,已验收,,2024/3/5,"
                             "45356,说明\n").encode()
        self.assertEqual(self.upload("/projects/import", "filled.csv", filled)["data"], {"imported_count": 1})
        with db(self.srv) as con:
            got = con.execute("SELECT budget, start_time, end_time, apply_category, status, template_key FROM projects"
                              " WHERE code = 'IMP-CSV-1'").fetchone()
        self.assertEqual((float(got[0]),) + got[1:],
                         (1234.5, "2024-03-05", "2024-03-05", "国家计划,自主研发", "accepted", "project_application_v1"))

        env = self.upload("/projects/import", "dup.csv", "项目名称\n甲\n乙\n乙\n".encode())
        self.assertEqual((env["code"], env["message"]), (10001, "第4行项目名称[乙]与第3行重复，不能导入"))
        env = self.upload("/projects/import", "dup.csv", "项目名称\n丁\n丁\n".encode())
        self.assertEqual(env["message"], "第3行项目名称[丁]与第2行重复，不能导入")
        env = self.upload("/projects/import", "bad.csv", "名称\n甲\n".encode())
        self.assertEqual(env["message"], "表头缺少[项目名称]列")
        env = self.upload("/projects/import", "again.csv", filled)
        self.assertEqual(env["message"], "以下项目名称在当前公司已存在，不能重复导入：丙项目")
        with db(self.srv) as con:
            for mid in (1, 2):
                con.execute("INSERT INTO members (code, org_id, name) VALUES (?, 901, '张三')", ("MBR-ZS-%d" % mid,))
        env = self.upload("/projects/import", "owner.csv", "项目名称,项目经理\n戊,张三\n".encode())
        self.assertEqual(env["message"], "第2行项目经理[张三] 匹配到多个研发人员，请改用唯一的姓名、账号或编码后重试")
        env = self.upload("/projects/import", "none.csv", b"")
        self.assertEqual(env["code"], 10001)

        # a workbook written by openpyxl: a real date cell and a serial number
        import openpyxl
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.append(["项目名称", "项目总预算", "开始时间", "结束时间", "项目领域"])
        ws.append(["表格项目", "1,234.50", datetime.date(2024, 3, 5), 45356, "新技术、新工艺"])
        buf = io.BytesIO()
        wb.save(buf)
        self.assertEqual(self.upload("/projects/import", "book.xlsx", buf.getvalue())["data"], {"imported_count": 1})
        with db(self.srv) as con:
            got = con.execute("SELECT budget, start_time, end_time, field_type, code FROM projects"
                              " WHERE name = '表格项目'").fetchone()
        self.assertEqual((float(got[0]),) + got[1:4], (1234.5, "2024-03-05", "2024-03-05", "新技术,新工艺"))
        self.assertRegex(got[4], r"^PRJ-%d-\d{2}$" % YEAR)

    def test_batches(self):
        p = self.ok("POST", "/projects", {"name": "批次项目"}, org=902)
        path = "/projects/%d/batches" % p["id"]
        self.assertEqual(self.ok("GET", path, org=902), [])
        b = self.ok("POST", path, {"prefix": " sn ", "year": "26", "seq": 7}, org=902)
        self.assertEqual((b["code"], b["prefix"], b["year"], b["seq"], b["project_id"]),
                         ("SN26007", "SN", "26", 7, p["id"]))
        self.assertEqual(list(b), ["id", "org_id", "project_id", "code", "prefix", "year", "seq", "created_by",
                                   "created_at"])
        self.fails("POST", path, {"prefix": "SN", "year": "26", "seq": 7}, 10001, "批次号 SN26007 已被使用，请换一个编号",
                   org=902)
        self.fails("POST", path, {"prefix": "SN", "year": "2026", "seq": 7}, 10001, "年份必须是两位数字，例如 26", org=902)
        self.fails("POST", path, {"prefix": "SN", "year": "26", "seq": 1000}, 10001, "编号必须是 001-999 之间的三位数字",
                   org=902)
        self.fails("POST", path, {"prefix": "SX", "year": "26", "seq": 1}, 10001, "批次号前缀仅支持 SN 或 SC", org=902)
        self.fails("POST", path, {"prefix": "SN", "year": "26", "seq": "x"}, 10001, "参数错误", org=902)
        self.fails("POST", path, {"prefix": "SN", "year": "26", "seq": 8}, 10004, "项目不存在", org=901)
        none = self.ok("GET", path + "/availability?prefix=SC&year=26", org=902)
        self.assertEqual(none, {"prefix": "SC", "year": "26", "used": [], "available": [{"start": 1, "end": 999}],
                                "used_count": 0, "available_count": 999})
        with db(self.srv) as con:
            con.execute("DELETE FROM project_batches WHERE code = 'SN26007'")
        for seq in (1, 2, 5):
            self.ok("POST", path, {"prefix": "SN", "year": "26", "seq": seq}, org=902)
        got = self.ok("GET", path + "/availability?prefix=sn&year=26", org=902)
        self.assertEqual((got["used"], got["available"], got["used_count"], got["available_count"]),
                         ([1, 2, 5], [{"start": 3, "end": 4}, {"start": 6, "end": 999}], 3, 996))
        self.assertEqual([r["code"] for r in self.ok("GET", path, org=902)], ["SN26001", "SN26002", "SN26005"])

    def admin_without_org(self):
        if not hasattr(self, "_noorg"):
            add_user(self.srv, "noorg", "Noorg-pass-1")
            type(self)._noorg = self.c.token("noorg", "Noorg-pass-1")
        return self._noorg


if __name__ == "__main__":
    unittest.main()
