"""HR records over HTTP on the running server: the attendance and salary imports, the list,
the delete check and deletion under their guards, and the module gate."""
import datetime
import io
import json
import unittest
import urllib.parse
import uuid

import openpyxl

from auth_test import Client, add_role, add_user, db
from harness import Server

ORG, OTHER_ORG = 61, 62
YEAR = datetime.date.today().year


def workbook(rows):
    """An .xlsx of the rows (header first) written by openpyxl; a row given as (n, cells) is
    placed at sheet row n."""
    wb = openpyxl.Workbook()
    ws = wb.active
    r = 0
    for row in rows:
        if isinstance(row, tuple):
            r, row = row
        else:
            r += 1
        for c, v in enumerate(row):
            if v is not None:
                ws.cell(row=r, column=c + 1, value=v)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


ATTENDANCE = ["姓名", "日期", "上班时间", "下班时间", "工作时长", "备注"]
SALARY = ["姓名", "月份", "应付工资", "社保金额", "公积金"]


class HRRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "hr", "Hr-pass-123", orgs=(ORG, OTHER_ORG))
        add_role(cls.srv, uid, "ROL-HR", ("hr",))
        cls.token = cls.c.token("hr", "Hr-pass-123")
        add_user(cls.srv, "nohr", "Nohr-pass-123", orgs=(ORG,))
        cls.nohr = cls.c.token("nohr", "Nohr-pass-123")
        add_role(cls.srv, add_user(cls.srv, "noorg", "Noorg-pass-123"), "ROL-HR-NOORG", ("hr",))
        cls.noorg = cls.c.token("noorg", "Noorg-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def call(self, method, path, token=None, org=ORG):
        headers = {"X-Org-ID": str(org)} if org else {}
        return self.c.call(method, path, None, token=token or self.token, headers=headers)

    def ok(self, method, path, **kw):
        st, env = self.call(method, path, **kw)
        self.assertEqual((st, env["code"]), (200, 0), env)
        return env["data"]

    def fails(self, method, path, code, message, **kw):
        _, env = self.call(method, path, **kw)
        self.assertEqual((env["code"], env["message"]), (code, message), env)

    def upload(self, record_type, data, org=ORG, token=None):
        b = uuid.uuid4().hex
        body = b""
        if record_type is not None:
            body += ("--%s\r\nContent-Disposition: form-data; name=\"record_type\"\r\n\r\n%s\r\n"
                     % (b, record_type)).encode()
        if data is not None:
            body += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hr.xlsx\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" % b).encode() + data + b"\r\n"
        body += ("--%s--\r\n" % b).encode()
        h = {"Authorization": "Bearer " + (token or self.token),
             "Content-Type": "multipart/form-data; boundary=" + b}
        if org:
            h["X-Org-ID"] = str(org)
        _, _, raw = self.srv.request("POST", "/api/v1/hr-records/import", body=body, headers=h)
        return json.loads(raw)

    def imported(self, record_type, rows, **kw):
        env = self.upload(record_type, workbook(rows), **kw)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def q(self, **params):
        return urllib.parse.urlencode(params)

    def test_attendance_import_reads_every_form_and_refuses_a_second_time(self):
        data = self.imported(" attendance ", [
            ATTENDANCE,
            ["张三", "2024/3/5 8:00", "8:30 PM", "12:05 AM", 8, ""],
            ["张三", "2024年3月6日", 0.375, "", "7.5", ""],
            (5, ["张三", 45352, "", "", "", "盘点"]),
        ])
        self.assertEqual(data, {"imported_count": 3, "created_member_count": 1, "latest_month": "2024-03"})
        rows = self.ok("GET", "/hr-records?" + self.q(record_type="attendance", month="2024-03"))
        self.assertEqual([(r["work_date"], r["start_time"], r["end_time"]) for r in rows],
                         [("2024-03-01", "", ""), ("2024-03-05", "20:30", "00:05"), ("2024-03-06", "09:00", "")])
        self.assertEqual([r["work_hours"] for r in rows], [0, 8, 7.5])
        with db(self.srv) as con:
            members = con.execute("SELECT code, category FROM members WHERE org_id = ? AND name = '张三'",
                                  (ORG,)).fetchall()
        self.assertEqual(len(members), 1)
        self.assertRegex(members[0][0], r"^MBR-%d-\d{2}$" % YEAR)
        self.assertEqual(members[0][1], "employee")

        again = self.upload("attendance", workbook([ATTENDANCE, ["张三", "2024-03-05", "", "", 8, ""]]))
        self.assertEqual((again["code"], again["message"]),
                         (10001, "第2行 姓名[张三] 日期[2024-03-05] 在系统中已有考勤记录，不能重复导入"))
        # Another organisation keeps its own register and rows.
        self.assertEqual(self.imported("attendance", [ATTENDANCE, ["张三", "2024-03-05", "", "", 8, ""]],
                                       org=OTHER_ORG)["created_member_count"], 1)

    def test_import_refusals(self):
        cases = [
            ("Attendance", workbook([ATTENDANCE]), 'unsupported hr record type: "Attendance"'),
            (None, workbook([ATTENDANCE]), 'unsupported hr record type: ""'),
            ("attendance", None, "请选择要导入的 xlsx 文件"),
            ("attendance", workbook([ATTENDANCE]), "表格中没有可导入的数据"),
            ("attendance", workbook([ATTENDANCE, (4, ["李四", "2024-02-30", "", "", 8, ""])]),
             "第4行日期格式不正确，不能导入"),
            ("attendance", workbook([ATTENDANCE, ["李四", "2024-03-01", "", "", "八", ""]]),
             "第2行工作时长[八]不是有效数字"),
            ("social_security", workbook([SALARY, ["李四", "2025-03", "1万", 0, 0]]),
             "第2行应付工资[1万]不是有效数字"),
            ("social_security", workbook([["姓名", "月份", "工资", "社保"]]), "表头缺少[公积金]列"),
        ]
        for record_type, data, message in cases:
            with self.subTest(message=message):
                env = self.upload(record_type, data)
                self.assertEqual((env["code"], env["message"]), (10001, message), env)
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT COUNT(*) FROM members WHERE name = '李四'").fetchone()[0], 0)
        env = self.upload("attendance", workbook([ATTENDANCE]), org=None, token=self.noorg)
        self.assertEqual(env["code"], 10003, env)
        self.assertEqual(self.ok("GET", "/hr-records?record_type=attendance", org=None, token=self.noorg), [])
        env = self.upload("attendance", workbook([ATTENDANCE]), token=self.nohr)
        self.assertEqual(env["code"], 10003, env)

    def test_delete_ids_months_and_guards(self):
        self.imported("attendance", [ATTENDANCE, ["王五", "2024-04-01", "", "", 8, ""],
                                     ["王五", "2024-04-02", "", "", 8, ""], ["王五", "2024-04-03", "", "", 8, ""]])
        rows = self.ok("GET", "/hr-records?" + self.q(record_type="attendance", month="2024-04"))
        ids = [r["id"] for r in rows]
        member_id = rows[0]["member_id"]
        # A work log of that member on the first day, its date written without zeros.
        with db(self.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-HR-1', '人事项目', ?)",
                              (ORG,)).lastrowid
            wl = con.execute("INSERT INTO work_logs (project_id, work_date) VALUES (?, '2024-4-1')",
                             (pid,)).lastrowid
            con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator_member_id, operator)"
                        " VALUES (?, 1, ?, '')", (wl, member_id))
        blocked = "以下考勤当天已填写研发日志，不能删除：王五 2024-04-01。请先删除对应研发日志。"
        check = self.ok("GET", "/hr-records/delete-check?" + self.q(record_type="attendance", month="2024-04"))
        self.assertEqual(check, {"blocked": True, "message": blocked,
                                 "conflicts": [{"name": "王五", "work_date": "2024-04-01", "work_log_count": 1}]})
        self.fails("DELETE", "/hr-records?" + self.q(record_type="attendance", ids=str(ids[0])), 10001, blocked)

        self.fails("DELETE", "/hr-records?" + self.q(record_type="attendance", ids="0"), 10001, '记录 ID "0" 不合法')
        self.fails("DELETE", "/hr-records?" + self.q(record_type="attendance", ids="x"), 10001, '记录 ID "x" 不合法')
        self.fails("DELETE", "/hr-records?" + self.q(record_type="attendance", ids=","), 10001, "请选择要删除的记录")
        self.fails("DELETE", "/hr-records?record_type=attendance", 10001, "请选择要删除的月份")
        self.fails("GET", "/hr-records/delete-check?record_type=attendance", 10001, "请选择要删除的记录或月份")
        self.fails("GET", "/hr-records?record_type=Attendance", 10001, 'unsupported hr record type: "Attendance"')
        self.fails("GET", "/hr-records?record_type=attendance", 10003, "无访问权限", token=self.nohr)
        self.assertEqual(self.ok("DELETE", "/hr-records?" + self.q(record_type="attendance", month="2024-4")),
                         {"deleted_count": 0})
        # Ids decide over the month; another organisation's ids are skipped.
        deleted = self.ok("DELETE", "/hr-records?" + self.q(record_type=" attendance ",
                                                              ids="%d,,%d " % (ids[1], ids[2]), month="2024-04"))
        self.assertEqual(deleted, {"deleted_count": 2})
        self.assertEqual(self.ok("DELETE", "/hr-records?" + self.q(record_type="attendance", ids=str(ids[0])),
                                 org=OTHER_ORG), {"deleted_count": 0})
        self.assertEqual(len(self.ok("GET", "/hr-records?" + self.q(record_type="attendance", month="2024-04"))), 1)

    def test_salary_months_locked_by_stored_reports(self):
        self.imported("social_security", [SALARY, ["赵六", "2025-03", "10,000", 1000, 500],
                                          ["赵六", "2025-05", 1, 1, 1]])
        with db(self.srv) as con:
            con.execute("INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value)"
                        " VALUES (?, 'rd_labor_cost_summary', 'RPT-1', '2025-03')", (ORG,))
            con.execute("INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value)"
                        " VALUES (?, 'rd_salary_allocation', 'RPT-2', '2025-05')", (OTHER_ORG,))
        message = ("以下月份不能删除工资社保公积金数据：2025-03 已生成「月度研发人工成本汇总」。"
                   "请先在报表页面删除对应报表。")
        check = self.ok("GET", "/hr-records/delete-check?" + self.q(record_type="social_security", month="2025-03"))
        self.assertEqual(check["conflicts"], [{"month": "2025-03", "report_type": "rd_labor_cost_summary",
                                               "report_name": "月度研发人工成本汇总", "report_no": "RPT-1"}])
        self.fails("DELETE", "/hr-records?" + self.q(record_type="social_security", month="2025-03"), 10001, message)
        self.assertEqual(self.ok("DELETE", "/hr-records?" + self.q(record_type="social_security", month="2025-05")),
                         {"deleted_count": 1})
        rows = self.ok("GET", "/hr-records?record_type=social_security")
        self.assertEqual([(r["month"], r["salary"]) for r in rows], [("2025-03", 10000)])


if __name__ == "__main__":
    unittest.main(verbosity=1)
