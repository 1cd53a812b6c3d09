"""The form export GET /projects/form-export over HTTP on the running server: the file
name, the sheet read back by python3-openpyxl with number and text cells where each form
puts them, the refusals and the size limits. Organisations 420-439 only."""
import datetime
import io
import json
import unittest
import urllib.parse

import openpyxl

from auth_test import Client, admin_token, db, join_orgs
from harness import Server


# Per form: its sheet and the titles of its number columns; every other column is text.
FORMS = {
    "project_application": ("立项申请表", {"项目总预算"}),
    "project_members": ("项目成员", set()),
    "project_budget": ("预算表", {"金额"}),
    "project_final_budget": ("决算表", {"金额"}),
    "project_stage_targets": ("阶段目标", {"序号"}),
    "project_goals": ("功能目标", {"序号"}),
    "project_final_goals": ("验收功能目标", {"序号"}),
    "material_estimate": ("研发预估", {"序号", "数量"}),
    "material_receipt": ("收料单", {"序号", "数量", "单价", "金额"}),
    "material_issue": ("发料单", {"序号", "数量", "单价", "金额"}),
    "material_inbound": ("入库单", {"序号", "数量", "单价", "金额"}),
    "material_outbound": ("出库单", {"序号", "数量", "单价", "金额"}),
    "inspection_doc": ("检测单", {"抽样数量"}),
    "work_log": ("工作日志", {"研发数量", "报废数量", "工时"}),
}
DATED = {"material_receipt", "material_issue", "material_inbound", "material_outbound",
         "inspection_doc", "work_log"}
WINDOW = {"start_date": "2024-01-01", "end_date": "2024-01-31"}


class FormExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.admin = admin_token(cls.c, cls.srv)
        with db(cls.srv) as con:
            cls.admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            join_orgs(con, cls.admin_id, range(420, 440))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    # --- helpers

    def get(self, org, **query):
        path = "/api/v1/projects/form-export?" + urllib.parse.urlencode(query)
        return self.srv.request("GET", path, headers={"Authorization": "Bearer " + self.admin,
                                                      "X-Org-ID": str(org)})

    def download(self, org, **query):
        status, headers, body = self.get(org, **query)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["content-type"],
                         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
        disposition = headers["content-disposition"]
        prefix = "attachment; filename*=UTF-8''"
        self.assertTrue(disposition.startswith(prefix), disposition)
        return urllib.parse.unquote(disposition[len(prefix):]), body

    def refusal(self, org, **query):
        status, _, body = self.get(org, **query)
        env = json.loads(body)
        return status, env["code"], env["message"]

    def project(self, con, org, code, name, budget="12.5", status="implementing", granted=True):
        pid = con.execute(
            "INSERT INTO projects (code, org_id, name, budget, status, apply_unit) VALUES (?, ?, ?, ?, ?, ?)",
            (code, org, name, budget, status, "申请单位")).lastrowid
        if granted:
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (self.admin_id, pid))
        return pid

    # --- tests

    def test_application_form_sorts_by_code_and_names_the_file(self):
        org = 420
        with db(self.srv) as con:
            self.project(con, org, "p-1", "小写项目", budget="3")
            self.project(con, org, "P-2", "大写项目", budget="12.5")
            self.project(con, org, "P-0", "未授权项目", granted=False)
        today = datetime.date.today().strftime("%Y%m%d")
        name, body = self.download(org, form="project_application")
        self.assertEqual(name, "立项申请表_%s.xlsx" % today)
        ws = openpyxl.load_workbook(io.BytesIO(body)).active
        self.assertEqual(ws.title, "立项申请表")
        rows = list(ws.iter_rows(values_only=True))
        self.assertEqual(list(rows[0]), ["项目编码", "项目名称", "申请单位", "信用代码", "省份", "城市", "区县",
                                         "详细地址", "项目级别", "项目总预算", "项目领域", "项目类型", "项目状态",
                                         "项目经理", "开始时间", "结束时间", "项目描述"])
        self.assertEqual([(r[0], r[9], r[12]) for r in rows[1:]], [("P-2", 12.5, "实施中"), ("p-1", 3, "实施中")])
        self.assertIsInstance(rows[1][9], float)
        # Both dates name the window in the file, also for a form that is not dated.
        name, _ = self.download(org, form="project_application", **WINDOW)
        self.assertEqual(name, "立项申请表_2024-01-01_2024-01-31_%s.xlsx" % today)
        # The list's filters narrow the projects.
        _, body = self.download(org, form="project_application", keyword="p-2")
        self.assertEqual([r[0] for r in openpyxl.load_workbook(io.BytesIO(body)).active.iter_rows(
            min_row=2, values_only=True)], ["P-2"])

    def test_every_form_has_numbers_exactly_in_its_number_columns(self):
        org = 421
        with db(self.srv) as con:
            p = self.project(con, org, "F-1", "全部表单")
            con.execute("INSERT INTO project_members (project_id, name, invest_months) VALUES (?, '成员', '6')", (p,))
            for sheet in ("budget", "final_budget"):
                s = con.execute("INSERT INTO project_budget_items (project_id, sheet_type, seq, subject, amount)"
                                " VALUES (?, ?, 1, '直接投入费用', '5')", (p, sheet)).lastrowid
                con.execute("INSERT INTO project_budget_items (project_id, sheet_type, parent_id, seq, subject, amount)"
                            " VALUES (?, ?, ?, 2, '设备费', '2.5')", (p, sheet, s))
            con.execute("INSERT INTO project_stage_targets (project_id, sheet_type, seq, target) VALUES (?, 'stage_targets', 1, '阶段')", (p,))
            for sheet in ("goals", "final_goals"):
                con.execute("INSERT INTO project_goal_items (project_id, sheet_type, seq, goal) VALUES (?, ?, 1, '目标')",
                            (p, sheet))
            for n, doc_type in enumerate(("estimate", "receipt", "issue", "inbound", "outbound")):
                d = con.execute("INSERT INTO material_docs (org_id, project_id, doc_type, code, doc_date, status)"
                                " VALUES (?, ?, ?, ?, '2024-01-15', 'effective')",
                                (org, p, doc_type, "D-%d-%d" % (org, n))).lastrowid
                con.execute("INSERT INTO material_doc_items (doc_id, seq, material_code, qty, price, amount)"
                            " VALUES (?, 1, '001', '2', '1.25', '2.5')", (d,))
            d = con.execute("INSERT INTO inspection_docs (org_id, project_id, code, doc_date, sample_qty, materials)"
                            " VALUES (?, ?, 'JC-421', '2024-01-15', 3, '[\"钢\"]')", (org, p)).lastrowid
            con.execute("INSERT INTO inspection_doc_items (doc_id, seq, test_item, conclusion)"
                        " VALUES (?, 1, '常温压力循环', 'qualified')", (d,))
            w = con.execute("INSERT INTO work_logs (project_id, code, work_date, dev_qty, work_content, creator)"
                            " VALUES (?, 'RZ-421', '2024-01-15', '4', '<p>一</p><p>二</p>', '甲')", (p,)).lastrowid
            con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, duty_type, done_qty, hours)"
                        " VALUES (?, 1, '乙', 'principal', '0', '7.5')", (w,))
        for form, (sheet, numbers) in FORMS.items():
            with self.subTest(form=form):
                _, body = self.download(org, form=form, **(WINDOW if form in DATED else {}))
                ws = openpyxl.load_workbook(io.BytesIO(body)).active
                self.assertEqual(ws.title, sheet)
                rows = list(ws.iter_rows(values_only=True))
                self.assertGreaterEqual(len(rows), 2)
                headers = rows[0]
                self.assertTrue(numbers <= set(headers), headers)
                for row in rows[1:]:
                    self.assertEqual(len(row), len(headers))
                    for title, value in zip(headers, row):
                        if title in numbers:
                            self.assertIsInstance(value, (int, float), (title, value))
                        else:
                            self.assertTrue(value is None or isinstance(value, str), (title, value))
                if form == "project_budget":
                    self.assertEqual([(r[2], r[5]) for r in rows[1:]], [("1", 2.5), ("1.1", 2.5)])
                if form == "inspection_doc":
                    self.assertEqual((rows[1][9], rows[1][11], rows[1][13]), ("钢", "常温压力循环试验", "合格"))
                if form == "work_log":
                    self.assertEqual((rows[1][5], rows[1][6], rows[1][18], rows[1][25]), ("已签 0/1", "乙", "一\n二", 7.5))

    def test_refusals(self):
        cases = [
            ({}, "请选择要下载的表单"),
            ({"form": "no_such_form"}, "请选择要下载的表单"),
            ({"form": "work_log", "start_date": "2024-01-01"}, "请选择时间段"),
            ({"form": "inspection_doc", "end_date": "2024-01-01", "start_date": "  "}, "请选择时间段"),
            ({"form": "work_log", "start_date": "2024-02-01", "end_date": "2024-01-31"}, "开始日期不能晚于结束日期"),
            ({"form": "project_goals", "start_date": "2024-02-30"}, "开始日期格式不正确"),
            ({"form": "project_goals", "end_date": "2024/01/01"}, "结束日期格式不正确"),
        ]
        for query, message in cases:
            with self.subTest(query=query):
                self.assertEqual(self.refusal(422, **query), (400, 10001, message))

    def test_row_limits(self):
        org = 423
        with db(self.srv) as con:
            p = self.project(con, org, "L-1", "大量")
            con.executemany("INSERT INTO project_stage_targets (project_id, sheet_type, seq) VALUES (?, 'stage_targets', ?)",
                            [(p, n) for n in range(50000)])
            w = con.execute("INSERT INTO work_logs (project_id, code, work_date) VALUES (?, 'RZ-L', '2024-01-02')",
                            (p,)).lastrowid
            con.executemany("INSERT INTO work_log_tasks (work_log_id, seq) VALUES (?, ?)",
                            [(w, n) for n in range(17857)])
        _, body = self.download(org, form="project_stage_targets")
        ws = openpyxl.load_workbook(io.BytesIO(body), read_only=True).active
        self.assertEqual(sum(1 for _ in ws.iter_rows(values_only=True)), 50001)
        _, body = self.download(org, form="work_log", **WINDOW)
        ws = openpyxl.load_workbook(io.BytesIO(body), read_only=True).active
        self.assertEqual(sum(1 for _ in ws.iter_rows(values_only=True)), 17858)
        with db(self.srv) as con:
            con.execute("INSERT INTO project_stage_targets (project_id, sheet_type, seq) VALUES (?, 'stage_targets', 50000)", (p,))
            con.execute("INSERT INTO work_log_tasks (work_log_id, seq) VALUES (?, 17857)", (w,))
        self.assertEqual(self.refusal(org, form="project_stage_targets"),
                         (400, 10001, "导出数据量超过 5 万行，请缩短时间段后重试"))
        self.assertEqual(self.refusal(org, form="work_log", **WINDOW),
                         (400, 10001, "导出数据量超过上限，请缩短时间段后重试"))

    def test_without_grants_only_the_header_row(self):
        org = 424
        with db(self.srv) as con:
            self.project(con, org, "N-1", "未授权", granted=False)
        _, body = self.download(org, form="project_members")
        rows = list(openpyxl.load_workbook(io.BytesIO(body)).active.iter_rows(values_only=True))
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][-1], "投入时间(月)")


if __name__ == "__main__":
    unittest.main()
