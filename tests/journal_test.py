"""The accounting records over HTTP on the running server: the subject tree, the subject
mappings, and the R&D journal with its import (workbooks made by python3-openpyxl), query
with balances, export (read back by openpyxl) and range deletion."""
import datetime
import io
import json
import unittest
import uuid

import openpyxl

from auth_test import Client, add_user, admin_token, db
from harness import Server

YEAR = datetime.date.today().year


def workbook(rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in rows:
        ws.append(r)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


HEAD = ["凭证号", "日期", "摘要", "科目", "项目名称", "订单号", "借方", "贷方", "材料", "数量"]


class Journal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.admin = admin_token(cls.c, cls.srv)
        # "clerk" works in organisation 911 and holds no module.
        add_user(cls.srv, "clerk", "Clerk-pass-1", orgs=(911, 912))
        cls.clerk = cls.c.token("clerk", "Clerk-pass-1")
        add_user(cls.srv, "noorg", "Noorg-pass-1")
        cls.noorg = cls.c.token("noorg", "Noorg-pass-1")
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            for org in (911, 912):
                con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (org, admin_id))
        p = cls.ok_(cls, "POST", "/projects", {"name": "序时账项目"})
        cls.project = p["id"]
        with db(cls.srv) as con:
            con.execute("UPDATE projects SET order_numbers = ? WHERE id = ?", ("A-1，B2", p["id"]))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def call(self, method, path, body=None, token=None, org=911):
        headers = {"X-Org-ID": str(org)} if org else {}
        return self.c.call(method, path, body, token=token or self.admin, headers=headers)

    def ok_(self, method, path, body=None, token=None, org=911):
        st, env = Journal.call(self, method, path, body, token, org)
        assert (st, env["code"]) == (200, 0), env
        return env["data"]

    def ok(self, method, path, body=None, token=None, org=911):
        return self.ok_(method, path, body, token, org)

    def fails(self, method, path, body, code, message=None, token=None, org=911):
        _, env = self.call(method, path, body, token, org)
        self.assertEqual(env["code"], code, env)
        if message is not None:
            self.assertEqual(env["message"], message, env)
        return env

    def upload(self, data, org=911, name="journal.xlsx", token=None):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        h = {"Authorization": "Bearer " + (token or self.admin), "X-Org-ID": str(org),
             "Content-Type": "multipart/form-data; boundary=" + boundary}
        _, _, raw = self.srv.request("POST", "/api/v1/journal-entries/import", body=body, headers=h)
        return json.loads(raw)

    def imported(self, rows, org=911):
        env = self.upload(workbook([HEAD] + rows), org)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def refused(self, rows, message, head=HEAD):
        env = self.upload(workbook([head] + rows))
        self.assertEqual((env["code"], env["message"]), (10001, message), env)

    def count(self, sql, args=()):
        with db(self.srv) as con:
            return con.execute(sql, args).fetchone()[0]

    def test_subject_tree(self):
        st, env = self.c.call("GET", "/account-subjects", token=self.noorg)
        self.assertEqual(env["data"], [])  # no organisation
        rows = self.ok("GET", "/account-subjects", org=912)
        self.assertEqual(len(rows), 24)
        self.assertEqual([r["code"] for r in rows[:3]], ["1001", "4301", "430101"])
        parent = next(r for r in rows if r["code"] == "43010201")
        made = self.ok("POST", "/account-subjects",
                       {"code": "4301020188", "name": "夜班", "parent_id": parent["id"], "level": 0}, org=912)
        self.assertEqual((made["level"], made["org_id"], made["parent_id"]), (4, 912, parent["id"]))
        self.assertEqual(len(self.ok("GET", "/account-subjects", org=912)), 25)
        self.assertNotIn(912, [r["org_id"] for r in self.ok("GET", "/account-subjects", org=911)])
        self.fails("POST", "/account-subjects", {"code": "x", "name": "y", "parent_id": made["id"]}, 10005,
                   "record not found", org=911)
        for body in ({"code": "", "name": "y"}, {"code": "1"}, {"code": "1", "name": "y", "level": "2"}):
            self.fails("POST", "/account-subjects", body, 10001, "参数错误")
        # without the key the tree still reads
        self.assertEqual(len(self.ok("GET", "/account-subjects", token=self.clerk, org=912)), 25)
        self.fails("POST", "/account-subjects", {"code": "1", "name": "y"}, 10003, token=self.clerk)
        self.fails("POST", "/account-subjects", {"code": "1", "name": "y"}, 10003, org=None, token=self.noorg)

    def test_mappings(self):
        rows = self.ok("GET", "/account-subject-mappings", org=912)
        self.assertEqual(len(rows), 20)
        self.assertTrue(all(r["mapped_subjects"] == [] and r["updated_at"] is None for r in rows))
        self.assertEqual(list(rows[0]), ["standard_subject_id", "standard_subject_code", "standard_subject_name",
                                         "standard_subject_path", "mapped_subjects", "updated_at"])
        ids = {r["standard_subject_code"]: r["standard_subject_id"] for r in rows}
        saved = self.ok("PUT", "/account-subject-mappings/%d" % ids["43010201"],
                        {"mapped_subjects": [{"code": "６６０２　０１", "path": " 管理费用／工资＞研发 "}]}, org=912)
        self.assertEqual(saved, {"standard_subject_id": ids["43010201"],
                                 "mapped_subjects": [{"code": "660201", "path": "管理费用-工资-研发"}]})
        self.fails("PUT", "/account-subject-mappings/%d" % ids["43010101"],
                   {"mapped_subjects": [{"code": "１", "path": "管理费用-工资-研发"}]}, 10001,
                   "映射科目[管理费用-工资-研发]已属于[研发支出-费用化支出-人员人工费用]，请先在那边删除", org=912)
        with db(self.srv) as con:
            branch = con.execute("SELECT id FROM account_subjects WHERE code = '430102'").fetchone()[0]
        self.fails("PUT", "/account-subject-mappings/%d" % branch, {"mapped_subjects": [{"code": "1", "path": "a"}]},
                   10001, "只能映射研发支出下的三级及以下费用科目", org=912)
        self.fails("PUT", "/account-subject-mappings/%d" % ids["43010202"],
                   {"mapped_subjects": [{"code": "", "path": ""}, {"code": "1", "path": ""}]}, 10001,
                   "第 2 条明细的科目编号与科目全路径都必须填写", org=912)
        for bad in ("0", "x"):
            self.fails("PUT", "/account-subject-mappings/" + bad, {"mapped_subjects": []}, 10001, "标准科目不能为空",
                       org=912)
        self.fails("PUT", "/account-subject-mappings/%d" % ids["43010202"], {"mapped_subjects": "a"}, 10001, "参数错误",
                   org=912)
        row = next(r for r in self.ok("GET", "/account-subject-mappings", org=912)
                   if r["standard_subject_id"] == ids["43010201"])
        self.assertEqual(row["mapped_subjects"], [{"code": "660201", "path": "管理费用-工资-研发"}])
        self.assertIsNotNone(row["updated_at"])
        self.assertEqual(self.ok("DELETE", "/account-subject-mappings/%d" % ids["43010201"], org=912),
                         {"standard_subject_id": ids["43010201"], "mapped_subjects": []})
        self.fails("GET", "/account-subject-mappings", None, 10003, token=self.clerk, org=912)
        self.fails("GET", "/account-subject-mappings", None, 10003, org=None, token=self.noorg)

    def test_import_query_export_delete(self):
        self.fails("GET", "/journal-entries", None, 10003, token=self.clerk)
        lines = [
            ["记-001", "2024-01-05", "期初前", "研发支出/费用化支出/人员人工费用/加班费", "序时账项目", "", 100, None, None, None],
            ["记-002", 45292, "序列号日期", "研发支出-费用化支出-人员人工费用-加班费", "", "a 1", 0, 5, None, None],
            ["记-003", "2024/2/1", "钢材", "原材料-钢材", "", "B2", 30, 0, "钢板", 2],
            ["记-004", "2024-02-02", "贷", "研发支出-费用化支出", "序时账项目", "", 0, 150, "钢板", 1],
        ]
        got = self.imported(lines)
        self.assertEqual(got, {"imported_count": 4, "created_subject_count": 2, "created_material_count": 1})
        self.assertEqual(self.count("SELECT COUNT(*) FROM account_subjects WHERE code = '4301020101' AND org_id = 911"), 1)
        self.assertEqual(self.count("SELECT code FROM account_subjects WHERE name = '钢材'"), "100101")
        self.assertEqual(self.count("SELECT code FROM materials WHERE name = '钢板'"), "WL-%d-01" % YEAR)
        self.assertEqual(self.count("SELECT COUNT(*) FROM journal_entries WHERE entry_date = '2024-01-01'"), 1)

        rows = self.ok("GET", "/journal-entries?start_date=2024-02-01&account_code=")
        self.assertEqual({k: rows[0][k] for k in ("id", "summary", "is_opening")},
                         {"id": 0, "summary": "期初余额", "is_opening": True})
        self.assertEqual([(r["balance"], r["direction"]) for r in rows], [(95, "借"), (125, "借"), (-25, "贷")])
        self.assertEqual(rows[1]["project_name"], "序时账项目")
        self.assertNotIn("is_opening", rows[1])
        self.assertEqual(len(self.ok("GET", "/journal-entries?amount_min=100")), 2)
        for q, msg in (("start_date=2024-02-30", "开始日期格式不正确"), ("end_date=2024-1-31", "结束日期格式不正确"),
                       ("start_date=2024-03-01&end_date=2024-02-01", "开始日期不能晚于结束日期"),
                       ("amount_min=NaN", "最小金额格式不正确"), ("amount_max=1e999", "最大金额格式不正确"),
                       ("amount_min=abc", "最小金额格式不正确"),
                       ("amount_min=10&amount_max=9", "最小金额不能大于最大金额")):
            self.fails("GET", "/journal-entries?" + q, None, 10001, msg)
        self.assertEqual(self.ok("GET", "/journal-entries", org=912), [])

        # the export, read by openpyxl
        st, h, body = self.srv.request("GET", "/api/v1/journal-entries/export?start_date=2024-02-01",
                                       headers={"Authorization": "Bearer " + self.admin, "X-Org-ID": "911"})
        self.assertEqual(st, 200)
        name = "研发支出序时账_" + datetime.date.today().strftime("%Y%m%d") + ".xlsx"
        import urllib.parse
        self.assertIn(urllib.parse.quote(name), h["content-disposition"])
        ws = openpyxl.load_workbook(io.BytesIO(body)).active
        sheet = list(ws.iter_rows(values_only=True))
        self.assertEqual(list(sheet[0]), ["日期", "凭证号数", "摘要", "订单号", "成本要素名称", "项目名称", "借方", "贷方",
                                          "方向", "余额"])
        self.assertEqual(list(sheet[1]), [None, None, "期初余额", None, None, None, None, None, "借", 95])
        self.assertEqual(sheet[2][6:8], (30, 0))
        self.assertIsInstance(sheet[3][7], (int, float))

        # a re-import fails and names the pair; nothing is stored by a failing file
        self.refused([lines[0]], "以下「凭证号 + 日期」在当前公司已导入过序时账，不能重复导入：记-001(2024-01-05)")
        before = self.count("SELECT COUNT(*) FROM journal_entries")
        subjects = self.count("SELECT COUNT(*) FROM account_subjects")
        self.refused([["记-100", "2024-05-01", "", "研发支出-费用化支出-新的一级", "序时账项目", "", 1, 0, None, None],
                      ["记-101", "2024-05-02", "", "原材料-铜", "序时账项目", "", 1, 0, "铜", 0]],
                     "第3行原材料科目导入时，材料名称和数量为必填项")
        self.assertEqual((self.count("SELECT COUNT(*) FROM journal_entries"),
                          self.count("SELECT COUNT(*) FROM account_subjects")), (before, subjects))

        # range delete
        self.fails("DELETE", "/journal-entries?start_date=2024-01-01&end_date=2024-01-31", None, 10001,
                   "请选择要删除的科目和时间阶段")
        self.fails("DELETE", "/journal-entries?account_code=4301&start_date=2024-01-01&end_date=2024-1-31", None,
                   10001, "结束日期格式不正确")
        self.assertEqual(self.ok("DELETE", "/journal-entries?account_code=4301&start_date=2024-01-01&end_date=2024-01-31"),
                         {"deleted_count": 2})
        self.assertEqual(self.ok("DELETE", "/journal-entries?account_code=4301&start_date=2024-01-01&end_date=2024-01-31"),
                         {"deleted_count": 0})

    def test_import_refusals(self):
        head = ["凭证号", "日期", "科目", "订单号", "借方"]
        pairs = [["记-9%02d" % i, "2023-03-01", "研发支出-费用化支出", "B2", 1] for i in range(12)]
        self.assertEqual(self.upload(workbook([head] + pairs))["data"]["imported_count"], 12)
        env = self.upload(workbook([head] + pairs))
        self.assertTrue(env["message"].endswith("记-909(2023-03-01) 等 12 条"), env)
        self.assertEqual(env["message"].count("、"), 9)
        cases = [
            ([["X-1", "2024-02-30", "研发支出", "B2", 1]], "第2行日期[2024-02-30]格式不正确，不能导入"),
            ([["X-1", "2024-02-01", "研发支出", "B2", "十元"]], "第2行借方[十元]不是有效数字，不能导入"),
            ([["X-1", "2024-02-01", "管理费用-工资", "B2", 1]], "只允许导入[原材料]或[研发支出]科目，当前科目[管理费用]不允许导入"),
            ([["X-1", "2024-02-01", "研发支出", "Z-9", 1]], "第2行订单号[Z-9]未匹配到项目，请先在项目档案里维护该订单号"),
            ([["", "2024-02-01", "研发支出", "B2", 1]], "第2行凭证号为空，不能导入"),
            ([["X-1", "2024-02-01", "研发支出", "", 1]], "第2行项目名称和订单号都为空，不能导入"),
            ([], "表格中没有可导入的数据"),
        ]
        for rows, message in cases:
            env = self.upload(workbook([head] + rows))
            self.assertEqual((env["code"], env["message"]), (10001, message), rows)
        env = self.upload(workbook([["凭证号", "摘要"]]))
        self.assertTrue(env["message"].startswith("表头缺少[日期(过账日期)]、[科目(或成本要素名称)]"), env)
        self.assertEqual(self.upload(b"")["message"], "导入文件不能为空")
        self.assertEqual(self.upload(b"not a zip")["code"], 10001)
        self.assertEqual(self.upload(workbook([head]), token=self.clerk)["code"], 10003)

        # cost elements: strict match by path or through the mappings
        ce = ["凭证编号", "过账日期", "成本要素名称", "订单号", "报表货币值"]
        ids = {r["standard_subject_code"]: r["standard_subject_id"] for r in self.ok("GET", "/account-subject-mappings")}
        self.ok("PUT", "/account-subject-mappings/%d" % ids["43010201"], {"mapped_subjects": [{"code": "1", "path": "工资-研发"}]})
        self.ok("PUT", "/account-subject-mappings/%d" % ids["43010202"], {"mapped_subjects": [{"code": "2", "path": "材料-研发"}]})
        got = self.upload(workbook([ce, ["C-1", "2023-04-01", "研发支出-费用化支出-结转", "B2", "-1,234.5"],
                                    ["C-2", "2023-04-01", "工资／研发", "B2", "(50)"]]))
        self.assertEqual(got["data"]["imported_count"], 2, got)
        self.assertEqual(self.count("SELECT credit FROM journal_entries WHERE voucher_no = 'C-1'"), 1234.5)
        self.assertEqual(self.count("SELECT account_code FROM journal_entries WHERE voucher_no = 'C-2'"), "43010201")
        env = self.upload(workbook([ce, ["C-3", "2023-04-01", "其他-研发", "B2", "1"]]))
        self.assertEqual(env["message"], "第2行成本要素名称[其他-研发]未匹配到标准科目，请先在基础资料-科目映射里维护该科目")

    def test_upload_limit(self):
        env = self.upload(b"x" * (33 << 20))
        self.assertEqual((env["code"], env["message"]), (10001, "导入文件不能超过 32MB"))


if __name__ == "__main__":
    unittest.main()
