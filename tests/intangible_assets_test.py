"""Intangible assets and project order numbers over HTTP on the running server: the
register's checks and gates, the order-number choices, and the refusal to drop an order
number that work logs, assets or stored reports still use."""
import json
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

ORG, OTHER_ORG = 81, 82

IN_USE_A1 = ("订单号[A1]已被工时记录 3 条、研发月度人工成本分配统计 1 张填写，不能删除；"
             "请先修改这些单据（已生成的报表需先删除报表），再删除订单号。")


class Base(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "finer", "Finance-pass-123", orgs=(ORG, OTHER_ORG))
        add_role(cls.srv, uid, "ROL-FIN", ("finance", "project"))
        cls.token = cls.c.token("finer", "Finance-pass-123")
        add_role(cls.srv, add_user(cls.srv, "planner", "Planner-pass-123", orgs=(ORG,)),
                 "ROL-PLAN", ("project",))
        cls.planner = cls.c.token("planner", "Planner-pass-123")
        add_role(cls.srv, add_user(cls.srv, "loner", "Loner-pass-123"), "ROL-LONE", ("finance",))
        cls.loner = cls.c.token("loner", "Loner-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def project(self, name, numbers, org=ORG):
        pid = self.ok("POST", "/projects", {"name": name}, org=org)["id"]
        self.ok("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": numbers}, org=org)
        return pid


def asset(order="A-1", **over):
    body = {"order_number": order, "asset_name": "专利", "asset_code": "ZC-01", "amount": 10,
            "capitalization_date": "2024-03-01", "description": ""}
    body.update(over)
    return body


class IntangibleAssets(Base):
    def test_checks_and_rounding(self):
        self.project("资产项目", "A-1，B-2")
        stored = self.ok("POST", "/finance/intangible-assets", asset(amount=12.345))
        self.assertEqual(stored["amount"], 12.35)
        self.assertEqual(self.ok("GET", "/finance/intangible-assets/%d" % stored["id"])["amount"], 12.35)
        # A numeric text is a number too; the answer is a bare JSON number.
        _, raw_body = self.raw_post(asset("b-2", amount="7.125"))
        self.assertIn('"amount":7.13', raw_body)
        for body, message in (
                (asset(amount=-0.001), "无形资产金额不能为负数"),
                (asset(capitalization_date="2024-02-30"), "资本化日期格式应为 YYYY-MM-DD"),
                (asset(asset_name="资" * 256), "资产名称不能超过 255 个字符"),
                (asset("X-9"), "订单号[X-9]不在立项申请表中，请先在项目立项申请表里填写该订单号"),
                (asset("", asset_name=""), "订单号不能为空")):
            self.fails("POST", "/finance/intangible-assets", body, 10001, message)
        self.ok("POST", "/finance/intangible-assets", asset(asset_name="资" * 255))
        self.fails("POST", "/finance/intangible-assets", asset(amount="many"), 10001, "参数错误")
        self.fails("POST", "/finance/intangible-assets", asset(amount=[1]), 10001, "参数错误")

    def raw_post(self, body):
        st, _, raw = self.srv.request(
            "POST", "/api/v1/finance/intangible-assets", body=body,
            headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})
        return st, raw.decode()

    def test_lifecycle_gates_and_choices(self):
        self.project("选择项目", "c-3\nZ-9")
        self.project("另一项目", "C-3；a-7")
        self.project("外部项目", "OUT-1", org=OTHER_ORG)
        # The fixed path wins over ":id"; each key once, the first spelling, byte order.
        choices = self.ok("GET", "/finance/intangible-assets/order-numbers")
        self.assertLessEqual({"Z-9", "a-7", "c-3"}, set(choices))
        self.assertNotIn("C-3", choices)
        self.assertNotIn("OUT-1", choices)
        self.assertEqual(choices, sorted(choices, key=lambda s: s.encode()))

        a = self.ok("POST", "/finance/intangible-assets", asset("Z-9", asset_name="生命周期", asset_code="LC-1"))
        changed = self.ok("PUT", "/finance/intangible-assets/%d" % a["id"],
                          asset("c-3", asset_name="改名", asset_code="LC-1", amount="1.005"))
        self.assertEqual((changed["asset_name"], changed["amount"], changed["order_number"]), ("改名", 1.01, "c-3"))
        page = self.ok("GET", "/finance/intangible-assets?keyword=LC-&sort_field=amount&sort_order=desc")
        self.assertEqual([r["id"] for r in page["items"]], [a["id"]])
        self.assertEqual(page["total"], 1)
        # Another organisation sees none of it.
        self.fails("GET", "/finance/intangible-assets/%d" % a["id"], None, 10004, org=OTHER_ORG)
        self.fails("PUT", "/finance/intangible-assets/%d" % a["id"], asset("OUT-1"), 10004, org=OTHER_ORG)
        self.assertEqual(self.ok("GET", "/finance/intangible-assets?keyword=LC-", org=OTHER_ORG)["total"], 0)
        # Without the finance key nothing of the register answers.
        for method, path in (("GET", "/finance/intangible-assets"), ("GET", "/finance/intangible-assets/order-numbers"),
                             ("GET", "/finance/intangible-assets/%d" % a["id"]),
                             ("DELETE", "/finance/intangible-assets/%d" % a["id"])):
            self.fails(method, path, None, 10003, token=self.planner)
        self.assertEqual(self.ok("DELETE", "/finance/intangible-assets/%d" % a["id"]), {"deleted": True})
        self.fails("DELETE", "/finance/intangible-assets/%d" % a["id"], None, 10004)
        # Without an organisation: an empty page, and creation is refused.
        self.assertEqual(self.ok("GET", "/finance/intangible-assets", token=self.loner, org=None),
                         {"items": [], "total": 0})
        self.assertEqual(self.ok("GET", "/finance/intangible-assets/order-numbers", token=self.loner, org=None), [])
        self.fails("POST", "/finance/intangible-assets", asset("Z-9"), 10001, "缺少组织信息",
                   token=self.loner, org=None)


class OrderNumbers(Base):
    def usage(self, pid):
        return self.ok("GET", "/projects/%d/order-numbers/usage" % pid)["usages"]

    def test_a_used_number_is_not_dropped(self):
        pid = self.project("订单项目", "A1\nB1")
        with db(self.srv) as con:
            for i, text in enumerate(("A1", " a1 ", "X；a1；A1")):
                con.execute("INSERT INTO work_logs (code, project_id, order_numbers) VALUES (?, ?, ?)",
                            ("RZ-T-%02d" % i, pid, text))
            rid = con.execute(
                "INSERT INTO aggregate_reports (org_id, report_type, report_no, project_id, report_json)"
                " VALUES (?, 'rd_salary_allocation', 'RS-T-01', NULL, ?)",
                (ORG, json.dumps({"title": "工资", "order_number": "A1"}))).lastrowid
            for row in ({"order_numbers": "A1/B9"}, {"order_number": "A1"}):
                con.execute("INSERT INTO aggregate_report_rows (report_id, row_json) VALUES (?, ?)",
                            (rid, json.dumps(row)))
        self.fails("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": "B1"}, 10001, IN_USE_A1)
        self.assertEqual(self.ok("GET", "/projects/%d" % pid)["order_numbers"], "A1\nB1")
        self.assertEqual(self.usage(pid), [{"order_number": "A1", "sources": [
            {"key": "work_logs", "label": "工时记录", "count": 3, "unit": "条"},
            {"key": "report:rd_salary_allocation", "label": "研发月度人工成本分配统计", "count": 1, "unit": "张"}]}])
        # Adding a number drops nothing.
        self.assertEqual(self.ok("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": "A1、B1、C1"}),
                         {"order_numbers": "A1、B1、C1"})

    def test_case_and_separators_remove_nothing(self):
        pid = self.project("大小写项目", "A-1，b-2")
        self.ok("POST", "/finance/intangible-assets", asset("a-1", asset_code="CASE-1"))
        self.assertEqual(self.usage(pid), [{"order_number": "A-1", "sources": [
            {"key": "intangible_assets", "label": "无形资产登记", "count": 1, "unit": "条"}]}])
        text = " a-1 \nB-2"
        self.assertEqual(self.ok("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": text}),
                         {"order_numbers": text})
        with db(self.srv) as con:
            stored = con.execute("SELECT order_numbers FROM projects WHERE id = ?", (pid,)).fetchone()[0]
        self.assertEqual(stored, text)
        # Dropping the asset's number is refused with the register named.
        self.fails("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": "B-2"}, 10001,
                   "订单号[a-1]已被无形资产登记 1 条填写，不能删除；请先修改这些单据，再删除订单号。")

    def test_gates_and_bad_bodies(self):
        pid = self.project("门禁项目", "")
        self.assertEqual(self.usage(pid), [])
        self.fails("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": 5}, 10001, "参数错误")
        self.fails("PUT", "/projects/%d/order-numbers" % pid, "[]", 10001, "参数错误")
        # Without a grant of the project: refused; of another organisation: not found.
        self.fails("PUT", "/projects/%d/order-numbers" % pid, {"order_numbers": "Q"}, 10003, token=self.planner)
        self.fails("GET", "/projects/%d/order-numbers/usage" % pid, None, 10003, token=self.planner)
        self.fails("GET", "/projects/%d/order-numbers/usage" % pid, None, 10004, "项目不存在", org=OTHER_ORG)


if __name__ == "__main__":
    unittest.main()
