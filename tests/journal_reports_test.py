"""The journal reports over HTTP on the running server: the R&D auxiliary summary with
its deduction limits, the auxiliary ledgers, the monthly cumulative expense ledger and
the annual expense summary. Journals are imported from workbooks made by
python3-openpyxl; the summary and the ledgers are also rebuilt here, independently,
with Python's decimal arithmetic, and every cell is compared."""
import io
import json
import unittest
import uuid
from decimal import ROUND_HALF_UP, Decimal

import openpyxl

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server

ORG, NOROOT_ORG, RECOMPUTE_ORG, EXPENSE_ORG, EMPTY_ORG, MONTHLY_ORG = 300, 301, 302, 303, 304, 305
GBK_ORG = 306
KEYS = ("finance", "report", "report_rd_aux", "report_rd_aux_summary", "report_rd_monthly_expense_ledger",
        "report_rd_annual_expense_summary")
HEAD = ["凭证号", "日期", "摘要", "科目", "项目名称", "订单号", "借方", "贷方", "材料", "数量"]

CAP, EXP = "研发支出/资本化支出/", "研发支出/费用化支出/"


def workbook(rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(HEAD)
    for r in rows:
        ws.append(r)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def q2(v):
    return v.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)


def div(a, b):
    return (a / b).quantize(Decimal("1e-16"), rounding=ROUND_HALF_UP)


# --- an independent rebuild of the summary and the ledgers --------------------------------

BUCKETS = ("labor", "direct", "depreciation", "amortization", "design", "other", "domestic", "overseas")
SUMMARY_FIELD = {"labor": "labor_amount", "direct": "direct_input_amount", "depreciation": "depreciation_amount",
                 "amortization": "amortization_amount", "design": "design_amount", "other": "other_amount",
                 "domestic": "entrusted_domestic_amount", "overseas": "entrusted_overseas_amount"}


def classify(path):
    names = path.split("/")
    kind = next(("资本化" if "资本化" in n else "费用化" for n in names if "资本化" in n or "费用化" in n), "")
    j = path
    tests = [("domestic", "委托" in j and "境内" in j), ("overseas", "委托" in j and "境外" in j),
             ("labor", "人员人工" in j), ("direct", "直接投入" in j), ("other", "其他相关" in j),
             ("amortization", "无形资产" in j or ("摊销" in j and "折旧" not in j)),
             ("design", "设计" in j or "新产品" in j), ("depreciation", "折旧" in j)]
    bucket = next((b for b, hit in tests if hit), "")
    return kind, bucket


def spread(rows, total, basis, target):
    if total <= 0:
        return
    groups = [[i for i, r in enumerate(rows) if r["type"] == t and r[basis] > 0] for t in ("资本化", "费用化")]
    base = sum(rows[i][basis] for g in groups for i in g)
    if base <= 0:
        return

    def within(group, g_amount):
        if not group or g_amount <= 0:
            return Decimal(0)
        b = sum(rows[i][basis] for i in group)
        remaining = q2(g_amount)
        for k, i in enumerate(group):
            got = remaining if k == len(group) - 1 else min(q2(div(g_amount * rows[i][basis], b)), remaining)
            rows[i][target] = got
            remaining = q2(remaining - got)
        return q2(g_amount - remaining)

    cap_share = q2(div(total * sum(rows[i][basis] for i in groups[0]), base))
    handed = within(groups[0], cap_share)
    exp_share = q2(div(total * sum(rows[i][basis] for i in groups[1]), base))
    within(groups[1], min(exp_share, q2(total - handed)))


def rebuild(lines, projects):
    """lines: (voucher, date, summary, path, project name, debit, credit); projects: name -> code."""
    by_key, ledgers = {}, {}
    for voucher, date, summary, path, pname, debit, credit in lines:
        if pname not in projects or not path.startswith("研发支出"):
            continue
        amount = q2(Decimal(str(debit or 0)) - Decimal(str(credit or 0)))
        kind, bucket = classify(path)
        if amount == 0 or not kind or not bucket:
            continue
        row = by_key.setdefault((pname, kind), dict({b: Decimal(0) for b in BUCKETS}, name=pname, type=kind))
        row[bucket] += amount
        lines_of = ledgers.setdefault((pname, kind), {})
        line = lines_of.setdefault((date, voucher, summary), dict({b: Decimal(0) for b in BUCKETS}, acc=Decimal(0)))
        line[bucket] += amount
        line["acc"] += amount
    rows = sorted(by_key.values(), key=lambda r: (projects[r["name"]].encode(), r["name"].encode(), r["type"].encode()))
    for r in rows:
        for b in BUCKETS:
            r[b] = q2(r[b])
        r["dom_allowed"] = q2(r["domestic"] * Decimal("0.8"))
        r["five"] = q2(sum(r[b] for b in BUCKETS[:5]))
        r["other_lim"] = r["over_lim"] = Decimal(0)
    f = sum(r["five"] for r in rows)
    o = sum(r["other"] for r in rows)
    d = sum(r["dom_allowed"] for r in rows)
    v = sum(r["overseas"] for r in rows)
    a = q2(min(o, div(f * Decimal("0.1"), Decimal("0.9"))))
    spread(rows, a, "other", "other_lim")
    b = q2(min((f + a + d) * div(Decimal(2), Decimal(3)), v * Decimal("0.8")))
    spread(rows, b, "overseas", "over_lim")
    for r in rows:
        r["allowed"] = q2(r["five"] + r["other_lim"] + r["dom_allowed"] + r["over_lim"])
    return rows, ledgers


class JournalReports(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.uid = add_user(cls.srv, "ledger", "Ledger-pass-123",
                           orgs=(ORG, NOROOT_ORG, RECOMPUTE_ORG, EXPENSE_ORG, EMPTY_ORG, MONTHLY_ORG,
                                 GBK_ORG))
        add_role(cls.srv, cls.uid, "ROL-LEDGER", KEYS)
        cls.token = cls.c.token("ledger", "Ledger-pass-123")
        add_role(cls.srv, add_user(cls.srv, "ledgernoorg", "Noorg-pass-123"), "ROL-LEDGER-NOORG", KEYS)
        cls.noorg = cls.c.token("ledgernoorg", "Noorg-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def project(self, org, code, name, status="approved", orders="", ptype="", grant=True):
        with db(self.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id, status, order_numbers, project_type)"
                              " VALUES (?, ?, ?, ?, ?, ?)", (code, name, org, status, orders, ptype)).lastrowid
            if grant:
                con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                            (self.uid, pid))
        return pid

    def imported(self, org, rows):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"j.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + workbook(rows) + ("\r\n--%s--\r\n" % boundary).encode())
        h = {"Authorization": "Bearer " + self.token, "X-Org-ID": str(org),
             "Content-Type": "multipart/form-data; boundary=" + boundary}
        _, _, raw = self.srv.request("POST", "/api/v1/journal-entries/import", body=body, headers=h)
        env = json.loads(raw)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def generate(self, seg, body, org="default"):
        return self.ok("POST", "/reports/%s/generate" % seg, body, org=org)

    def test_summary_worked_example_and_rerun(self):
        self.project(ORG, "P-01", "甲项目")
        self.project(ORG, "P-02", "乙项目")
        self.imported(ORG, [
            ["记-1", "2024-03-01", "人工", EXP + "人员人工费用", "甲项目", "", 300, 0, None, None],
            ["记-2", "2024-03-01", "其他", EXP + "其他相关费用", "甲项目", "", 100, 0, None, None],
            ["记-3", "2024-03-02", "委托", EXP + "委托研发/委托境内机构或个人", "甲项目", "", 200, 0, None, None],
            ["记-4", "2024-03-02", "人工", CAP + "人员人工费用", "甲项目", "", 1500, 0, None, None],
            ["记-5", "2024-03-03", "其他", CAP + "其他相关费用", "甲项目", "", 300, 0, None, None],
            ["记-6", "2024-03-03", "境外", CAP + "委托研发/委托境外机构", "甲项目", "", 300, 0, None, None],
            ["记-7", "2024-03-04", "人工", EXP + "人员人工费用", "乙项目", "", 200, 0, None, None],
            ["记-8", "2024-03-04", "其他", EXP + "其他相关费用", "乙项目", "", 50, 0, None, None],
            ["记-9", "2024-03-05", "境外", EXP + "委托研发/委托境外机构", "乙项目", "", 100, 0, None, None],
        ])
        got = self.generate("rd-aux-summary", {"year": "2024"})
        self.assertEqual(set(got), {"ok", "id"})
        d = self.ok("GET", "/reports/rd-aux-summary/%d" % got["id"])
        items = d["items"]
        self.assertEqual([(i["project_code"], i["expense_type"]) for i in items],
                         [("P-01", "费用化"), ("P-01", "资本化"), ("P-02", "费用化")])
        self.assertEqual([i["allowed_deduction_total"] for i in items], [509.38, 1888.15, 304.69])
        self.assertEqual([i["other_limited_amount"] for i in items], [49.38, 148.15, 24.69])
        self.assertEqual([i["entrusted_overseas_limited_amount"] for i in items], [0, 240, 80])
        self.assertEqual(d["summary"]["total"]["allowed_deduction_total"], 2702.22)
        self.assertEqual(d["summary"]["capitalized"]["first_five_subtotal"], 1500)
        self.assertEqual(d["report"]["period"], "2024年1月-12月")
        self.assertRegex(d["report"]["report_no"], r"^RA-\d{4}-\d{2}$")

        again = self.generate("rd-aux-summary", {"year": "2024"})
        self.assertEqual(again["id"], got["id"])
        listed = self.ok("GET", "/reports/rd-aux-summary")
        self.assertEqual([(r["id"], r["report_no"]) for r in listed], [(got["id"], d["report"]["report_no"])])

        # The rerun wrote new rows; their sources lead back to the journal entries.
        items = self.ok("GET", "/reports/rd-aux-summary/%d" % got["id"])["items"]
        sources = self.ok("GET", "/reports/aggregate/%d/rows/%d/sources" % (got["id"], items[1]["id"]))
        self.assertEqual(len(sources), 3)
        meta = json.loads(sources[0]["meta_json"])
        self.assertEqual((sources[0]["source_type"], meta["summary_bucket"], meta["expense_type"]),
                         ("journal_entry", "labor", "资本化"))

    def test_ledgers_target_count_and_stale_deletion(self):
        org = EXPENSE_ORG
        a = self.project(org, "L-01", "丙项目", status="accepted")
        b = self.project(org, "L-02", "丁项目")
        c = self.project(org, "L-03", "戊项目")
        self.imported(org, [
            ["记-1", "2025-01-05", "工资", CAP + "人员人工费用", "丙项目", "", 10, 0, None, None],
            ["记-2", "2025-01-06", "工资", EXP + "人员人工费用", "丙项目", "", 20, 0, None, None],
            ["记-2", "2025-01-06", "工资", EXP + "直接投入费用", "丙项目", "", 5, 0, None, None],
            ["记-3", "2025-02-01", "工资", EXP + "人员人工费用", "丁项目", "", 30, 0, None, None],
            ["记-4", "2025-02-01", "工资", EXP + "人员人工费用", "戊项目", "", 1, 0, None, None],
        ])
        got = self.generate("rd-aux-ledger", {"year": "2025", "project_id": None,
                                              "preferred_project_id": a, "preferred_expense_type": "资本化"},
                            org=org)
        self.assertEqual(set(got), {"ok", "id", "count"})
        self.assertEqual(got["count"], 4)
        listed = {(r["project_id"], r["expense_type"]): r for r in self.ok("GET", "/reports/rd-aux-ledger", org=org)}
        self.assertEqual(got["id"], listed[(a, "资本化")]["id"])
        d = self.ok("GET", "/reports/rd-aux-ledger/%d" % listed[(a, "费用化")]["id"], org=org)
        self.assertEqual(d["report"]["completion_status"], "已完成")
        self.assertEqual(len(d["items"]), 1)
        line = d["items"][0]
        self.assertEqual((line["accounting_amount"], line["labor_amount"], line["direct_input_amount"]), (25, 20, 5))
        self.assertEqual(d["total"]["tax_amount"], 25)
        # Without a preferred pair the first ledger (lowest project code, 费用化 first).
        first = self.generate("rd-aux-ledger", {"year": "2025"}, org=org)
        self.assertEqual(first["id"], listed[(a, "费用化")]["id"])

        # A project's capitalised lines are gone: the all-project run deletes that ledger,
        # the others keep their ids and numbers.
        with db(self.srv) as con:
            con.execute("DELETE FROM journal_entries WHERE org_id = ? AND account_code = '43010101'", (org,))
        again = self.generate("rd-aux-ledger", {"year": "2025"}, org=org)
        self.assertEqual(again["count"], 3)
        now = {(r["project_id"], r["expense_type"]): (r["id"], r["report_no"])
               for r in self.ok("GET", "/reports/rd-aux-ledger", org=org)}
        self.assertNotIn((a, "资本化"), now)
        self.assertEqual(now[(b, "费用化")], (listed[(b, "费用化")]["id"], listed[(b, "费用化")]["report_no"]))

        # One project: needs its grant; a granted one answers its own ledger.
        with db(self.srv) as con:
            con.execute("DELETE FROM user_project_permissions WHERE project_id = ?", (c,))
        self.fails("POST", "/reports/rd-aux-ledger/generate", {"year": "2025", "project_id": c}, 10003, org=org)
        one = self.generate("rd-aux-ledger", {"year": "2025", "project_id": b}, org=org)
        self.assertEqual((one["id"], one["count"]), (now[(b, "费用化")][0], 1))
        for body, message in [({"year": "25"}, "年份格式错误"), ({"year": "2019"}, "2019 年暂无研发支出序时账"),
                              ({"year": "2019", "project_id": b}, "所选项目在 2019 年暂无研发支出序时账"),
                              ({"year": 2025}, "参数错误"), ({"project_id": "x"}, "参数错误")]:
            self.fails("POST", "/reports/rd-aux-ledger/generate", body, 10001, message, org=org)

    def test_without_organisation(self):
        for seg in ("rd-aux-ledger", "rd-aux-summary", "rd-monthly-expense-ledger", "rd-annual-expense-summary"):
            self.assertEqual(self.ok("GET", "/reports/" + seg, token=self.noorg, org=None), [])
            self.fails("GET", "/reports/%s/1" % seg, None, 10004, "资源不存在", token=self.noorg, org=None)
        self.fails("POST", "/reports/rd-aux-ledger/generate", {"year": "2025"}, 10001, "未找到当前公司",
                   token=self.noorg, org=None)
        self.fails("POST", "/reports/rd-aux-summary/generate", {"year": "25"}, 10001, "年份格式错误",
                   token=self.noorg, org=None)
        self.fails("POST", "/reports/rd-monthly-expense-ledger/generate", {"report_month": "2025-01"}, 10001,
                   "缺少组织信息", token=self.noorg, org=None)
        # A key missing: 10003 before the body is read.
        add_user(self.srv, "ledgernokey", "Nokey-pass-123", orgs=(ORG,))
        nokey = self.c.token("ledgernokey", "Nokey-pass-123")
        for seg in ("rd-aux-ledger", "rd-aux-summary", "rd-monthly-expense-ledger", "rd-annual-expense-summary"):
            self.fails("POST", "/reports/%s/generate" % seg, None, 10003, "无访问权限", token=nokey)

    def test_independent_recomputation_of_summary_and_ledgers(self):
        org = RECOMPUTE_ORG
        projects = {"研发甲": "R-02", "研发乙": "R-01"}
        for name, code in projects.items():
            self.project(org, code, name)
        lines = [
            # voucher, date, summary, subject path, project, debit, credit
            ("记-01", "2024-01-10", "工资", EXP + "人员人工费用", "研发甲", 12345.67, 0),
            ("记-01", "2024-01-10", "工资", EXP + "直接投入费用", "研发甲", 2345.675, 0),
            ("记-02", "2024-02-11", "折旧", EXP + "折旧费用", "研发甲", 1000.333, 0),
            ("记-03", "2024-02-12", "摊销", CAP + "无形资产摊销", "研发甲", 777.77, 0),
            ("记-04", "2024-03-01", "设计", CAP + "新产品设计费等", "研发甲", 5000, 0),
            ("记-05", "2024-03-02", "其他", EXP + "其他相关费用", "研发甲", 9999.99, 0),
            ("记-06", "2024-03-03", "境内", CAP + "委托研发/委托境内机构或个人", "研发甲", 3000, 0),
            ("记-07", "2024-03-04", "境外", EXP + "委托研发/委托境外机构", "研发甲", 40000, 0),
            ("记-08", "2024-04-01", "冲销", EXP + "人员人工费用", "研发乙", 500, 0),
            ("记-08", "2024-04-01", "冲销", EXP + "人员人工费用", "研发乙", 0, 500),
            ("记-09", "2024-04-02", "退回", CAP + "直接投入费用", "研发乙", 0, 800.5),
            ("记-10", "2024-04-03", "人工", CAP + "人员人工费用", "研发乙", 6000.01, 0),
            ("记-11", "2024-04-04", "其他", CAP + "其他相关费用", "研发乙", 1234.56, 0),
            ("记-12", "2024-04-05", "境外", CAP + "委托研发/委托境外机构", "研发乙", 2222.22, 0),
            ("记-13", "2024-05-01", "结转", EXP + "结转", "研发乙", 9000, 0),
            ("记-14", "2024-05-02", "材料", "原材料/钢材", "研发乙", 123, 0),
        ]
        rows = [[v, d, s, p, n, "", de, cr, "钢板" if p.startswith("原材料") else None,
                 1 if p.startswith("原材料") else None] for v, d, s, p, n, de, cr in lines]
        self.imported(org, rows)
        # The importer stores the amounts as given; the server takes them at 4 places.
        want_rows, want_ledgers = rebuild(
            [(v, d, s, p, n, Decimal(str(de)).quantize(Decimal("0.0001"), rounding=ROUND_HALF_UP),
              Decimal(str(cr))) for v, d, s, p, n, de, cr in lines], projects)

        got = self.generate("rd-aux-summary", {"year": "2024"}, org=org)
        items = self.ok("GET", "/reports/rd-aux-summary/%d" % got["id"], org=org)["items"]
        fields = {"allowed_deduction_total": "allowed", "first_five_subtotal": "five",
                  "other_limited_amount": "other_lim", "entrusted_domestic_allowed_amount": "dom_allowed",
                  "entrusted_overseas_limited_amount": "over_lim"}
        fields.update({v: k for k, v in SUMMARY_FIELD.items()})
        self.assertEqual(len(items), len(want_rows))
        for it, want in zip(items, want_rows):
            self.assertEqual((it["project_name"], it["expense_type"]), (want["name"], want["type"]))
            for key, mine in fields.items():
                self.assertEqual(Decimal(str(it[key])), want[mine], (want["name"], want["type"], key))

        ledgers = self.generate("rd-aux-ledger", {"year": "2024"}, org=org)
        self.assertEqual(ledgers["count"], len(want_ledgers))
        for head in self.ok("GET", "/reports/rd-aux-ledger", org=org):
            d = self.ok("GET", "/reports/rd-aux-ledger/%d" % head["id"], org=org)
            want = want_ledgers[(head["project_name"], head["expense_type"])]
            keys = sorted(want, key=lambda k: tuple(x.encode() for x in k))
            self.assertEqual([(i["entry_date"], i["voucher_no"], i["summary"]) for i in d["items"]], keys)
            for it, k in zip(d["items"], keys):
                self.assertEqual(Decimal(str(it["accounting_amount"])), q2(want[k]["acc"]), k)
                self.assertEqual(Decimal(str(it["tax_amount"])), q2(want[k]["acc"]), k)
                for b, f in SUMMARY_FIELD.items():
                    self.assertEqual(Decimal(str(it[f])), q2(want[k][b]), (k, f))
            self.assertEqual(Decimal(str(d["total"]["accounting_amount"])),
                             sum(q2(w["acc"]) for w in want.values()))

    def test_monthly_ledger_and_annual_summary(self):
        org = MONTHLY_ORG
        cap = self.project(org, "M-01", "资本项目", orders="12001", ptype="应用研究")
        exp = self.project(org, "M-02", "费用项目", orders="14001", ptype="基础研究")
        self.project(org, "M-03", "其他项目", orders="9", ptype="其他")
        with db(self.srv) as con:
            con.execute("INSERT INTO project_budget_items (project_id, sheet_type, seq, subject, amount)"
                        " VALUES (?, 'budget', 1, '人员人工费用', 12.5)", (cap,))
        self.imported(org, [
            ["记-1", "2024-12-31", "上年", CAP + "人员人工费用", "资本项目", "", 100, 0, None, None],
            ["记-2", "2025-01-15", "一月", CAP + "人员人工费用", "资本项目", "", 40, 0, None, None],
            ["记-3", "2025-02-10", "二月", EXP + "人员人工费用", "费用项目", "", 60, 0, None, None],
            ["记-4", "2025-02-11", "二月", EXP + "直接投入费用", "其他项目", "", 7, 0, None, None],
            ["记-5", "2025-03-01", "三月", EXP + "人员人工费用", "费用项目", "", 999, 0, None, None],
        ])
        got = self.generate("rd-monthly-expense-ledger", {"report_month": "2025-02"}, org=org)
        d = self.ok("GET", "/reports/rd-monthly-expense-ledger/%d" % got["id"], org=org)
        self.assertEqual(d["report"]["report_month"], "2025-02")
        rows = {i["project_code"]: i for i in d["items"]}
        self.assertEqual((rows["M-01"]["opening_balance"], rows["M-01"]["year_increase"],
                          rows["M-01"]["closing_balance"], rows["M-01"]["budget"]), (100, 40, 140, 125000))
        self.assertEqual((rows["M-02"]["opening_balance"], rows["M-02"]["year_profit_loss"],
                          rows["M-02"]["closing_balance"], rows["M-02"]["month_increase"]), (0, 60, 0, 60))
        self.assertEqual(rows["M-03"]["nature"], "")
        again = self.generate("rd-monthly-expense-ledger", {"report_month": "2025-02"}, org=org)
        self.assertNotEqual(again["id"], got["id"])

        got = self.generate("rd-annual-expense-summary", {"year": "2025"}, org=org)
        d = self.ok("GET", "/reports/rd-annual-expense-summary/%d" % got["id"], org=org)
        keys = [i["item_key"] for i in d["items"]]
        self.assertEqual(keys[5:], ["project_type:基础研究", "project_type:应用研究", "project_type:其他"])
        self.assertEqual(d["items"][0]["months"][:3], [40, 0, 0])
        self.assertEqual(d["items"][1]["months"][:3], [0, 67, 999])
        self.assertEqual(d["items"][4]["total"], 1106)
        for year in ("2025年", "25", ""):
            self.fails("POST", "/reports/rd-annual-expense-summary/generate", {"year": year}, 10001, "统计年度格式错误",
                       org=org)

    def test_ledger_of_a_line_whose_text_is_not_utf8_is_stored_and_read_back(self):
        # Bytes another program wrote into the database (GBK for 工资 and a stray byte):
        # the ledger is generated, stored and read back with U+FFFD in their place.
        org = GBK_ORG
        pid = self.project(org, "G-01", "己项目")
        self.imported(org, [["记-1", "2025-03-05", "工资", EXP + "人员人工费用", "己项目", "", 12, 0, None, None]])
        with db(self.srv) as con:
            con.execute("UPDATE journal_entries SET summary = CAST(? AS TEXT) WHERE org_id = ?",
                        (b"\xb9\xa4\xd7\xca-\xff", org))
        want = "\ufffd" * 4 + "-\ufffd"
        got = self.generate("rd-aux-ledger", {"year": "2025", "project_id": pid}, org=org)

        def detail():
            st, _, raw = self.srv.request("GET", "/api/v1/reports/rd-aux-ledger/%d" % got["id"], headers={
                "Authorization": "Bearer " + self.token, "X-Org-ID": str(org)})
            env = json.loads(raw.decode("utf-8"))  # strict: the reply is UTF-8 throughout
            self.assertEqual((st, env["code"]), (200, 0), env)
            self.assertEqual([i["summary"] for i in env["data"]["items"]], [want])
            self.assertEqual(env["data"]["items"][0]["accounting_amount"], 12)

        detail()
        # A row stored with the raw bytes (as before they were replaced) still reads back.
        with db(self.srv) as con:
            rows = con.execute("SELECT id, CAST(row_json AS BLOB) FROM aggregate_report_rows WHERE report_id = ?",
                               (got["id"],)).fetchall()
            for rid, doc in rows:
                if "\ufffd".encode() in doc:
                    con.execute("UPDATE aggregate_report_rows SET row_json = CAST(? AS TEXT) WHERE id = ?",
                                (doc.replace("\ufffd".encode(), b"\xff"), rid))
        detail()
        _, _, raw = self.srv.request("GET", "/api/v1/journal-entries", headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(org)})
        self.assertEqual([e["summary"] for e in json.loads(raw.decode("utf-8"))["data"]], [want])



class WithoutRoot(OrgCalls, unittest.TestCase):
    """A database whose system tree has no "研发支出" root (renamed here)."""
    ORG = NOROOT_ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "noroot", "Noroot-pass-123", orgs=(NOROOT_ORG,))
        add_role(cls.srv, uid, "ROL-NOROOT", KEYS)
        cls.token = cls.c.token("noroot", "Noroot-pass-123")
        with db(cls.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('N-1', '无根项目', ?)",
                              (NOROOT_ORG,)).lastrowid
            con.execute("UPDATE account_subjects SET name = '研发支出（停用）' WHERE name = '研发支出'")
            for code, debit in (("4301010101", 10), ("4301020101", 4)):
                con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, debit, credit)"
                            " VALUES (?, ?, ?, '2025-05-01', ?, 0)", (NOROOT_ORG, pid, code, debit))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_answers_without_root(self):
        self.fails("POST", "/reports/rd-monthly-expense-ledger/generate", {"report_month": "2025-05"}, 10001,
                   "当前公司暂无「研发支出」科目，无法统计")
        self.fails("POST", "/reports/rd-aux-summary/generate", {"year": "2025"}, 10001, "2025 年暂无研发支出序时账")
        # The annual summary still classifies the standard codes.
        got = self.ok("POST", "/reports/rd-annual-expense-summary/generate", {"year": "2025"})
        d = self.ok("GET", "/reports/rd-annual-expense-summary/%d" % got["id"])
        self.assertEqual((d["items"][0]["months"][4], d["items"][1]["months"][4]), (10, 4))
        self.assertEqual(d["items"][-1]["item_key"], "project_type:未分类")


if __name__ == "__main__":
    unittest.main()
