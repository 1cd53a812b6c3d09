"""Work logs over HTTP on the running server: numbering and the operator rule, the daily
hour budget against attendance imported by the HR import, month locks of stored
labour-cost reports, the creator-only edits, delete, effect, the week's hours and the
improve edit of closed months."""
import datetime
import json
import unittest
import uuid

from auth_test import Client, OrgCalls, add_role, add_user, db
from harness import Server, at_once
from hr_test import ATTENDANCE, workbook

ORG, ORG_B, ORG_OFF = 200, 201, 202

LOCKED = ("当月研发人工成本报表已生成，不能新增、删除、调整工时或变更生效状态；已有单据的非工时内容可用「完善」"
          "（2025-03 已生成「月度研发人工成本汇总」；如需调整工时，请先在报表页面删除该月报表）")


def task(operator="", hours=0, **kw):
    t = {"operator": operator, "hours": hours}
    t.update(kw)
    return t


def log_body(work_date="2025-01-10", tasks=None, order="A-1", **kw):
    b = {"work_date": work_date, "order_numbers": order, "plan": "试制", "tasks": tasks or []}
    b.update(kw)
    return b


class WorkLogServer(OrgCalls):
    """One server with the users "wlmaker" (creator) and "wlother" in the organisations
    200 to 202, each granted the projects made by add_project."""
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.maker = add_user(cls.srv, "wlmaker", "Wl-pass-123", orgs=(ORG, ORG_B, ORG_OFF))
        add_role(cls.srv, cls.maker, "ROL-WL-HR", ("hr",))
        cls.other = add_user(cls.srv, "wlother", "Wl-pass-456", orgs=(ORG, ORG_B, ORG_OFF))
        cls.token = cls.c.token("wlmaker", "Wl-pass-123")
        cls.other_token = cls.c.token("wlother", "Wl-pass-456")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    @classmethod
    def add_project(cls, org=ORG, name="日志项目"):
        with db(cls.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                              ("PRJ-WL-" + uuid.uuid4().hex[:8], name, org)).lastrowid
            for uid in (cls.maker, cls.other):
                con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized)"
                            " VALUES (?, ?, 1)", (uid, pid))
        return pid

    @classmethod
    def import_attendance(cls, rows, org=ORG):
        """Attendance rows through the HR import, as the users of the page load them."""
        b = uuid.uuid4().hex
        data = workbook([ATTENDANCE] + rows)
        body = (("--%s\r\nContent-Disposition: form-data; name=\"record_type\"\r\n\r\nattendance\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n") % (b, b)).encode() + data + \
            ("\r\n--%s--\r\n" % b).encode()
        _, _, raw = cls.srv.request("POST", "/api/v1/hr-records/import", body=body, headers={
            "Authorization": "Bearer " + cls.token, "X-Org-ID": str(org),
            "Content-Type": "multipart/form-data; boundary=" + b})
        env = json.loads(raw)
        assert env["code"] == 0, env

    def create(self, pid, body, **kw):
        return self.ok("POST", "/projects/%d/worklogs" % pid, body, **kw)

    def lock_month(self, month, org=ORG, report_type="rd_labor_cost_summary"):
        with db(self.srv) as con:
            return con.execute("INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value,"
                               " generated_by) VALUES (?, ?, ?, ?, '会计')",
                               (org, report_type, "RPT-" + uuid.uuid4().hex[:6], month)).lastrowid

    def unlock(self, report_id):
        with db(self.srv) as con:
            con.execute("DELETE FROM aggregate_reports WHERE id = ?", (report_id,))


class Numbering(WorkLogServer, unittest.TestCase):
    def test_codes_rows_and_the_sequence_over_organisations(self):
        pid = self.add_project()
        self.import_attendance([["张三", "2025-01-10", "08:00", "17:00", 8, ""]])
        log = self.create(pid, log_body(order="\n A-1 \nB-2", tasks=[
            task("张三", 1, duty_type="collaborator", seq=1),
            task("", 0, duty_type="principal", seq=2)]))
        self.assertEqual(log["code"], "RZ-2025-01")
        self.assertEqual(log["order_numbers"], "A-1")
        self.assertEqual(log["creator"], "wlmaker")
        self.assertEqual(log["status"], "draft")
        self.assertEqual([t["duty_type"] for t in log["tasks"]], ["principal", "collaborator"])
        self.assertNotIn("signatures", log)

        # The sequence runs over all organisations; past 99 it grows a digit.
        other = self.add_project(ORG_B)
        with db(self.srv) as con:
            con.execute("INSERT INTO work_logs (project_id, code, work_date) VALUES (?, 'RZ-2025-07', '2025-02-01')",
                        (pid,))
        self.assertEqual(self.create(other, log_body(), org=ORG_B)["code"], "RZ-2025-08")
        with db(self.srv) as con:
            con.execute("INSERT INTO work_logs (project_id, code, work_date) VALUES (?, 'RZ-2025-99', '2025-02-01')",
                        (pid,))
        self.assertEqual(self.create(other, log_body(), org=ORG_B)["code"], "RZ-2025-100")
        self.assertEqual(self.create(other, log_body("2024-12-31"), org=ORG_B)["code"], "RZ-2024-01")

        listed = self.ok("GET", "/projects/%d/worklogs?month=2025-01" % pid)
        self.assertEqual([l["code"] for l in listed], ["RZ-2025-01"])
        self.assertEqual(listed[0]["tasks"][0]["operator"], "张三")
        self.assertEqual((listed[0]["signer_total"], listed[0]["signer_signed"],
                          listed[0]["unsigned_signers"]), (1, 0, ["张三"]))
        one = self.ok("GET", "/worklogs/%d" % log["id"])
        self.assertEqual(one["sheet"], {"company_name": "公司200", "project_code": one["sheet"]["project_code"],
                                        "project_name": "日志项目", "order_numbers": "A-1", "reporter": "张三"})
        self.assertEqual(one["work_log"]["id"], log["id"])
        self.assertEqual(self.ok("GET", "/projects/%d/worklogs" % self.add_project()), [])

    def test_refusals_of_the_input(self):
        pid = self.add_project()
        path = "/projects/%d/worklogs" % pid
        for body, message in [
            (log_body(order=" \n  "), "请选择订单号"),
            (log_body(""), "请提供工作日期"),
            (log_body("2025-1-10"), "工作日期格式不正确，请使用 YYYY-MM-DD"),
            (log_body("2025-02-30"), "工作日期格式不正确，请使用 YYYY-MM-DD"),
            (log_body(tasks=[task("张三", 0), task("李四", 0), task("", 2.5, seq=0)]),
             "有工时的派工行必须填写操作人员（第 3 行 2.50h 没有填写操作人员）"),
            (log_body(tasks=[task("", 1, seq=4, operator_member_id=999999)]),
             "有工时的派工行必须填写操作人员（第 4 行 1.00h 关联的研发人员不存在或不属于当前公司）"),
            (log_body(tasks=[task("张三", 0), task("张三", -1)]), "第 2 行工时不能小于 0"),
            ({"work_date": 5}, "参数错误"),
        ]:
            with self.subTest(message=message):
                self.fails("POST", path, body, 10001, message)
        self.assertEqual(self.ok("GET", path), [])

    def test_a_padded_date_is_stored_trimmed(self):
        # Stored with its blanks, the day would miss the day's budget and the month filters.
        pid = self.add_project()
        # (Another year than the numbering test's, whose first code of 2025 it checks.)
        log = self.create(pid, log_body(" 2023-01-10 "))
        self.assertEqual(log["work_date"], "2023-01-10")
        listed = self.ok("GET", "/projects/%d/worklogs?month=2023-01" % pid)
        self.assertEqual([l["id"] for l in listed], [log["id"]])


class Budget(WorkLogServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pid = cls.add_project()
        cls.import_attendance([["张三", "2025-01-10", "08:00", "17:00", 8, ""],
                               ["李四", "2025-01-11", "08:00", "17:00", 8, ""]])

    def test_the_day_s_hours_and_the_budget(self):
        other_project = self.add_project(name="另一个项目")
        first = self.create(other_project, log_body(tasks=[task("张三", 5.5, end_time="14:30")]))
        path = "/projects/%d/worklogs" % self.pid
        self.fails("POST", path, log_body(tasks=[task("张三", 2.51)]), 10001,
                   "当天研发工时合计超过考勤工时（张三 工作日期 2025-01-10：考勤工时 8.00h，当天已填 5.50h，本次 2.51h）")
        self.fails("POST", path, log_body(tasks=[task("张三", 1), task("李四", 1)]), 10001,
                   "工作日期当天缺少考勤记录（李四 工作日期 2025-01-10，请先在人事管理导入当日考勤）")
        second = self.create(self.pid, log_body(tasks=[task("张三", 2.5)]))

        day = self.ok("GET", "/worklogs/daily-hours?work_date=2025-01-10")
        self.assertEqual(len(day), 1)
        self.assertEqual({k: day[0][k] for k in ("name", "start_time", "end_time", "work_hours",
                                                 "used_hours", "last_end_time")},
                         {"name": "张三", "start_time": "08:00", "end_time": "17:00", "work_hours": 8,
                          "used_hours": 8, "last_end_time": "14:30"})
        left_out = self.ok("GET", "/worklogs/daily-hours?work_date=2025-01-10&exclude_work_log_id=%d" % first["id"])
        self.assertEqual(left_out[0]["used_hours"], 2.5)

        # Saving a full day's log unchanged does not count its own rows twice.
        body = log_body(tasks=[task("张三", 2.5)])
        self.ok("PUT", "/worklogs/%d" % second["id"], body)
        body["tasks"][0]["hours"] = 2.51
        self.fails("PUT", "/worklogs/%d" % second["id"], body, 10001)
        # Negative hours would free booked hours for others.
        body["tasks"] = [task("张三", 3), task("张三", -1)]
        self.fails("PUT", "/worklogs/%d" % second["id"], body, 10001, "第 2 行工时不能小于 0")
        body = log_body("", tasks=[task("张三", 9)])
        self.fails("PUT", "/worklogs/%d" % second["id"], body, 10001, "请提供工作日期")

    def test_daily_hours_refusals(self):
        for query, message in [("", "请提供工作日期"),
                               ("work_date=2025-3-1", "工作日期格式不正确，请使用 YYYY-MM-DD"),
                               ("work_date=2025-03-01&exclude_work_log_id=abc", "exclude_work_log_id 参数错误"),
                               ("work_date=2025-03-01&exclude_work_log_id=-1", "exclude_work_log_id 参数错误")]:
            with self.subTest(query=query):
                self.fails("GET", "/worklogs/daily-hours?" + query, None, 10001, message)
        add_user(self.srv, "wlnoorg", "Wl-pass-789")
        loner = self.c.token("wlnoorg", "Wl-pass-789")
        self.assertEqual(self.ok("GET", "/worklogs/daily-hours?work_date=2025-01-10", org=None, token=loner), [])

    def test_parallel_creates_book_each_hour_once(self):
        # Ten requests for 1 h each against 8 h of attendance: the organisation's row lock
        # lets exactly the free hours through.
        pid = self.add_project()
        self.import_attendance([["王五", "2025-01-20", "08:00", "17:00", 8, ""]])
        results = at_once(10, lambda _: self.call("POST", "/projects/%d/worklogs" % pid,
                                                  log_body("2025-01-20", tasks=[task("王五", 1)]))[1]["code"])
        self.assertEqual(sorted(results), [0] * 8 + [10001] * 2)
        codes = [l["code"] for l in self.ok("GET", "/projects/%d/worklogs" % pid)]
        self.assertEqual(len(set(codes)), 8)


class LocksAndEdits(WorkLogServer, unittest.TestCase):
    def test_a_locked_month_refuses_every_hour_change(self):
        pid = self.add_project()
        draft = self.create(pid, log_body("2025-03-05"))
        effective = self.create(pid, log_body("2025-03-06"))
        self.ok("POST", "/worklogs/%d/effect" % effective["id"])
        april = self.create(pid, log_body("2025-04-01"))
        report = self.lock_month("2025-03")
        try:
            for method, path, body in [
                ("POST", "/projects/%d/worklogs" % pid, log_body("2025-03-07")),
                ("PUT", "/worklogs/%d" % draft["id"], log_body("2025-03-05")),
                ("PUT", "/worklogs/%d" % april["id"], log_body("2025-03-31")),  # into the month
                ("DELETE", "/worklogs/%d" % draft["id"], None),
                ("POST", "/worklogs/%d/effect" % draft["id"], None),
                ("POST", "/worklogs/%d/uneffect" % effective["id"], None),
            ]:
                with self.subTest(method=method, path=path):
                    self.fails(method, path, body, 10001, LOCKED)
            lock = self.ok("GET", "/worklogs/month-lock?month=2025-03")
            self.assertEqual((lock["month"], lock["locked"], lock["report_type"], lock["report_name"],
                              lock["generated_by"]),
                             ("2025-03", True, "rd_labor_cost_summary", "月度研发人工成本汇总", "会计"))
            self.assertEqual(self.ok("GET", "/worklogs/month-lock?month=2025-04"),
                             {"month": "2025-04", "locked": False})
            self.fails("GET", "/worklogs/month-lock?month=2025-3", None, 10001, "月份格式错误")
            self.assertEqual(self.ok("GET", "/worklogs/month-lock?month=2025-03", org=ORG_B)["locked"], False)
            self.ok("PUT", "/worklogs/%d" % april["id"], log_body("2025-04-02"))
        finally:
            self.unlock(report)
        self.ok("DELETE", "/worklogs/%d" % draft["id"])

    def test_creator_only_edits_and_delete_lists(self):
        pid = self.add_project()
        mine = self.create(pid, log_body())
        other = self.create(pid, log_body(), token=self.other_token)
        third = self.create(pid, log_body())
        refusal = "只有制单人才能修改或删除该单据"
        self.fails("PUT", "/worklogs/%d" % other["id"], log_body(), 10003, refusal)
        self.fails("PUT", "/worklogs/%d/improve" % other["id"], log_body(), 10003, refusal)
        # Another user may change the state.
        self.ok("POST", "/worklogs/%d/effect" % other["id"])
        self.fails("POST", "/worklogs/%d/effect" % other["id"], None, 10001, "单据已生效")
        self.fails("PUT", "/worklogs/%d" % other["id"], log_body(), 10001, "已生效单据不能修改",
                   token=self.other_token)
        self.ok("POST", "/worklogs/%d/uneffect" % other["id"])
        self.fails("POST", "/worklogs/%d/uneffect" % other["id"], None, 10001, "单据已是草稿")
        # A refusal on one id of the list deletes nothing.
        self.fails("DELETE", "/worklogs/%d" % mine["id"], {"ids": [mine["id"], other["id"]]}, 10003, refusal)
        self.assertEqual(len(self.ok("GET", "/projects/%d/worklogs" % pid)), 3)
        self.assertEqual(self.ok("DELETE", "/worklogs/%d" % third["id"], {"ids": [mine["id"]]}),
                         {"deleted": True})
        self.assertEqual(sorted(l["id"] for l in self.ok("GET", "/projects/%d/worklogs" % pid)),
                         sorted([other["id"], third["id"]]))
        self.ok("DELETE", "/worklogs/%d" % third["id"])
        self.fails("GET", "/worklogs/%d" % third["id"], None, 10004)
        # A log without a recorded creator is open to everyone with access.
        with db(self.srv) as con:
            con.execute("UPDATE work_logs SET creator_user_id = NULL WHERE id = ?", (other["id"],))
        self.ok("PUT", "/worklogs/%d" % other["id"], log_body())

    def test_form_switched_off_still_lists_and_reads(self):
        pid = self.add_project(ORG_OFF)
        log = self.create(pid, log_body(), org=ORG_OFF)
        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key)"
                        " VALUES (?, 'work_log', 0, 'work_log_v1')", (ORG_OFF,))
        for method, path, body in [("POST", "/projects/%d/worklogs" % pid, log_body()),
                                   ("PUT", "/worklogs/%d" % log["id"], log_body()),
                                   ("POST", "/worklogs/%d/effect" % log["id"], None),
                                   ("DELETE", "/worklogs/%d" % log["id"], None)]:
            with self.subTest(method=method, path=path):
                env = self.fails(method, path, body, 10003, org=ORG_OFF)
                self.assertTrue(env["message"].startswith("该公司未开通「"), env)
        self.assertEqual(len(self.ok("GET", "/projects/%d/worklogs" % pid, org=ORG_OFF)), 1)
        self.ok("GET", "/worklogs/%d" % log["id"], org=ORG_OFF)

    def test_improve_in_a_closed_month(self):
        pid = self.add_project()
        self.import_attendance([["赵六", "2025-03-10", "08:00", "17:00", 8, ""]])
        rows = [task("赵六", 2, seq=1, content="切割"), task("赵六", 1, seq=2), task("", 0, seq=3)]
        log = self.create(pid, log_body("2025-03-10", rows))
        self.ok("POST", "/worklogs/%d/effect" % log["id"])
        with db(self.srv) as con:
            con.execute("UPDATE work_logs SET snapshot_url = '/uploads/x.png' WHERE id = ?", (log["id"],))
            con.execute("INSERT INTO user_sign_tokens (target_type, target_id, signer_name, token, used_at,"
                        " signature, created_by) VALUES ('worklog', ?, '赵六', ?, CURRENT_TIMESTAMP,"
                        " 'data:image/png;base64,AA==', 1)", (log["id"], uuid.uuid4().hex * 2))
        sent = [dict(t, id=s["id"]) for t, s in zip(rows, log["tasks"])]
        path = "/worklogs/%d/improve" % log["id"]
        self.fails("PUT", path, log_body("2025-03-10", sent), 10001, "该月尚未结账，不能使用「完善」")
        report = self.lock_month("2025-03")
        try:
            self.fails("PUT", path, log_body("2025-03-10", sent[:2]), 10001,
                       "该月已结账，不能增删派工行（当前 3 行，提交 2 行）")
            self.fails("PUT", path, log_body("2025-03-10", [sent[0], sent[0], sent[2]]), 10001,
                       "该月已结账，不能增删派工行（同一派工行提交了两次）")
            self.fails("PUT", path, log_body("2025-03-10", [sent[0], sent[1], dict(sent[2], id=10 ** 9)]),
                       10001, "该月已结账，不能增删派工行（派工行已被调整，请刷新后重试）")
            # Unchanged apart from hours and operators: nothing is written.
            same = [dict(s, hours=7, operator="别人") for s in sent]
            kept = self.ok("PUT", path, log_body("2025-03-10", same, order="A-1\nB-2"))
            self.assertEqual(kept["snapshot_url"], "/uploads/x.png")
            self.assertEqual(kept["signer_signed"], 1)
            changed = [dict(s) for s in sent]
            changed[1]["content"] = "打磨"
            improved = self.ok("PUT", path, log_body("2025-03-10", changed, trial_situation="良好"))
            self.assertEqual(improved["snapshot_url"], "")
            self.assertEqual(improved["status"], "effective")
            self.assertEqual(improved["trial_situation"], "良好")
            self.assertEqual([(t["hours"], t["operator"], t["content"]) for t in improved["tasks"]],
                             [(2, "赵六", "切割"), (1, "赵六", "打磨"), (0, "", "")])
            self.assertEqual((improved["signer_signed"], improved["unsigned_signers"]), (0, ["赵六"]))
            with db(self.srv) as con:
                self.assertEqual(con.execute("SELECT COUNT(*) FROM user_sign_tokens WHERE target_id = ?"
                                             " AND revoked_at IS NULL", (log["id"],)).fetchone()[0], 0)
        finally:
            self.unlock(report)


class Weekly(WorkLogServer, unittest.TestCase):
    def test_the_members_week(self):
        pid = self.add_project(name="本项目")
        elsewhere = self.add_project(name="  ")
        self.import_attendance([["孙七", "2025-01-06", "08:00", "17:00", 8, ""],
                                ["孙七", "2025-01-07", "08:00", "12:00", 4, ""]])
        with db(self.srv) as con:
            sun = con.execute("SELECT id FROM members WHERE org_id = ? AND name = '孙七'", (ORG,)).fetchone()[0]
            con.execute("INSERT INTO project_members (project_id, member_id, name, project_role)"
                        " VALUES (?, ?, '', ' 负责人 ')", (pid, sun))
            con.execute("INSERT INTO project_members (project_id, member_id, name) VALUES (?, ?, '重复')",
                        (pid, sun))
            con.execute("INSERT INTO project_members (project_id, member_id, name) VALUES (?, 0, '')", (pid,))

            def booked(project, date, hours, status, start="08:00", end="12:00"):
                wl = con.execute("INSERT INTO work_logs (project_id, work_date, status) VALUES (?, ?, ?)",
                                 (project, date, status)).lastrowid
                con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, operator_member_id, hours,"
                            " start_time, end_time) VALUES (?, 1, '孙七', ?, ?, ?, ?)",
                            (wl, sun, hours, start, end))
            booked(pid, "2025-01-06", 4, "effective")
            booked(pid, "2025-01-06", 2, "draft")
            booked(elsewhere, "2025-01-06", 4, "draft", "13:00", "17:00")
            booked(pid, "2025-01-13", 3, "effective")  # the next week
        week = self.ok("GET", "/projects/%d/worklogs/effective-hours?week_start=2025-01-12" % pid)
        self.assertEqual((week["week_start"], week["week_end"]), ("2025-01-06", "2025-01-12"))
        self.assertEqual([m["name"] for m in week["members"]], ["孙七", "未填写"])
        m = week["members"][0]
        self.assertEqual((m["project_role"], m["attendance_days"], m["available_hours"], m["used_hours"],
                          m["effective_hours"], m["draft_hours"], m["remaining_hours"],
                          m["current_project_hours"], m["other_project_hours"]),
                         ("负责人", 2, 12, 10, 4, 6, 2, 6, 4))
        self.assertEqual([(p["project_name"], p["hours"], p["is_current"]) for p in m["projects"]],
                         [("本项目", 6, True), ("未命名项目", 4, False)])
        monday = m["days"][0]
        self.assertEqual(len(m["days"]), 7)
        self.assertEqual((monday["available_hours"], monday["used_hours"], monday["remaining_hours"]),
                         (8, 10, -2))
        self.assertEqual([(p["start_time"], p["hours"], p["is_current"]) for p in monday["work_periods"]],
                         [("08:00", 6, True), ("13:00", 4, False)])
        self.assertEqual((week["total_available_hours"], week["total_remaining_hours"]), (12, 2))
        self.fails("GET", "/projects/%d/worklogs/effective-hours" % pid, None, 10001, "请提供周起始日期")
        self.fails("GET", "/projects/%d/worklogs/effective-hours?week_start=2025-1-6" % pid, None, 10001,
                   "周起始日期格式不正确，请使用 YYYY-MM-DD")


if __name__ == "__main__":
    unittest.main()
