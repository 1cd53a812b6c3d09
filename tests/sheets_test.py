"""The project sheets over HTTP on the running server: the draft and effective states with
their snapshot, the budget sheets, and the application sheet's hold on the project record."""
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

ORG, OTHER_ORG = 91, 92


class Sheets(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "sheeter", "Sheet-pass-123", orgs=(ORG,))
        add_role(cls.srv, uid, "ROL-SHEETS", ("project", "dashboard"))
        cls.token = cls.c.token("sheeter", "Sheet-pass-123")
        add_user(cls.srv, "nogrant", "Nogrant-pass-123", orgs=(ORG,))
        cls.nogrant = cls.c.token("nogrant", "Nogrant-pass-123")
        add_user(cls.srv, "foreign", "Foreign-pass-123", orgs=(OTHER_ORG,))
        cls.foreign = cls.c.token("foreign", "Foreign-pass-123")
        add_user(cls.srv, "noorg", "Noorg-pass-123")
        cls.noorg = cls.c.token("noorg", "Noorg-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def project(self, name):
        return self.ok("POST", "/projects", {"name": name})["id"]

    def test_sheet_state_cycle(self):
        pid = self.project("状态项目")
        base = "/projects/%d/sheet-states/" % pid
        budget = self.ok("GET", base + "budget")
        self.assertEqual((budget["id"], budget["status"], budget["template_key"], budget["snapshot_url"]),
                         (0, "draft", "project_budget_v1", ""))
        self.assertEqual(self.ok("GET", base + "application")["template_key"], "project_application_v1")

        effective = self.ok("POST", base + "budget/effect")
        self.assertEqual((effective["status"], effective["template_key"]), ("effective", "project_budget_v1"))
        self.assertGreater(effective["id"], 0)
        self.fails("PUT", "/projects/%d/budget-sheets/budget" % pid, {"rows": []}, 10001, "已生效单据不能修改")
        self.fails("POST", base + "budget/effect", None, 10001, "单据已生效")
        for bad in ("//x", "javascript:alert(1)", "", None):
            self.fails("POST", base + "budget/snapshot", {"snapshot_url": bad}, 10001, "参数错误")
        self.fails("POST", base + "budget/snapshot", "not json", 10001, "参数错误")
        for url in ("/uploads/a.png", "https://files.example.com/b.png"):
            self.assertEqual(self.ok("POST", base + "budget/snapshot", {"snapshot_url": url})["snapshot_url"], url)
        self.assertEqual(self.ok("GET", base + "budget")["snapshot_url"], "https://files.example.com/b.png")

        draft = self.ok("POST", base + "budget/uneffect")
        self.assertEqual((draft["status"], draft["snapshot_url"]), ("draft", ""))
        self.fails("POST", base + "budget/uneffect", None, 10001, "单据已是草稿")
        self.fails("POST", base + "budget/snapshot", {"snapshot_url": "/uploads/c.png"}, 10001,
                   "单据未生效，不能保存底图")
        # The form lookup trims the value, so the gate passes; the sheet type does not.
        for bad in ("%20budget", "Budget", "worklog"):
            self.fails("POST", base + bad + "/effect", None, 10001, "无效的单据类型")
            self.fails("GET", base + bad, None, 10001, "无效的单据类型")

    def test_access_and_form_gates(self):
        pid = self.project("门禁项目")
        path = "/projects/%d/sheet-states/budget" % pid
        self.fails("GET", path, None, 10003, "无访问权限", token=self.nogrant)
        self.fails("GET", path, None, 10004, "项目不存在", token=self.foreign, org=OTHER_ORG)
        self.fails("GET", "/projects/999999/budget-sheets/budget", None, 10004, "项目不存在")
        # Without a current organisation the form gate refuses every write first.
        for sheet in ("application", "budget", "final_budget", "goals"):
            for action in ("effect", "uneffect", "snapshot"):
                self.fails("POST", "/projects/%d/sheet-states/%s/%s" % (pid, sheet, action),
                           {"snapshot_url": "/a.png"}, 10003, "无访问权限", token=self.noorg, org=None)
        self.fails("GET", path, None, 10003, "无访问权限", token=self.noorg, org=None)
        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key)"
                        " VALUES (?, 'project_budget', 0, 'project_budget_v1')", (ORG,))
        try:
            self.fails("POST", path + "/effect", None, 10003, "该公司未开通「预算表」，暂不能操作")
            self.fails("PUT", "/projects/%d/budget-sheets/budget" % pid, {"rows": []}, 10003,
                       "该公司未开通「预算表」，暂不能操作")
            self.ok("GET", path)
        finally:
            with db(self.srv) as con:
                con.execute("DELETE FROM org_form_settings WHERE org_id = ?", (ORG,))

    def test_application_sheet_holds_the_project_record(self):
        pid = self.project("申请项目")
        self.ok("POST", "/projects/%d/sheet-states/application/effect" % pid)
        self.fails("PUT", "/projects/%d" % pid, {"name": "改名"}, 10001, "已生效单据不能修改")
        self.assertEqual(self.ok("PUT", "/projects/%d/status" % pid, {"status": "实施中"})["status"], "implementing")
        self.fails("PUT", "/projects/%d/status" % pid, {"status": ""}, 10001, "请选择项目状态")
        self.ok("POST", "/projects/%d/sheet-states/application/uneffect" % pid)
        self.assertEqual(self.ok("PUT", "/projects/%d" % pid, {"name": "改名"})["name"], "改名")

    def test_budget_sheet(self):
        pid = self.project("预算项目")
        path = "/projects/%d/budget-sheets/budget" % pid
        rows = [{"seq": 1, "subject": "直接投入费用", "amount": 100},
                {"seq": 2, "subject": "设备费", "amount": 30, "parent_seq": 1},
                {"seq": 3, "subject": "材料费", "amount": "20.005", "parent_seq": 1}]
        self.assertEqual(self.ok("PUT", path, {"rows": rows}), {"ok": True})
        items = self.ok("GET", path)
        self.assertEqual([(i["seq"], i["subject"], i["amount"]) for i in items],
                         [(1, "直接投入费用", 50.01), (2, "设备费", 30), (3, "材料费", 20.005)])
        self.assertEqual({i["parent_id"] for i in items[1:]}, {items[0]["id"]})
        self.assertIsNone(items[0]["parent_id"])

        zero = [dict(r, amount=0) if r["seq"] > 1 else r for r in rows]
        self.ok("PUT", path, {"rows": zero})
        self.assertEqual(self.ok("GET", path)[0]["amount"], 100)
        # The final budget is a sheet of its own.
        self.assertEqual(self.ok("GET", "/projects/%d/budget-sheets/final_budget" % pid), [])

        for body, message in (
                ({"rows": [{"seq": 0, "subject": "直接投入费用"}]}, "预算表行序号必须为正整数(第 0 行)"),
                ({"rows": [rows[0], {"seq": 2, "subject": "差旅费", "amount": 1, "parent_seq": 1}]},
                 "第 2 行的二级明细[差旅费]不是[直接投入费用]的预置明细"),
                ({}, "参数错误"),
                ({"rows": [{"seq": 1.5, "subject": "x"}]}, "参数错误"),
                ({"rows": [{"seq": 1, "subject": "x", "amount": "abc"}]}, "参数错误"),
                ({"rows": [{"seq": 4294967297, "subject": "x"}]}, "参数错误"),
        ):
            self.fails("PUT", path, body, 10001, message)
        self.assertEqual(len(self.ok("GET", path)), 3)  # refused saves wrote nothing
        self.fails("PUT", "/projects/%d/budget-sheets/goals" % pid, {"rows": []}, 10001,
                   'unsupported budget sheet type: "goals"')
        self.fails("GET", "/projects/%d/budget-sheets/goals" % pid, None, 10001,
                   'unsupported budget sheet type: "goals"')
        self.assertEqual(self.ok("PUT", path, {"rows": []}), {"ok": True})
        self.assertEqual(self.ok("GET", path), [])

    def register(self, member_id, org, name, phone, id_card):
        with db(self.srv) as con:
            con.execute("INSERT INTO members (id, code, org_id, name, gender, phone, id_card, title)"
                        " VALUES (?, ?, ?, ?, '女', ?, ?, '工程师')",
                        (member_id, "MBR-T-%d" % member_id, org, name, phone, id_card))

    def test_members_sheet(self):
        pid = self.project("成员项目")
        path = "/projects/%d/members" % pid
        self.register(7, ORG, "张三", "13800000007", "110101199001011234")
        self.register(8, OTHER_ORG, "外司", "13900000008", "120101199001015678")
        self.assertEqual(self.ok("GET", path), [])
        lines = [{"member_id": 7, "name": "", "project_role": "负责人", "invest_months": "12"},
                 {"member_source": "", "member_id": 0, "name": "李四", "work_unit": "协作单位"},
                 {"member_id": 8, "name": ""}]
        self.assertEqual(self.ok("PUT", path, {"members": lines}), {"ok": True})
        got = self.ok("GET", path)
        self.assertEqual(list(got[0].keys()),
                         ["id", "member_source", "member_id", "work_unit", "name", "gender", "phone", "id_card",
                          "title", "education", "position", "major", "project_role", "research_content",
                          "invest_months", "created_at"])
        # A line of member 7 with empty texts lists the register's name, phone and ID card.
        self.assertEqual([(g["member_source"], g["name"], g["phone"], g["id_card"], g["gender"]) for g in got],
                         [("internal", "张三", "13800000007", "110101199001011234", "女"),
                          ("external", "李四", "", "", ""),
                          # another organisation's member shows nothing of that person
                          ("internal", "", "", "", "")])
        self.assertEqual(got[0]["project_role"], "负责人")

        # A second save keeps each person's created_at.
        with db(self.srv) as con:
            con.execute("UPDATE project_members SET created_at = '2020-01-02 03:04:05' WHERE project_id = ?", (pid,))
        first = {g["member_id"] or g["name"]: g["created_at"] for g in self.ok("GET", path)}
        self.ok("PUT", path, {"members": [lines[1], dict(lines[0], name="张三", title="高工"),
                                          {"member_id": 0, "name": "王五"}]})
        again = self.ok("GET", path)
        self.assertEqual([g["name"] for g in again], ["李四", "张三", "王五"])
        self.assertEqual(again[0]["created_at"], first["李四"])
        self.assertEqual(again[1]["created_at"], first[7])
        self.assertTrue(again[1]["created_at"].startswith("2020-01-02"), again[1])
        self.assertFalse(again[2]["created_at"].startswith("2020"), again[2])
        self.assertEqual(again[1]["title"], "高工")

        for body in ({}, {"members": {}}, {"members": [1]}, {"members": [{"member_id": -1}]},
                     {"members": [{"member_id": 1.5}]}, {"members": [{"name": 3}]}, "x"):
            self.fails("PUT", path, body, 10001, "参数错误")
        self.assertEqual(len(self.ok("GET", path)), 3)
        self.fails("GET", path, None, 10003, "无访问权限", token=self.nogrant)
        self.fails("GET", path, None, 10004, "项目不存在", token=self.foreign, org=OTHER_ORG)

        self.ok("POST", "/projects/%d/sheet-states/members/effect" % pid)
        self.fails("PUT", path, {"members": []}, 10001, "已生效单据不能修改")
        self.ok("POST", "/projects/%d/sheet-states/members/uneffect" % pid)
        self.assertEqual(self.ok("PUT", path, {"members": []}), {"ok": True})
        self.assertEqual(self.ok("GET", path), [])

    def test_goal_and_stage_target_sheets(self):
        pid = self.project("目标项目")
        rows = [{"seq": 2, "goal": "降噪", "expected_effect": "≤40dB", "actual_result": "38dB"},
                {"seq": 1, "goal": "节能", "expected_effect": "10%", "actual_result": "12%"}]
        for sheet in ("goals", "final_goals"):
            self.assertEqual(self.ok("PUT", "/projects/%d/goal-sheets/%s" % (pid, sheet), {"rows": rows}),
                             {"ok": True})
        goals = self.ok("GET", "/projects/%d/goal-sheets/goals" % pid)
        finals = self.ok("GET", "/projects/%d/goal-sheets/final_goals" % pid)
        # Goals store actual_result "", final goals keep it.
        self.assertEqual([(g["seq"], g["goal"], g["actual_result"]) for g in goals], [(1, "节能", ""), (2, "降噪", "")])
        self.assertEqual([(g["seq"], g["actual_result"], g["sheet_type"]) for g in finals],
                         [(1, "12%", "final_goals"), (2, "38dB", "final_goals")])
        for method in ("GET", "PUT"):
            self.fails(method, "/projects/%d/goal-sheets/Goals" % pid, {"rows": []}, 10001,
                       'unsupported goal sheet type: "Goals"')
        self.fails("PUT", "/projects/%d/goal-sheets/goals" % pid, {"rows": [{"seq": "1"}]}, 10001, "参数错误")
        self.ok("POST", "/projects/%d/sheet-states/final_goals/effect" % pid)
        self.fails("PUT", "/projects/%d/goal-sheets/final_goals" % pid, {"rows": []}, 10001, "已生效单据不能修改")
        self.ok("PUT", "/projects/%d/goal-sheets/goals" % pid, {"rows": []})
        self.assertEqual(self.ok("GET", "/projects/%d/goal-sheets/goals" % pid), [])

        path = "/projects/%d/stage-targets" % pid
        stages = [{"seq": 2, "start_time": "2025-07-01", "end_time": "2025-12-31", "target": "验收"},
                  {"seq": 1, "start_time": "2025-01-01", "end_time": "2025-06-30", "target": "试制"},
                  {"seq": 1, "target": "立项"}]
        self.assertEqual(self.ok("PUT", path, {"rows": stages}), {"ok": True})
        got = self.ok("GET", path)
        self.assertEqual([(g["seq"], g["target"]) for g in got][2], (2, "验收"))
        self.assertEqual(sorted(g["target"] for g in got[:2]), ["立项", "试制"])
        self.assertEqual({g["sheet_type"] for g in got}, {"stage_targets"})
        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key)"
                        " VALUES (?, 'project_stage_targets', 0, '')", (ORG,))
        try:
            _, env = self.call("PUT", path, {"rows": []})
            self.assertEqual(env["code"], 10003, env)
            self.assertEqual(len(self.ok("GET", path)), 3)
        finally:
            with db(self.srv) as con:
                con.execute("DELETE FROM org_form_settings WHERE org_id = ?", (ORG,))


if __name__ == "__main__":
    unittest.main(verbosity=1)
