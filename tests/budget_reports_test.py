"""The project budget reports over HTTP on the running server: the budget compare and the
cost compare (generated, listed, read, refused) and the final budget proposed from the
journal on the project's 决算表. Journal lines and budget lines are written straight into
the tables, on the standard R&D subject tree the server seeds."""
import json
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server

ORG, OTHER_ORG = 320, 321
KEYS = ("report", "report_budget_compare", "report_cost_compare", "project")


class BudgetReports(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.uid = add_user(cls.srv, "budgeter", "Budget-pass-123", orgs=(ORG,))
        add_role(cls.srv, cls.uid, "ROL-BUDGET", KEYS)
        cls.token = cls.c.token("budgeter", "Budget-pass-123")
        add_role(cls.srv, add_user(cls.srv, "nogrant", "Nogrant-pass-123", orgs=(ORG,)), "ROL-BUDGET-NG", KEYS)
        cls.nogrant = cls.c.token("nogrant", "Nogrant-pass-123")
        add_user(cls.srv, "nokeys", "Nokeys-pass-123", orgs=(ORG,))
        cls.nokeys = cls.c.token("nokeys", "Nokeys-pass-123")
        add_role(cls.srv, add_user(cls.srv, "budgetnoorg", "Noorg-pass-123"), "ROL-BUDGET-NOORG", KEYS)
        cls.noorg = cls.c.token("budgetnoorg", "Noorg-pass-123")
        with db(cls.srv) as con:
            # Sub-accounts of the company under the seeded expensed 直接投入费用 (43010202).
            direct = con.execute("SELECT id FROM account_subjects WHERE code = '43010202' AND org_id IS NULL"
                                 ).fetchone()[0]
            for code, name in (("4301020201", "材料费"), ("4301020204", "燃料动力费")):
                con.execute("INSERT INTO account_subjects (org_id, code, name, parent_id, level) VALUES (?, ?, ?, ?, 4)",
                            (ORG, code, name, direct))
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    @classmethod
    def project(cls, code, org=ORG, grant=True):
        with db(cls.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                              (code, code + " 项目", org)).lastrowid
            if grant:
                con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                            (cls.uid, pid))
        return pid

    @classmethod
    def entries(cls, pid, lines):
        """Journal lines (account code, entry date, debit, credit[, cost element])."""
        with db(cls.srv) as con:
            for line in lines:
                code, date, debit, credit, element = (tuple(line) + ("",))[:5]
                cls.n += 1
                con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, voucher_no,"
                            " summary, debit, credit, cost_element_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            (ORG, pid, code, date, "记-%d" % cls.n, "摘要", debit, credit, element))

    def generate(self, seg, pid, **kw):
        got = self.ok("POST", "/reports/%s/generate" % seg, {"project_id": pid}, **kw)
        self.assertEqual(set(got), {"ok", "id"})
        return got["id"]

    def test_budget_compare_months_units_and_stored_rows(self):
        pid = self.project("BC-A")
        dated = [("43010201", d, "10000", "0") for d in
                 ("2024/3/5", "2024.03.05", "2024年3月5日", "20240305", "2024-03-05 09:00:00")]
        self.entries(pid, dated + [("43010201", "05/03/2024", "99999", "0"),
                                   ("4301020201", "2024-04-01", "30", "0"),
                                   ("4301020201", "2024-04-02", "20000", "0", "检测设备")])
        with db(self.srv) as con:
            con.execute("INSERT INTO project_budget_items (project_id, sheet_type, seq, subject, amount)"
                        " VALUES (?, 'budget', 1, '人员人工费用', '8')", (pid,))
        rid = self.generate("budget-compare", pid)
        d = self.ok("GET", "/reports/budget-compare/%d" % rid)
        report, rows = d["report"], {i["subject"]: i for i in d["items"]}
        self.assertRegex(report["report_no"], r"^BC-\d{4}-\d{2}$")
        self.assertEqual((report["project_id"], report["project_code"], report["generated_by"]),
                         (pid, "BC-A", "budgeter"))
        self.assertEqual(report["months"], ["202403", "202404"])
        self.assertEqual(len(d["items"]), 15)
        labour = rows["人员人工费用"]
        self.assertEqual((labour["monthly"], labour["budget_num"], labour["actual_num"], labour["diff_num"]),
                         ({"202403": 5}, 8, 5, 3))
        self.assertEqual(rows["材料费"]["monthly"], {"202404": 0})  # 30 yuan
        self.assertEqual(rows["设备费"]["monthly"], {"202404": 2})
        self.assertEqual((rows["直接投入费用"]["monthly"], rows["直接投入费用"]["parent_seq"]), ({"202404": 2}, 0))
        self.assertEqual(rows["设备费"]["parent_seq"], 2)
        self.assertEqual(rows["委托研发"]["monthly"], {})
        self.assertEqual(self.ok("GET", "/reports/budget-compare")[0]["id"], rid)

        # The row's sources: the budget line, then the five dated journal lines.
        sources = self.ok("GET", "/reports/aggregate/%d/rows/%d/sources" % (rid, labour["id"]))
        self.assertEqual([s["source_type"] for s in sources], ["project_budget"] + ["journal_entry"] * 5)
        meta = json.loads(sources[1]["meta_json"])
        self.assertEqual((meta["subject"], meta["month"], meta["amount"], meta["project_code"]),
                         ("人员人工费用", "202403", 10000, "BC-A"))

        # A row stored by an earlier version: booked yuan and no actual amount.
        with db(self.srv) as con:
            con.execute("UPDATE aggregate_report_rows SET row_json = ? WHERE report_id = ? AND row_key = ?",
                        (json.dumps({"seq": 1, "subject": "人员人工费用", "budget_num": 8, "actual_num": 0,
                                     "diff_num": 8, "booked_num": 50000}), rid, "人员人工费用"))
        old = self.ok("GET", "/reports/budget-compare/%d" % rid)["items"][0]
        self.assertEqual((old["actual_num"], old["diff_num"], old["monthly"]), (5, 3, {}))
        again = self.generate("budget-compare", pid)
        self.assertNotEqual(self.ok("GET", "/reports/budget-compare/%d" % again)["report"]["report_no"],
                            report["report_no"])

    def test_cost_compare_shares(self):
        for code, lines, want in [
                ("CC-A", [("43010201", "2024-01-01", "3000", "0"), ("43010202", "2024-01-02", "1000", "0"),
                          ("43010101", "2024-01-03", "500", "500")],
                 [("人员人工费用", 3000, 0.75), ("直接投入费用", 1000, 0.25)]),
                ("CC-B", [("4301020201", "", "2", "0"), ("43010101", "2024-01-01", "1", "0")],
                 [("人员人工费用", 1, 0.3333), ("直接投入费用", 2, 0.6667)])]:
            pid = self.project(code)
            self.entries(pid, lines)
            rid = self.generate("cost-compare", pid)
            d = self.ok("GET", "/reports/cost-compare/%d" % rid)
            self.assertRegex(d["report"]["report_no"], r"^CC-\d{4}-\d{2}$")
            self.assertEqual([(i["subject"], i["amount"], i["ratio"]) for i in d["items"]], want)
            self.assertEqual([i["seq"] for i in d["items"]], [1, 2])
            # A cost compare is no budget compare.
            self.fails("GET", "/reports/budget-compare/%d" % rid, None, 10004, "资源不存在")
        listed = self.ok("GET", "/reports/cost-compare")
        self.assertEqual(listed[0]["project_code"], "CC-B")

    def test_final_budget_rows_fill_the_sheet(self):
        pid = self.project("FB-A")
        self.entries(pid, [("43010201", "2024-01-01", "12350", "0"), ("43010101", "", "5000", "0"),
                           ("4301020201", "2024-01-02", "40", "0", "设备"), ("4301020204", "x", "40", "0")])
        base = "/projects/%d/budget-sheets/" % pid
        rows = self.ok("GET", base + "final_budget/generate")
        self.assertEqual(len(rows), 15)
        self.assertEqual(rows[0], {"seq": 1, "subject": "人员人工费用", "amount": 1.74, "parent_seq": 0})
        self.assertEqual(rows[1], {"seq": 2, "subject": "直接投入费用", "amount": 0, "parent_seq": 0})
        self.assertEqual([(r["subject"], r["amount"]) for r in rows[3:6:2]], [("材料费", 0), ("燃料动力费", 0)])
        self.assertEqual([r["parent_seq"] for r in rows[2:7]], [2] * 5)
        self.assertEqual(self.ok("GET", base + "final_budget"), [])  # nothing stored
        # The proposal is a valid save of the sheet.
        self.assertEqual(self.ok("PUT", base + "final_budget", {"rows": rows}), {"ok": True})
        saved = self.ok("GET", base + "final_budget")
        self.assertEqual([(r["subject"], r["amount"]) for r in saved][:2], [("人员人工费用", 1.74), ("直接投入费用", 0)])

        self.fails("GET", base + "budget/generate", None, 10001, "只有决算表支持按序时账生成")
        self.fails("GET", base + "goals/generate", None, 10001, 'unsupported budget sheet type: "goals"')
        self.fails("GET", "/projects/%d/budget-sheets/final_budget/generate" % self.project("FB-EMPTY"), None,
                   10001, "该项目暂无研发支出序时账数据")
        self.fails("GET", base + "final_budget/generate", None, 10003, token=self.nogrant)
        self.fails("GET", "/projects/99999999/budget-sheets/final_budget/generate", None, 10004, "项目不存在")

    def test_refusals(self):
        pid = self.project("RF-A")
        empty = self.project("RF-EMPTY")
        foreign = self.project("RF-X", org=OTHER_ORG, grant=False)
        self.entries(pid, [("43010201", "2024-01-01", "100", "0")])
        for seg, nothing in (("budget-compare", "所选项目暂无预算或序时账数据"),
                             ("cost-compare", "所选项目暂无序时账第三级科目数据")):
            path = "/reports/%s/generate" % seg
            self.fails("POST", path, {}, 10001, "项目不能为空")
            self.fails("POST", path, {"project_id": str(pid)}, 10001, "参数错误")
            self.fails("POST", path, b"", 10001, "参数错误")
            self.fails("POST", path, {"project_id": foreign}, 10001, "项目不存在")
            self.fails("POST", path, {"project_id": empty}, 10001, nothing)
            self.fails("POST", path, {"project_id": pid}, 10003, "无访问权限", token=self.nogrant)
            self.fails("POST", path, {"project_id": pid}, 10003, "无访问权限", token=self.nokeys)
            self.fails("GET", "/reports/" + seg, None, 10003, "无访问权限", token=self.nokeys)
            self.fails("POST", path, {"project_id": pid}, 10001, "缺少组织信息", token=self.noorg, org=None)
            self.assertEqual(self.ok("GET", "/reports/" + seg, token=self.noorg, org=None), [])
            rid = self.generate(seg, pid)
            self.fails("GET", "/reports/%s/%d" % (seg, rid), None, 10004, "资源不存在", token=self.noorg, org=None)
            self.fails("GET", "/reports/%s/abc" % seg, None, 10004, "资源不存在")


if __name__ == "__main__":
    unittest.main()
