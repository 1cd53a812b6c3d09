"""The product and pass-rate reports and the two finance forms (monthly equipment fee form,
monthly fuel-and-power report) over HTTP on the running server. Records are written
straight into the tables, as the report routes read them."""
import json
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server, at_once

ORG, COST_ORG, ZERO_ORG, FEE_ORG, BURN_ORG, OVER_ORG, RACE_ORG = 340, 341, 342, 343, 344, 345, 346
PRODUCT_KEYS = ("report_rd_product_trial", "report_rd_product_trial_pass_rate",
                "report_rd_product_trial_pass_rate_summary", "report_rd_product_destination")
FEE = "/finance/monthly-equipment-fee"
BURN = "/finance/monthly-burn"


def project(con, org, code, name=None):
    return con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                       (code, name or "项目" + code, org)).lastrowid


def material_doc(con, org, pid, doc_type, qtys, destination="", status="draft"):
    did = con.execute("INSERT INTO material_docs (org_id, project_id, doc_type, code, destination, status)"
                      " VALUES (?, ?, ?, ?, ?, ?)",
                      (org, pid, doc_type, "WL-%d-%d-%s-%s-%s" % (org, pid, doc_type, destination, len(qtys)),
                       destination, status)).lastrowid
    for q in qtys:
        con.execute("INSERT INTO material_doc_items (doc_id, material_code, qty) VALUES (?, 'M1', ?)", (did, str(q)))


def journal(con, org, pid, element, debit, credit=0):
    con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, cost_element_name,"
                " debit, credit) VALUES (?, ?, '5001', '2025-02-01', ?, ?, ?)", (org, pid, element, debit, credit))


def inspection(con, org, pid, rows):
    did = con.execute("INSERT INTO inspection_docs (org_id, project_id, code) VALUES (?, ?, ?)",
                      (org, pid, "JC-%d-%d-%d" % (org, pid, len(rows)))).lastrowid
    for i, (item, standard, conclusion) in enumerate(rows):
        con.execute("INSERT INTO inspection_doc_items (doc_id, seq, test_item, test_standard, conclusion)"
                    " VALUES (?, ?, ?, ?, ?)", (did, i + 1, item, standard, conclusion))


def work_log(con, pid, date, hours, status="effective", orders="", equipment="燃气锅炉"):
    wid = con.execute("INSERT INTO work_logs (project_id, code, work_date, status, order_numbers)"
                      " VALUES (?, ?, ?, ?, ?)",
                      (pid, "RZ-F-%d-%s-%s" % (pid, date, len(hours)), date, status, orders)).lastrowid
    for i, h in enumerate(hours):
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, hours, equipment) VALUES (?, ?, ?, ?)",
                    (wid, i + 1, h, equipment))


class ProductFinanceReports(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        orgs = (ORG, COST_ORG, ZERO_ORG, FEE_ORG, BURN_ORG, OVER_ORG, RACE_ORG)
        cls.uid = add_user(cls.srv, "products", "Products-pass-123", orgs=orgs)
        add_role(cls.srv, cls.uid, "ROL-PRODUCTS", ("report", "finance") + PRODUCT_KEYS)
        cls.token = cls.c.token("products", "Products-pass-123")
        add_user(cls.srv, "nofinance", "Nofinance-pass-123", orgs=orgs)
        cls.nokeys = cls.c.token("nofinance", "Nofinance-pass-123")
        add_role(cls.srv, add_user(cls.srv, "productsnoorg", "Noorg-pass-123"), "ROL-PRODUCTS-NOORG",
                 ("finance",) + PRODUCT_KEYS)
        cls.noorg = cls.c.token("productsnoorg", "Noorg-pass-123")
        with db(cls.srv) as con:
            a = project(con, ORG, "PF-B")
            b = project(con, ORG, "PF-A")
            material_doc(con, ORG, a, "inbound", [60, 40], status="effective")
            material_doc(con, ORG, a, "outbound", [5], "样品领用")
            material_doc(con, ORG, a, "outbound", [60], "销售转出", "effective")
            material_doc(con, ORG, a, "outbound", [2], "报废转出")
            material_doc(con, ORG, a, "outbound", [7], "")
            material_doc(con, ORG, b, "estimate", [3])
            inspection(con, ORG, a, [("拉伸试验", "GB/T 228.1", "qualified"), ("拉伸试验", "GB/T 228.1", "qualified"),
                                     ("拉伸试验", "GB/T 228.1", "unqualified"),
                                     ("常温压力循环", "GB/T 9252", "qualified"),
                                     ("常温压力循环试验", "GB/T 9252", "unqualified"),
                                     ("低倍", "", "")])
            c1, c2 = project(con, COST_ORG, "PC-1"), project(con, COST_ORG, "PC-2")
            journal(con, COST_ORG, c1, "原材料费", 1)
            journal(con, COST_ORG, c2, "材料费", 2.5, 0.5)
            z1, z2 = project(con, ZERO_ORG, "PZ-1"), project(con, ZERO_ORG, "PZ-2")
            journal(con, ZERO_ORG, z1, "材料费", 100)
            journal(con, ZERO_ORG, z2, "材料费用", 0, 100)
            cls.fee_project = project(con, FEE_ORG, "PE-1", " 设备项目 ")
            cls.foreign_project = c1
            p = project(con, BURN_ORG, "PB-1", "燃动项目")
            work_log(con, p, "2025-03-01", [50], orders="RD-2；RD-1")
            work_log(con, p, "2025-03-02", [30])
            work_log(con, p, "2025-03-03", [999], status="draft")
            work_log(con, p, "2025-04-01", [1, 1, 1])
            q = project(con, OVER_ORG, "PO-1")
            work_log(con, q, "2025-05-01", [40, 40])
        cls.a, cls.b = a, b
        cls.grant(a)

    @classmethod
    def grant(cls, pid):
        with db(cls.srv) as con:
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (cls.uid, pid))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def generate(self, seg, body=None, **kw):
        return self.ok("POST", "/reports/%s/generate" % seg, {} if body is None else body, **kw)["id"]

    def detail(self, seg, rid, **kw):
        return self.ok("GET", "/reports/%s/%d" % (seg, rid), **kw)

    # ---- products ---------------------------------------------------------------------

    def test_destination_leaves_inbound_less_the_three_destinations(self):
        d = self.detail("rd-product-destination", self.generate("rd-product-destination"))
        self.assertRegex(d["report"]["report_no"], r"^PD-\d{4}-\d{2}$")
        self.assertEqual([i["project_code"] for i in d["items"]], ["PF-A", "PF-B"])  # by code
        self.assertEqual(d["items"][0]["estimated_qty"], 3)
        row = d["items"][1]
        self.assertEqual((row["inbound_qty"], row["sample_qty"], row["sale_qty"], row["scrap_qty"],
                          row["remaining_qty"]), (100, 5, 60, 2, 33))
        self.assertEqual(self.ok("GET", "/reports/rd-product-destination")[0]["id"], d["report"]["id"])
        # Without an organisation: empty list, get not found, generation refused.
        self.assertEqual(self.ok("GET", "/reports/rd-product-destination", org=None, token=self.noorg), [])
        self.fails("GET", "/reports/rd-product-destination/%d" % d["report"]["id"], None, 10004, org=None,
                   token=self.noorg)
        self.fails("POST", "/reports/rd-product-destination/generate", {}, 10001, "缺少组织信息", org=None,
                   token=self.noorg)

    def test_trial_ratios(self):
        for org, want in [(COST_ORG, [("PC-2", 2, 0.666667), ("PC-1", 1, 0.333333)]),
                          (ZERO_ORG, [("PZ-1", 100, 0), ("PZ-2", -100, 0)])]:
            d = self.detail("rd-product-trial", self.generate("rd-product-trial", org=org), org=org)
            self.assertRegex(d["report"]["report_no"], r"^RP-")
            self.assertEqual([(i["project_code"], i["material_cost"], i["ratio"]) for i in d["items"]], want)
        self.fails("POST", "/reports/rd-product-trial/generate", {}, 10001,
                   "序时账中没有成本要素名称含「材料费」的数据，无法统计", org=FEE_ORG)

    def test_pass_rate_merges_aliases_and_needs_the_grant(self):
        seg = "rd-product-trial-pass-rate"
        d = self.detail(seg, self.generate(seg, {"project_id": self.a}))
        self.assertRegex(d["report"]["report_no"], r"^RQ-")
        self.assertEqual([(i["test_item"], i["test_qty"], i["qualified_qty"], i["pass_rate"]) for i in d["items"]],
                         [("拉伸试验", 3, 2, 0.666667), ("常温压力循环试验", 2, 1, 0.5)])
        for body, code, message in [({"project_id": self.b}, 10003, "无访问权限"),
                                    ({}, 10001, "项目不能为空"),
                                    ({"project_id": self.foreign_project}, 10001, "项目不存在"),
                                    ({"project_id": "1"}, 10001, "参数错误")]:
            self.fails("POST", "/reports/%s/generate" % seg, body, code, message)
        self.grant(self.b)
        self.fails("POST", "/reports/%s/generate" % seg, {"project_id": self.b}, 10001,
                   "所选项目暂无填写试验结论的检测单明细，无法统计")
        # A user without the report's key is refused before the body is read.
        self.fails("POST", "/reports/%s/generate" % seg, {"project_id": self.a}, 10003, "无访问权限", token=self.nokeys)

        s = self.detail(seg + "-summary", self.generate(seg + "-summary"))
        self.assertRegex(s["report"]["report_no"], r"^RR-")
        self.assertEqual(len(s["items"]), 1)
        self.assertEqual((s["items"][0]["stretch_pass_rate"], s["items"][0]["ambient_pressure_cycle_pass_rate"],
                          s["items"][0]["macro_pass_rate"]), (0.666667, 0.5, None))

    # ---- equipment fee form -----------------------------------------------------------

    def fee(self, items, month="2025-03", method="POST", path=FEE, org=FEE_ORG):
        token = self.token if org else self.noorg
        return self.call(method, path, {"report_month": month, "items": items}, org=org, token=token)[1]

    def test_equipment_fee_form_is_created_empty_filled_and_kept(self):
        created = self.ok("POST", FEE, {"report_month": " 2025-03 "}, org=FEE_ORG)
        listed = self.ok("GET", FEE, org=FEE_ORG)
        self.assertEqual((listed[0]["id"], listed[0]["item_count"], listed[0]["amount_total"]), (created["id"], 0, 0))
        line = {"voucher_no": " 记-9 ", "amount": "12.345", "contract_amount": 100, "project_id": self.fee_project}
        env = self.fee([line, {"amount": 12.344, "project_id": None}])
        self.assertEqual(env["data"]["id"], created["id"])  # the empty form was taken over
        env = self.fee([line])
        self.assertEqual((env["code"], env["message"]), (10001, "2025-03 的月度设备费已存在,请打开既有记录修改"))
        d = self.ok("GET", "%s/%d" % (FEE, created["id"]), org=FEE_ORG)
        self.assertEqual(d["report"]["report_month"], "2025-03")
        self.assertEqual(d["report"]["filled_by"], "products")
        self.assertEqual([(i["seq"], i["amount"], i["project_name"], i["voucher_no"]) for i in d["items"]],
                         [(1, 12.35, "设备项目", "记-9"), (2, 12.34, "", "")])
        self.assertEqual(self.ok("GET", FEE, org=FEE_ORG)[0]["amount_total"], 24.69)
        # The update rewrites every line.
        put = self.call("PUT", "%s/%d" % (FEE, created["id"]), {"report_month": "2025-03", "items": [line] * 3},
                        org=FEE_ORG)[1]
        self.assertEqual(put["data"], {"ok": True, "id": created["id"]})
        self.assertEqual(len(self.ok("GET", "%s/%d" % (FEE, created["id"]), org=FEE_ORG)["items"]), 3)

    def test_equipment_fee_refusals(self):
        long_voucher = {"voucher_no": "凭" * 65}
        for items, month, code, message in [
                ([{}] * 501, "2025-06", 10001, "明细行数不能超过 500 行"),
                ([{}, long_voucher], "2025-06", 10001, "第 2 行的凭证号长度不能超过 64 个字符"),
                ([{"voucher_no": "凭" * 64}, {}, {"input_tax": -0.01}], "2025-06", 10001, "第 3 行的金额不能为负数"),
                ([{"project_id": self.foreign_project}], "2025-06", 10001, "第 1 行的项目不存在或不属于当前组织"),
                ([], "2025-6", 10001, "月份格式错误"),
                ([{"amount": [1]}], "2025-06", 10001, "参数错误"),
                ("x", "2025-06", 10001, "参数错误")]:
            env = self.fee(items, month)
            self.assertEqual((env["code"], env["message"]), (code, message))
        self.assertEqual(self.fee([], "2025-06", org=None)["message"], "缺少组织信息")
        for path in ("%s/0" % FEE, "%s/999999" % FEE):
            self.assertEqual(self.fee([], "2025-06", "PUT", path)["code"], 10004)
        self.assertEqual(self.call("GET", "%s/999999" % FEE, org=FEE_ORG)[1]["code"], 10004)
        self.assertEqual(self.ok("GET", FEE, org=None, token=self.noorg), [])
        for method, path, body in [("GET", FEE, None), ("POST", FEE, {"report_month": "2025-07"}),
                                   ("GET", BURN, None), ("POST", BURN + "/generate", {})]:
            env = self.call(method, path, body, token=self.nokeys, org=FEE_ORG)[1]
            self.assertEqual((env["code"], env["message"]), (10003, "无访问权限"))
        # A body of 500 long lines fits the route's limit.
        big = [{"voucher_no": "凭" * 64, "supplier": "供" * 255, "voucher_summary": "摘" * 255, "remark": "备" * 255,
                "asset_code": "资" * 128, "account_subject": "科" * 128, "amount": 1}] * 500
        env = self.fee(big, "2025-08")
        self.assertEqual(env["code"], 0, env.get("message"))

    def test_two_concurrent_creates_of_one_month(self):
        results = at_once(2, lambda _: self.fee([{"amount": 1}], "2025-09", org=RACE_ORG))
        self.assertEqual(sorted(r["code"] for r in results), [0, 10001], results)
        self.assertEqual([r["message"] for r in results if r["code"]], ["2025-09 的月度设备费已存在,请打开既有记录修改"])
        self.assertEqual(len(self.ok("GET", FEE, org=RACE_ORG)), 1)

    # ---- fuel and power ---------------------------------------------------------------

    def burn(self, body, org=BURN_ORG):
        return self.call("POST", BURN + "/generate", body, org=org, token=self.token if org else self.noorg)[1]

    def test_burn_shares_fees_by_hours(self):
        env = self.burn({"report_month": "2025-03", "burn_total_hours": "200", "total_water_fee": 1000})
        self.assertEqual(env["code"], 0, env)
        d = self.ok("GET", "%s/%d" % (BURN, env["data"]["id"]), org=BURN_ORG)
        self.assertRegex(d["report"]["report_no"], r"^RB-")
        self.assertEqual([(i["order_numbers"], i["used_hours"], i["used_ratio"], i["water_fee"], i["subtotal"])
                          for i in d["items"]],
                         [("RD-2/RD-1", 50, 25, 250, 250), ("", 30, 15, 150, 150)])
        r = d["report"]
        self.assertEqual((r["rd_total_hours"], r["ratio"], r["rd_water_fee"], r["burn_total_hours"]), (80, 40, 400, 200))
        sources = self.ok("GET", "/reports/aggregate/%d/rows/%d/sources" % (r["id"], d["items"][0]["id"]), org=BURN_ORG)
        self.assertEqual(len(sources), 1)
        self.assertEqual(json.loads(sources[0]["meta_json"])["hours"], 50)
        self.assertEqual(self.ok("GET", BURN, org=BURN_ORG)[0]["id"], r["id"])

        env = self.burn({"report_month": "2025-04", "burn_total_hours": 3, "total_water_fee": 100})
        d = self.ok("GET", "%s/%d" % (BURN, env["data"]["id"]), org=BURN_ORG)
        self.assertEqual([i["water_fee"] for i in d["items"]], [33.33] * 3)
        self.assertEqual(d["report"]["rd_water_fee"], 99.99)

    def test_burn_refusals(self):
        over = "研发总工时 80.0000 超过燃动总工时 79.0000，请核对燃动总工时或研发日志的设备工时"
        for body, org, code, message in [
                ({"report_month": "2025-05", "burn_total_hours": 79}, OVER_ORG, 10001, over),
                ({"report_month": "2025-05", "burn_total_hours": 0}, OVER_ORG, 10001, "燃动总工时必须大于 0"),
                ({"report_month": "2025-05", "burn_total_hours": 90, "total_gas_fee": -1}, OVER_ORG, 10001,
                 "水费/电费/气费不能为负数"),
                ({"report_month": "2025-06", "burn_total_hours": 90}, OVER_ORG, 10001,
                 "所选月份暂无已生效且填写了燃动设备的研发日志"),
                ({"report_month": "2025-5", "burn_total_hours": 90}, OVER_ORG, 10001, "月份格式错误"),
                ({"report_month": "2025-05", "burn_total_hours": "x"}, OVER_ORG, 10001, "参数错误"),
                ({"report_month": "2025-05", "burn_total_hours": 90}, None, 10001, "缺少组织信息")]:
            env = self.burn(body, org)
            self.assertEqual((env["code"], env["message"]), (code, message), body)
        self.assertEqual(self.burn({"report_month": "2025-05", "burn_total_hours": "80"}, OVER_ORG)["code"], 0)


if __name__ == "__main__":
    unittest.main()
