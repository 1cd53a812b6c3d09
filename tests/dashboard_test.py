"""The dashboard, the project overview, the project ledger and the worktime-ratio preview
over HTTP on the running server, on records written straight into its database."""
import datetime
import unittest
import urllib.parse

from auth_test import Client, add_user, admin_token, db
from harness import Server

YEAR = str(datetime.date.today().year)
LABELS = ["0\u201330 天", "30\u201360 天", "60\u201390 天", "90\u2013120 天", "120\u2013150 天",
          "150\u2013183 天", "\u2265183 天"]


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.admin = admin_token(cls.c, cls.srv)
        # Asked before the administrator joins any company.
        cls.no_company = {p: cls.c.call("GET", p, token=cls.admin)[1]
                          for p in ("/dashboard", "/dashboard/project-rd-ratio?year=2024",
                                    "/dashboard/rd-worktime-progress")}
        add_user(cls.srv, "viewer", "Viewer-pass-1", orgs=(440,))
        cls.viewer = cls.c.token("viewer", "Viewer-pass-1")
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            for org in (440, 441, 442, 443):
                con.execute("INSERT OR IGNORE INTO organizations (id, code, name) VALUES (?, ?, ?)",
                            (org, "ORG-%d" % org, "公司%d" % org))
                con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (org, admin_id))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def call(self, path, org=440, token=None):
        headers = {"X-Org-ID": str(org)} if org else {}
        return self.c.call("GET", path, token=token or self.admin, headers=headers)[1]

    def ok(self, path, org=440):
        env = self.call(path, org)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def project(self, org, code, budget=0, status="implementing"):
        st, env = self.c.call("POST", "/projects", {"name": "项目" + code}, token=self.admin,
                              headers={"X-Org-ID": str(org)})
        self.assertEqual(env["code"], 0, env)
        pid = env["data"]["id"]
        with db(self.srv) as con:
            con.execute("UPDATE projects SET code = ?, budget = ?, status = ? WHERE id = ?",
                        (code, budget, status, pid))
        return pid

    def entries(self, org, rows):
        """rows: (project id or None, account code, date, debit, credit)."""
        with db(self.srv) as con:
            for pid, code, date, debit, credit in rows:
                con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, debit, credit)"
                            " VALUES (?, ?, ?, ?, ?, ?)", (org, pid, code, date, debit, credit))

    def work_log(self, pid, status, date, tasks, code="RZ-1"):
        """tasks: (operator, hours); the first is the principal task."""
        with db(self.srv) as con:
            lid = con.execute("INSERT INTO work_logs (project_id, code, work_date, status) VALUES (?, ?, ?, ?)",
                              (pid, code, date, status)).lastrowid
            for i, (op, hours) in enumerate(tasks):
                con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, hours, duty_type)"
                            " VALUES (?, ?, ?, ?, ?)", (lid, i + 1, op, hours, "principal" if i == 0 else "collaborator"))
        return lid

    def test_without_a_company_every_figure_is_zero(self):
        env = self.no_company["/dashboard"]
        self.assertEqual(env["code"], 0, env)
        d = env["data"]
        self.assertEqual(d["stage_counts"], {"approving": 0, "implementing": 0, "accepting": 0, "completed": 0})
        self.assertEqual(d["metrics"], {"rd_expense": 0, "direct_input_expense": 0, "staff_count": 0, "project_count": 0})
        self.assertEqual(d["rd_cost"], {"rd_expense": 0, "labor_cost": 0, "labor_hours": 0})
        self.assertEqual(d["achievements"], {"software_copyright": 0, "patent": 0, "paper": 0, "new_product": 0})
        self.assertEqual(d["alerts"], [{"text": "暂无超预算项目", "budget": 0, "actual": 0}])
        self.assertEqual(d["budget_compare"], [])
        ratio = self.no_company["/dashboard/project-rd-ratio?year=2024"]["data"]
        self.assertEqual(ratio, {"year": "2024", "years": ["2024"], "total": 0, "items": []})
        progress = self.no_company["/dashboard/rd-worktime-progress"]["data"]
        self.assertEqual(progress["year"], YEAR)
        self.assertEqual([b["count"] for b in progress["buckets"]], [0] * 7)

    def test_the_module_key_is_required(self):
        for path in ("/dashboard", "/dashboard/project-rd-ratio", "/dashboard/rd-worktime-progress"):
            env = self.call(path, token=self.viewer)
            self.assertEqual(env["code"], 10003, (path, env))

    def test_overrun_alerts_and_budget_against_actual(self):
        a = self.project(440, "A-1", 0.05)
        b = self.project(440, "A-2", 1)
        c = self.project(440, "A-3", 1)
        self.entries(440, [(a, "43010201", "2024-01-02", 612.5, 0),
                           (b, "43010205", "2024-01-02", 10000, 0),
                           (c, "43010205", "2024-01-02", 10000.01, 0)])
        d = self.ok("/dashboard")
        self.assertEqual(d["alerts"], [
            {"project_id": a, "text": "项目A-1 项目花费已超预算 23%", "budget": 0.05, "actual": 0.06},
            {"project_id": c, "text": "项目A-3 项目花费已超预算 1%", "budget": 1, "actual": 1}])
        self.assertEqual([(i["project_code"], i["budget"], i["actual"]) for i in d["budget_compare"]],
                         [("A-1", 0.05, 0.06), ("A-2", 1, 1), ("A-3", 1, 1)])
        self.assertEqual(d["stage_counts"]["implementing"], 3)
        self.assertAlmostEqual(d["metrics"]["rd_expense"], 20612.51)

    def test_yearly_views(self):
        small = self.project(441, "P-S")
        big = self.project(441, "P-B")
        p10 = self.project(441, "P-010")
        p2 = self.project(441, "P-002")
        self.entries(441, [(small, "43010201", YEAR + "-02-01", 49, 0),
                           (big, "43010201", YEAR + "-02-01", 10000, 0),
                           (p10, "43010201", "2021-02-01", 500, 0),
                           (p2, "43010201", "2021-03-01", 500, 0)])
        r = self.ok("/dashboard/project-rd-ratio?year=20x4", org=441)
        self.assertEqual(r["year"], YEAR)
        self.assertEqual(r["years"], [YEAR, "2021"])
        self.assertEqual(r["total"], 1)
        self.assertEqual([i["project_code"] for i in r["items"]], ["P-B"])
        r = self.ok("/dashboard/project-rd-ratio?year=2021", org=441)
        self.assertEqual([i["project_code"] for i in r["items"]], ["P-002", "P-010"])

        for op, hours in (("甲", 240), ("乙", 1464), ("丙", 1463.9)):
            self.work_log(big, "effective", YEAR + "-03-01", [(op, hours)])
        self.work_log(big, "draft", YEAR + "-03-01", [("丁", 2000)])
        p = self.ok("/dashboard/rd-worktime-progress?year=" + YEAR, org=441)
        self.assertEqual([b["label"] for b in p["buckets"]], LABELS)
        self.assertEqual([b["key"] for b in p["buckets"]][-1], "183+")
        self.assertEqual([b["count"] for b in p["buckets"]], [0, 1, 0, 0, 0, 1, 1])
        self.assertEqual((p["reached_count"], p["log_person_count"], p["target_days"], p["hours_per_day"]),
                         (1, 3, 183, 8))

    def test_overview(self):
        pid = self.project(442, "O-1")
        o = self.ok("/projects/%d/overview" % pid, org=442)
        self.assertEqual(o["counts"]["material_docs"], {"inbound": 0, "issue": 0, "outbound": 0, "receipt": 0})
        self.assertEqual(o["counts"]["documents"], {})
        self.assertEqual(o["counts"]["work_logs"], {"total": 0, "effective": 0, "hours": 0})
        self.assertEqual(o["counts"]["signing"], {"total": 0, "signed": 0, "unsigned": []})
        self.assertEqual(o["events"], [])

        lid = self.work_log(pid, "effective", "2024-05-06", [("甲", 2), ("乙", 3), ("丙", 1)], code="RZ-2024-01")
        self.work_log(pid, "draft", "2024-05-07", [("丁", 4)], code="RZ-2024-02")
        with db(self.srv) as con:
            con.execute("INSERT INTO user_sign_tokens (target_type, target_id, signer_name, token, used_at)"
                        " VALUES ('worklog', ?, '乙', 'tok-overview', CURRENT_TIMESTAMP)", (lid,))
        o = self.ok("/projects/%d/overview" % pid, org=442)
        self.assertEqual(o["counts"]["work_logs"], {"total": 2, "effective": 1, "hours": 10})
        self.assertEqual(o["counts"]["signing"], {"total": 3, "signed": 1, "unsigned": [
            {"log_id": lid, "code": "RZ-2024-01", "work_date": "2024-05-06", "signer_name": "甲"},
            {"log_id": lid, "code": "RZ-2024-01", "work_date": "2024-05-06", "signer_name": "丙"}]})
        self.assertEqual([e["date"] for e in o["events"]], ["2024-05-07", "2024-05-06"])

    def test_ledger_and_the_project_gate(self):
        pid = self.project(443, "L-1")
        self.entries(443, [(pid, "43010201", "2024-03-02", 100, 0), (pid, "43010201", "2024-03-20", 0, 30)])
        rows = self.ok("/projects/%d/ledger?year=%s" % (pid, urllib.parse.quote(" 2024 ")), org=443)
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["month_03"], 70)
        self.assertEqual([rows[0]["month_%02d" % m] for m in range(1, 13) if m != 3], [0] * 11)
        self.assertEqual((rows[0]["seq"], rows[0]["expense"], rows[0]["year"]), (1, "人员人工费用", "2024"))
        self.assertEqual(self.ok("/projects/%d/ledger" % pid, org=443)[0]["year"], "2024")
        for bad in ("24", "2024-01"):
            env = self.call("/projects/%d/ledger?year=%s" % (pid, bad), org=443)
            self.assertEqual((env["code"], env["message"]), (10001, "年份格式不正确"), bad)

        compare = self.ok("/projects/%d/budget-compare" % pid, org=443)
        self.assertEqual(sorted(compare), ["items", "report"])
        ratio = self.ok("/projects/%d/rd-worktime-ratio" % pid, org=443)
        self.assertEqual((ratio["project_id"], ratio["project_code"], ratio["rows"]), (pid, "L-1", []))

        # A project of another company is not found from this one.
        for path in ("ledger", "budget-compare", "rd-worktime-ratio", "overview"):
            env = self.call("/projects/%d/%s" % (pid, path), org=440)
            self.assertEqual((env["code"], env["message"]), (10004, "项目不存在"), path)


if __name__ == "__main__":
    unittest.main()
