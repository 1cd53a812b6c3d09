"""The person- and equipment-hour reports over HTTP on the running server: person ratio,
annual worktime, equipment usage time, project headcount and the monthly worktime
summary; generated, listed, read and refused. Records are written straight into the
tables, as the report routes read them."""
import datetime
import json
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server

ORG, EMPTY_ORG = 270, 271
YEAR = datetime.date.today().year
KEYS = ("report_rd_project_person_ratio", "report_rd_annual_worktime", "report_equipment_usage_time",
        "report_project_headcount", "report_rd_monthly_worktime_summary")


def seed(srv):
    """Projects, logs, HR records, members and equipment of the organisation; gives ids."""
    with db(srv) as con:
        def project(code, name):
            return con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                               (code, name, ORG)).lastrowid

        def log(pid, date, tasks, status="effective", orders=""):
            wid = con.execute(
                "INSERT INTO work_logs (project_id, code, work_date, status, order_numbers) VALUES (?, ?, ?, ?, ?)",
                (pid, "RZ-H-%d-%s" % (pid, date + status + orders), date, status, orders)).lastrowid
            for i, t in enumerate(tasks):
                op, hours, equipment_id, equipment, member_id = (tuple(t) + (None, "", None))[:5]
                con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, hours, equipment_id, equipment,"
                            " operator_member_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            (wid, i + 1, op, hours, equipment_id, equipment, member_id))

        def hr(kind, name, month, hours=0, salary=0, social=0, housing=0):
            con.execute("INSERT INTO hr_monthly_records (org_id, record_type, name, month, work_date, work_hours,"
                        " salary, social_insurance, housing_fund) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (ORG, kind, name, month, month + "-01", hours, salary, social, housing))

        # Members with chosen ids: the position of the smaller id leads the headcount.
        con.execute("INSERT INTO members (id, code, org_id, name, position) VALUES (27007, 'MB-H7', ?, '张三', '工程师')",
                    (ORG,))
        con.execute("INSERT INTO members (id, code, org_id, name, position) VALUES (27003, 'MB-H3', ?, '李四', '技术员')",
                    (ORG,))
        oven = con.execute("INSERT INTO equipments (org_id, code, name) VALUES (?, 'SB-H-01', '烘箱')",
                           (ORG,)).lastrowid
        a, b = project("PH-A", "甲项目"), project("PH-B", "乙项目")
        month = "%d-03" % YEAR
        log(a, month + "-02", [("张三", 120, oven, "", 27007), ("李四", 2, None, "", 27003)])
        log(b, month + "-03", [("张三", 80, None, "烘箱", 27007), ("外来人员", 1)])
        log(b, month + "-04", [("张三", 999)], status="draft")
        hr("attendance", "张三", month, hours=100)
        hr("attendance", " 张三", "%d-04" % YEAR, hours=60)
        hr("social_security", "张三", month, salary=12000, social=3000, housing=1000)
    return {"oven": oven, "a": a, "b": b, "month": month}


class HourReports(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "hours", "Hours-pass-123", orgs=(ORG, EMPTY_ORG))
        add_role(cls.srv, uid, "ROL-HOURS", ("report",) + KEYS)
        cls.token = cls.c.token("hours", "Hours-pass-123")
        add_user(cls.srv, "nokeys", "Nokeys-pass-123", orgs=(ORG,))
        cls.nokeys = cls.c.token("nokeys", "Nokeys-pass-123")
        add_role(cls.srv, add_user(cls.srv, "hoursnoorg", "Noorg-pass-123"), "ROL-HOURS-NOORG", KEYS)
        cls.noorg = cls.c.token("hoursnoorg", "Noorg-pass-123")
        cls.ids = seed(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def generate(self, seg, body=None, **kw):
        return self.ok("POST", "/reports/%s/generate" % seg, {} if body is None else body, **kw)

    def detail(self, seg, rid):
        return self.ok("GET", "/reports/%s/%d" % (seg, rid))

    def test_person_ratio_flags_more_hours_than_attendance(self):
        got = self.generate("rd-project-person-ratio")
        self.assertEqual(set(got), {"ok", "id"})
        d = self.detail("rd-project-person-ratio", got["id"])
        self.assertRegex(d["report"]["report_no"], r"^PP-%d-\d{2}$" % YEAR)
        self.assertEqual(d["report"]["generated_by"], "hours")
        zs = d["items"][0]
        self.assertEqual(zs["member_name"], "张三")
        self.assertEqual((zs["rd_hours"], zs["attendance_hours"], zs["cost"]), (200, 160, 16000))
        self.assertEqual((zs["ratio"], zs["allocated"], zs["ratio_over_limit"]), (1.25, 20000, True))
        self.assertEqual((zs["department"], zs["member_code"], zs["member_id"]), ("工程师", "MB-H7", 27007))
        self.assertEqual(zs["projects"], "乙项目、甲项目")
        self.assertEqual([i["seq"] for i in d["items"]], list(range(1, len(d["items"]) + 1)))
        # Without a member record: no id, sorted after the people with a department.
        self.assertEqual((d["items"][-1]["member_name"], d["items"][-1]["member_id"]), ("外来人员", None))
        listed = self.ok("GET", "/reports/rd-project-person-ratio")
        self.assertEqual(listed[0]["id"], got["id"])
        self.assertNotIn("report_json", listed[0])

    def test_annual_worktime_year_defaults_and_refusals(self):
        got = self.generate("rd-annual-worktime", {"year": " "})
        d = self.detail("rd-annual-worktime", got["id"])
        self.assertEqual(d["report"]["year"], str(YEAR))
        self.assertEqual([(i["member_name"], i["annual_hours"]) for i in d["items"]],
                         [("李四", 2), ("张三", 200), ("外来人员", 1)])  # by member code, blank code last
        for body, code, message in [({"year": "25"}, 10001, "年份格式错误"),
                                    ({"year": "20x5"}, 10001, "年份格式错误"),
                                    ({"year": 2025}, 10001, "参数错误"),
                                    ({"year": "1999"}, 10001, "1999 年暂无已生效的研发日志试制派工工时，无法统计")]:
            self.fails("POST", "/reports/rd-annual-worktime/generate", body, code, message)

    def test_equipment_by_id_and_by_name_is_one_item(self):
        m = self.ids["month"]
        got = self.generate("equipment-usage-time", {"start_date": m + "-01", "end_date": m + "-31"})
        d = self.detail("equipment-usage-time", got["id"])
        self.assertEqual(d["items"], [dict(d["items"][0], equipment_id=self.ids["oven"], equipment_code="SB-H-01",
                                           equipment_name="烘箱", used_hours=200, seq=1)])
        self.assertEqual((d["report"]["start_date"], d["report"]["end_date"]), (m + "-01", m + "-31"))
        with db(self.srv) as con:
            period = con.execute("SELECT period_value FROM aggregate_reports WHERE id = ?", (got["id"],)).fetchone()[0]
        self.assertEqual(period, "%s-01~%s-31" % (m, m))
        y = YEAR - 1
        for body, message in [
                ({"start_date": "%d-01-01" % y, "end_date": "%d-03-31" % y},
                 "%d-01-01 至 %d-03-31 期间暂无已生效且填写了设备的研发日志，无法统计" % (y, y)),
                ({"start_date": "", "end_date": m + "-31"}, "请选择统计期间"),
                ({"start_date": m + "-1", "end_date": m + "-31"}, "期间开始日期格式错误"),
                ({"start_date": m + "-02", "end_date": m + "-01"}, "期间开始日期不能晚于结束日期")]:
            self.fails("POST", "/reports/equipment-usage-time/generate", body, 10001, message)

    def test_headcount_positions_and_body_not_read(self):
        _, _, raw = self.srv.request("POST", "/api/v1/reports/project-headcount/generate", body=b"not json",
                                     headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})
        env = json.loads(raw)
        self.assertEqual(env["code"], 0, env)
        d = self.detail("project-headcount", env["data"]["id"])
        self.assertEqual(d["report"]["positions"], ["技术员", "工程师", "未填写"])
        self.assertEqual([(i["project_code"], i["counts"], i["total"]) for i in d["items"]],
                         [("PH-A", {"工程师": 1, "技术员": 1}, 2), ("PH-B", {"工程师": 1, "未填写": 0}, 1)])

    def test_monthly_summary_counts_a_two_project_person_once(self):
        got = self.generate("rd-monthly-worktime-summary", {"report_month": " %s " % self.ids["month"]})
        d = self.detail("rd-monthly-worktime-summary", got["id"])
        r = d["report"]
        self.assertEqual((r["report_month"], r["member_count"]), (self.ids["month"], 3))
        self.assertEqual((r["total_rd_hours"], r["total_attendance_hours"], r["ratio"]), (203, 100, 2.03))
        zs = [i for i in d["items"] if i["member_name"] == "张三"]
        self.assertEqual([(i["project_name"], i["attendance_hours"], i["ratio"]) for i in zs],
                         [("乙项目", 100, 0.8), ("甲项目", 100, 1.2)])
        self.fails("POST", "/reports/rd-monthly-worktime-summary/generate", {"report_month": "2025-1"},
                   10001, "月份格式错误")

    def test_frame_without_organisation_or_key(self):
        for seg in ("rd-project-person-ratio", "project-headcount"):
            self.fails("POST", "/reports/%s/generate" % seg, {}, 10001, "缺少组织信息", token=self.noorg, org=None)
            self.assertEqual(self.ok("GET", "/reports/" + seg, token=self.noorg, org=None), [])
            self.fails("GET", "/reports/%s/1" % seg, None, 10004, token=self.noorg, org=None)
            for method, path in [("GET", "/reports/" + seg), ("GET", "/reports/%s/1" % seg),
                                 ("POST", "/reports/%s/generate" % seg)]:
                self.fails(method, path, {}, 10003, "无访问权限", token=self.nokeys)
        self.fails("POST", "/reports/rd-project-person-ratio/generate", {}, 10001,
                   "当前公司的研发日志尚无已生效的试制派工工时，无法统计", org=EMPTY_ORG)
        self.fails("POST", "/reports/project-headcount/generate", {}, 10001,
                   "当前公司的研发日志尚无关联研发人员的试制派工记录，无法统计", org=EMPTY_ORG)
        # A report of one type is not found under another type's route.
        rid = self.generate("project-headcount")["id"]
        self.fails("GET", "/reports/rd-annual-worktime/%d" % rid, None, 10004, "资源不存在")


if __name__ == "__main__":
    unittest.main()
