"""Stored reports over HTTP on the running server: the report frame (organisation, module
keys first, bodies, deletion by the creator, row sources under the report's key, archive
options), the worktime report and the monthly salary allocation with its two regroupings,
over work logs written through the work-log routes and HR files made with openpyxl."""
import datetime
import json
import unittest
import uuid

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server
from hr_test import ATTENDANCE, SALARY, workbook

ORG, ORG_B, ORG_C = 260, 261, 262
YEAR = datetime.date.today().year
KEYS = ("hr", "report_worktime", "report_rd_salary_allocation", "report_rd_labor_cost_summary",
        "report_rd_cost_center_allocation")
LOCKED = ("当月研发人工成本报表已生成，不能新增、删除、调整工时或变更生效状态；已有单据的非工时内容可用「完善」"
          "（2025-03 已生成「研发月度人工成本分配统计」；如需调整工时，请先在报表页面删除该月报表）")


class ReportServer(OrgCalls):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.maker = add_user(cls.srv, "rpmaker", "Rp-pass-123", orgs=(ORG, ORG_B, ORG_C))
        add_role(cls.srv, cls.maker, "ROL-RP", KEYS)
        cls.token = cls.c.token("rpmaker", "Rp-pass-123")
        other = add_user(cls.srv, "rpother", "Rp-pass-456", orgs=(ORG,))
        add_role(cls.srv, other, "ROL-RP-OTHER", KEYS)
        cls.other = cls.c.token("rpother", "Rp-pass-456")
        add_user(cls.srv, "rpnokey", "Rp-pass-789", orgs=(ORG,))
        cls.nokey = cls.c.token("rpnokey", "Rp-pass-789")
        add_role(cls.srv, add_user(cls.srv, "rpnoorg", "Rp-pass-000"), "ROL-RP-NOORG", KEYS)
        cls.noorg = cls.c.token("rpnoorg", "Rp-pass-000")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    @classmethod
    def add_project(cls, org=ORG, grant=True, name=None):
        with db(cls.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                              ("PRJ-RP-" + uuid.uuid4().hex[:8], name or "报表项目", org)).lastrowid
            if grant:
                con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized)"
                            " VALUES (?, ?, 1)", (cls.maker, pid))
        return pid

    def raw(self, method, path, body, org=ORG, token=None):
        h = {"Authorization": "Bearer " + (token or self.token), "X-Org-ID": str(org)}
        _, _, raw = self.srv.request(method, "/api/v1" + path, body=body, headers=h)
        return json.loads(raw)

    def hr_import(self, record_type, rows, org=ORG):
        b = uuid.uuid4().hex
        header = ATTENDANCE if record_type == "attendance" else SALARY
        body = (("--%s\r\nContent-Disposition: form-data; name=\"record_type\"\r\n\r\n%s\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hr.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n") % (b, record_type, b)).encode() + \
            workbook([header] + rows) + ("\r\n--%s--\r\n" % b).encode()
        _, _, raw = self.srv.request("POST", "/api/v1/hr-records/import", body=body, headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(org),
            "Content-Type": "multipart/form-data; boundary=" + b})
        env = json.loads(raw)
        self.assertEqual(env["code"], 0, env)

    def log(self, pid, date, order, tasks, effect=True, org=ORG):
        body = {"work_date": date, "order_numbers": order, "plan": "试制", "tasks": tasks}
        wl = self.ok("POST", "/projects/%d/worklogs" % pid, body, org=org)
        if effect:
            self.ok("POST", "/worklogs/%d/effect" % wl["id"], org=org)
        return wl

    def seeded_log(self, con, pid, date, order, operator, hours):
        wl = con.execute("INSERT INTO work_logs (project_id, code, work_date, order_numbers, status)"
                         " VALUES (?, ?, ?, ?, 'effective')",
                         (pid, "RZ-S-" + uuid.uuid4().hex[:6], date, order)).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, hours) VALUES (?, 1, ?, ?)",
                    (wl, operator, str(hours)))

    def seeded_hr(self, con, org, name, month, hours=None, salary=None):
        if hours is not None:
            con.execute("INSERT INTO hr_monthly_records (org_id, record_type, name, month, work_date, work_hours)"
                        " VALUES (?, 'attendance', ?, ?, ?, ?)", (org, name, month, month + "-01", str(hours)))
        if salary is not None:
            con.execute("INSERT INTO hr_monthly_records (org_id, record_type, name, month, salary,"
                        " social_insurance, housing_fund) VALUES (?, 'social_security', ?, ?, ?, '0', '0')",
                        (org, name, month, str(salary)))


class Frame(ReportServer, unittest.TestCase):
    def test_without_an_organisation(self):
        for path in ("/reports/worktime", "/reports/rd-salary-allocation", "/reports/archive-options"):
            self.assertEqual(self.ok("GET", path, token=self.noorg, org=None), [])
        for method, path in (("GET", "/reports/worktime/1"), ("GET", "/reports/aggregate/1/rows/1/sources"),
                             ("DELETE", "/reports/aggregate/1")):
            self.fails(method, path, None, 10004, "资源不存在", token=self.noorg, org=None)
        for seg in ("worktime", "rd-salary-allocation", "rd-labor-cost-summary", "rd-cost-center-allocation"):
            self.fails("POST", "/reports/%s/generate" % seg, {"report_month": "2025-03", "project_id": 1}, 10001,
                       "缺少组织信息", token=self.noorg, org=None)

    def test_module_key_comes_first_and_the_body_is_not_read(self):
        for method, path, body in (("GET", "/reports/worktime", None), ("GET", "/reports/worktime/abc", None),
                                   ("POST", "/reports/worktime/generate", b"not json")):
            env = self.raw(method, path, body, token=self.nokey)
            self.assertEqual((env["code"], env["message"]), (10003, "无访问权限"), env)

    def test_worktime_bodies_checks_and_numbers(self):
        pid = self.add_project()
        gen = "/reports/worktime/generate"
        for body in (b"", b"[1]", json.dumps({"project_id": str(pid)}).encode()):
            env = self.raw("POST", gen, body)
            self.assertEqual((env["code"], env["message"]), (10001, "参数错误"), (body, env))
        self.assertEqual(self.raw("POST", gen, b"null")["message"], "项目不能为空")
        cases = [
            ({}, 10001, "项目不能为空"),
            ({"project_id": pid, "report_month": "2025-1"}, 10001, "月份格式错误"),
            ({"project_id": self.add_project(ORG_B), "report_month": "2025-03"}, 10001, "项目不存在"),
            ({"project_id": 987654, "report_month": "2025-03"}, 10004, "资源不存在"),
            ({"project_id": self.add_project(grant=False), "report_month": "2025-03"}, 10003, "无访问权限"),
            ({"project_id": pid, "report_month": "2025-03"}, 10001, "所选项目在该月份暂无工作日志"),
        ]
        for body, code, message in cases:
            self.fails("POST", gen, body, code, message)
        self.log(pid, "2025-03-03", "W-1", [], effect=False)
        self.fails("POST", gen, {"project_id": pid, "report_month": "2025-03"}, 10001,
                   "所选项目在该月份的工作日志尚无试制派工记录")
        self.hr_import("attendance", [["周一", "2025-03-04", "08:00", "17:00", 8, ""]])
        draft = self.log(pid, "2025-03-04", "W-1",
                         [{"operator": "周一", "hours": 2.5, "start_time": "08:30", "end_time": ""}], effect=False)
        first = self.ok("POST", gen, {"project_id": pid, "report_month": " 2025-03 "})
        second = self.ok("POST", gen, {"project_id": pid, "report_month": "2025-03"})
        self.assertEqual(list(first), ["ok", "id"])
        detail = self.ok("GET", "/reports/worktime/%d" % first["id"])
        self.assertEqual(detail["report"]["report_no"], "WT-%d-01" % YEAR)
        self.assertEqual(self.ok("GET", "/reports/worktime/%d" % second["id"])["report"]["report_no"],
                         "WT-%d-02" % YEAR)
        self.assertEqual(detail["report"]["total_hours"], 2.5)
        self.assertEqual(detail["report"]["created_by"], self.maker)
        [item] = detail["items"]
        self.assertEqual((item["member_name"], item["time_range"], item["hours"], item["work_log_id"]),
                         ("周一", "08:30", 2.5, draft["id"]))
        # A row's own times are the zero time: stored so in its JSON and read back unchanged
        # (not wrapped round into another year).
        self.assertEqual((item["created_at"], item["updated_at"]), ("0001-01-01T00:00:00Z",) * 2)
        listed = self.ok("GET", "/reports/worktime")
        self.assertEqual([r["id"] for r in listed][:2], [second["id"], first["id"]])
        with db(self.srv) as con:
            row = con.execute("SELECT id, row_key, row_json FROM aggregate_report_rows WHERE report_id = ?",
                              (first["id"],)).fetchone()
        self.assertRegex(row[1], r"^work-log-%d-task-\d+$" % draft["id"])
        stored = json.loads(row[2])
        self.assertEqual((stored["created_at"], stored["updated_at"]), ("0001-01-01T00:00:00Z",) * 2)
        sources = self.ok("GET", "/reports/aggregate/%d/rows/%d/sources" % (first["id"], row[0]))
        self.assertEqual([(s["source_type"], s["source_id"]) for s in sources], [("work_log", draft["id"])])
        # The report's own key guards its sources and its deletion.
        for method in ("GET", "DELETE"):
            path = ("/reports/aggregate/%d/rows/%d/sources" % (first["id"], row[0]) if method == "GET"
                    else "/reports/aggregate/%d" % first["id"])
            self.fails(method, path, None, 10003, "无访问权限", token=self.nokey)
        self.fails("GET", "/reports/rd-salary-allocation/%d" % first["id"], None, 10004, "资源不存在")
        self.fails("GET", "/reports/worktime/abc", None, 10004, "资源不存在")
        self.fails("DELETE", "/reports/aggregate/%d" % first["id"], None, 10003, "只能删除自己生成的报表",
                   token=self.other)
        self.assertEqual(self.ok("DELETE", "/reports/aggregate/%d" % first["id"]), {"ok": True})
        self.fails("GET", "/reports/worktime/%d" % first["id"], None, 10004, "资源不存在")

    def test_archive_options_count_pdf_and_images(self):
        with db(self.srv) as con:
            rid = con.execute("INSERT INTO aggregate_reports (org_id, report_type, report_no) VALUES (?, 'worktime', ?)",
                              (ORG_C, "WT-X-1")).lastrowid
            for url in ("/uploads/a.pdf", "/uploads/b.pdf", "/uploads/c.docx", "https://h/p/X.PNG?a=1#f"):
                con.execute("INSERT INTO attachments (org_id, owner_type, owner_id, name, file_url)"
                            " VALUES (?, 'report', ?, 'f', ?)", (ORG_C, rid, url))
        [opt] = self.ok("GET", "/reports/archive-options", org=ORG_C)
        self.assertEqual((opt["id"], opt["bindable_count"], opt["report_type_label"]), (rid, 3, "项目月度工时统计"))


class SalaryAllocation(ReportServer, unittest.TestCase):
    def test_allocation_sources_and_the_month_lock(self):
        p1, p2 = self.add_project(name="甲项目"), self.add_project(name="乙项目")
        self.hr_import("attendance", [["张三", "2025-03-05", "08:00", "17:00", 8, ""],
                                      ["李四", "2025-03-05", "08:00", "17:00", 8, ""]])
        self.hr_import("social_security", [["张三", "2025-03", 10000, 2000, 1000]])
        gen = "/reports/rd-salary-allocation/generate"
        self.log(p1, "2025-05-05", "D-1", [{"operator": "张三", "hours": 0}], effect=False)
        self.fails("POST", gen, {"report_month": "2025-05"}, 10001, "所选月份暂无已生效的研发日志")
        self.fails("POST", gen, {"report_month": "2025-1"}, 10001, "月份格式错误")
        self.log(p1, "2025-03-05", "A，B",
                 [{"operator": "张三", "hours": 3, "start_time": "08:00", "end_time": "11:00"}])
        self.log(p2, "2025-03-05", "X1、X2、X3", [{"operator": "李四", "hours": 1}])
        rid = self.ok("POST", gen, {"report_month": "2025-03"})["id"]
        d = self.ok("GET", "/reports/rd-salary-allocation/%d" % rid)
        self.assertEqual(d["report"]["report_no"], "RS-%d-01" % YEAR)
        self.assertEqual(d["report"]["report_month"], "2025-03")
        rows = [(i["member_name"], i["order_number"], i["rd_hours"], i["ratio"], i["rd_salary"])
                for i in d["items"]]
        self.assertEqual(rows, [("张三", "A", 1.5, 0.1875, 1875), ("张三", "B", 1.5, 0.1875, 1875),
                                ("李四", "X1", 0.3333, 0.041663, 0), ("李四", "X2", 0.3333, 0.041663, 0),
                                ("李四", "X3", 0.3333, 0.041663, 0)])
        with db(self.srv) as con:
            period = con.execute("SELECT period_value FROM aggregate_reports WHERE id = ?", (rid,)).fetchone()[0]
            row_id = con.execute("SELECT id FROM aggregate_report_rows WHERE report_id = ? AND seq = 1",
                                 (rid,)).fetchone()[0]
        self.assertEqual(period, "2025-03")
        sources = self.ok("GET", "/reports/aggregate/%d/rows/%d/sources" % (rid, row_id))
        self.assertEqual([s["source_type"] for s in sources], ["work_log", "attendance", "social_security"])
        meta = json.loads(sources[0]["meta_json"])
        self.assertEqual((meta["hours"], meta["order_number"], meta["time_range"]), (1.5, "A", "08:00-11:00"))
        self.assertEqual(json.loads(sources[2]["meta_json"])["salary"], 10000)

        body = {"work_date": "2025-03-05", "order_numbers": "A", "plan": "试制", "tasks": []}
        self.fails("POST", "/projects/%d/worklogs" % p1, body, 10001, LOCKED)
        self.ok("DELETE", "/reports/aggregate/%d" % rid)
        self.ok("POST", "/projects/%d/worklogs" % p1, body)

    def test_over_the_limit_regroupings_and_cost_centres(self):
        pa, pb = self.add_project(ORG_B, name="丙"), self.add_project(ORG_B, name="丁")
        with db(self.srv) as con:
            # More hours than attendance: the hour budget of the work-log routes forbids them.
            self.seeded_log(con, pa, "2025-04-01", "1200-01", "王五", 100)
            self.seeded_log(con, pb, "2025-04-02", "1400-07", "王五", 80)
            self.seeded_hr(con, ORG_B, "王五", "2025-04", hours=160, salary=16000)
            self.seeded_log(con, pa, "2025-06-01", "1200-01", "赵六", 4)
            self.seeded_log(con, pb, "2025-06-01", "1400-07", "钱七", 4)
            self.seeded_log(con, pb, "2025-06-02", "", "孙八", 4)
            for name in ("赵六", "钱七", "孙八"):
                self.seeded_hr(con, ORG_B, name, "2025-06", hours=8, salary=8000)
            con.execute("INSERT INTO members (org_id, code, name, cost_center_code, cost_center_name)"
                        " VALUES (?, 'M-RP-1', '赵六', 'C01', '研发一部')", (ORG_B,))
            std = con.execute("SELECT id FROM account_subjects WHERE name = '人员人工费用' ORDER BY id").fetchone()[0]
            subjects = [{"code": "5001", "path": "研发支出/资本化支出/工资"},
                        {"code": "5002", "path": "研发支出-资本化支出-社会保险"},
                        {"code": "6001", "path": "研发支出—费用化支出—工资"},
                        {"code": "6002", "path": "研发支出>费用化支出>社会保险"},
                        {"code": "6009", "path": "研发支出-费用化支出-社会保险"}]
            con.execute("INSERT INTO account_subject_mappings (org_id, standard_subject_id, mapped_subjects_json)"
                        " VALUES (?, ?, ?)", (ORG_B, std, json.dumps(subjects, ensure_ascii=False)))
        rid = self.ok("POST", "/reports/rd-salary-allocation/generate", {"report_month": "2025-04"}, org=ORG_B)["id"]
        items = self.ok("GET", "/reports/rd-salary-allocation/%d" % rid, org=ORG_B)["items"]
        self.assertEqual([(i["rd_hours"], i["ratio"], i["ratio_over_limit"], i["rd_salary"], i["total_salary"])
                          for i in items], [(100, 0.625, True, 0, 16000), (80, 0.5, True, 0, 16000)])

        rl = self.ok("POST", "/reports/rd-labor-cost-summary/generate", {"report_month": "2025-06"}, org=ORG_B)["id"]
        d = self.ok("GET", "/reports/rd-labor-cost-summary/%d" % rl, org=ORG_B)
        self.assertEqual(d["report"]["report_no"], "RL-%d-01" % YEAR)
        self.assertEqual([(i["order_number"], i["salary_amount"], i["salary_subject_no"], i["social_subject_no"],
                           i["housing_subject_no"]) for i in d["items"]],
                         [("1200-01", 4000, "5001", "5002", ""), ("1400-07", 4000, "6001", "6002", ""),
                          ("", 4000, "", "", "")])
        rc = self.ok("POST", "/reports/rd-cost-center-allocation/generate", {"report_month": "2025-06"},
                     org=ORG_B)["id"]
        d = self.ok("GET", "/reports/rd-cost-center-allocation/%d" % rc, org=ORG_B)
        self.assertEqual([(i["cost_center_code"], i["cost_center_name"], i["salary_amount"]) for i in d["items"]],
                         [("C01", "研发一部", 4000), ("", "", 8000)])
        self.assertEqual([r["id"] for r in self.ok("GET", "/reports/rd-cost-center-allocation", org=ORG_B)], [rc])


if __name__ == "__main__":
    unittest.main()
