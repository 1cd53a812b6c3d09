"""Inspection documents over HTTP on the running server: the form's option lists, the
draft-to-effective cycle with its completeness check, and the gates in front of writes."""
import datetime
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

ORG, OTHER_ORG = 250, 251
YEAR = datetime.date.today().year


class Inspection(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "inspector", "Insp-pass-123", orgs=(ORG,))
        add_role(cls.srv, uid, "ROL-INSP", ("project", "dashboard"))
        cls.token = cls.c.token("inspector", "Insp-pass-123")
        cls.peer_id = add_user(cls.srv, "inspeer", "Peer-pass-123", orgs=(ORG,))
        cls.peer = cls.c.token("inspeer", "Peer-pass-123")
        add_user(cls.srv, "insforeign", "Foreign-pass-123", orgs=(OTHER_ORG,))
        cls.foreign = cls.c.token("insforeign", "Foreign-pass-123")
        with db(cls.srv) as con:
            cls.product = con.execute("INSERT INTO materials (org_id, code, name) VALUES (?, 'CP-1', '气瓶')",
                                      (ORG,)).lastrowid
            cls.other_product = con.execute(
                "INSERT INTO materials (org_id, code, name) VALUES (?, 'CP-9', '外司')", (OTHER_ORG,)).lastrowid

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def project(self, name):
        pid = self.ok("POST", "/projects", {"name": name})["id"]
        with db(self.srv) as con:
            con.execute("INSERT INTO user_project_permissions (project_id, user_id, authorized) VALUES (?, ?, 1)",
                        (pid, self.peer_id))
        return pid

    def complete(self, **over):
        body = {"doc_date": "2024-05-01", "product_material_id": self.product, "product_model": "XH-1",
                "sample_qty": 2, "batch_no": "B1", "materials": ["30CrMo"], "exec_standards": ["ISO 11439"],
                "exec_standards_extra": [], "items": [{"seq": 1, "test_item": "拉伸试验",
                                                       "test_standard": "GB/T 228.1", "conclusion": "qualified"}]}
        body.update(over)
        return body

    def test_meta(self):
        meta = self.ok("GET", "/inspection-docs/meta", org=None)
        self.assertEqual(meta["materials"], ["30CrMo", "34CrMo4", "6061 Al"])
        self.assertEqual([len(r) for r in meta["exec_standard_grid"]], [4, 4, 4, 4])
        self.assertEqual((meta["exec_standard_grid"][2][3], meta["exec_standard_grid"][3][0],
                          meta["exec_standard_grid"][3][3]), ("-", "-", ""))
        self.assertEqual(len(meta["exec_standard_options"]), 13)
        self.assertEqual((meta["exec_standard_custom_limit"], meta["exec_standard_custom_slot"]), (2, "-"))
        self.assertEqual(len(meta["test_items"]), 12)
        self.assertEqual(meta["test_items"][4], "底（端）部解剖")
        self.assertEqual(set(meta["test_item_standards"]), set(meta["test_items"]))
        self.assertEqual(meta["test_item_standards"]["气瓶解剖查找漏点"], [])
        self.assertEqual(len(meta["test_standards"]), 16)
        self.assertEqual(meta["conclusions"], ["qualified", "unqualified"])
        self.assertEqual(self.ok("GET", "/inspection-docs/meta", token=self.foreign, org=OTHER_ORG), meta)

    def test_document_cycle(self):
        pid = self.project("检测项目")
        base = "/projects/%d/inspection-docs" % pid
        self.fails("POST", base, {"items": [{"test_item": "拉伸试验", "conclusion": "合格"}]}, 10001,
                   "第 1 行试验结论[合格]不在可选范围内")
        self.fails("POST", base, {"product_material_id": self.other_product}, 10001,
                   "所选产品不存在或不属于当前公司，请重新选择")
        for bad in ({"materials": "30CrMo"}, {"sample_qty": "2"}, {"items": [1]}, "[]"):
            self.fails("POST", base, bad, 10001, "参数错误")
        self.assertEqual(self.ok("GET", base), [])

        doc = self.ok("POST", base, {"materials": [" 6061 Al", "30CrMo ", "30CrMo", ""],
                                     "items": [{"seq": 7, "test_item": "底(端)部解剖"}]})
        self.assertEqual(doc["code"], "JC-%d-01" % YEAR)
        self.assertEqual((doc["status"], doc["template_key"], doc["creator"]),
                         ("draft", "inspection_doc_v1", "inspector"))
        self.assertNotIn("materials", doc)
        path = "/inspection-docs/%d" % doc["id"]
        got = self.ok("GET", path)
        self.assertEqual(got["materials"], ["30CrMo", "6061 Al"])
        self.assertEqual([(i["seq"], i["test_item"]) for i in got["items"]], [(1, "底（端）部解剖")])
        self.fails("POST", path + "/effect", None, 10001, "请先选择产品（取自本项目研发预估）")

        saved = self.ok("PUT", path, self.complete())
        self.assertEqual((saved["product_code"], saved["code"]), ("CP-1", doc["code"]))
        self.assertEqual(self.ok("POST", path + "/effect")["status"], "effective")
        self.fails("POST", path + "/effect", None, 10001, "检测单已生效")
        self.fails("PUT", path, self.complete(), 10001, "已生效检测单不能修改")
        self.fails("DELETE", path, None, 10001, "已生效检测单不能修改")
        for bad in ("//x/a.png", "ftp://x/a.png", ""):
            self.fails("POST", path + "/snapshot", {"snapshot_url": bad}, 10001, "参数错误")
        self.assertEqual(self.ok("POST", path + "/snapshot", {"snapshot_url": "/uploads/a.png"})["snapshot_url"],
                         "/uploads/a.png")
        draft = self.ok("POST", path + "/uneffect")
        self.assertEqual((draft["status"], draft["snapshot_url"]), ("draft", ""))
        self.fails("POST", path + "/uneffect", None, 10001, "检测单已是草稿状态")
        self.fails("POST", path + "/snapshot", {"snapshot_url": "/uploads/a.png"}, 10001, "检测单未生效，不能保存底图")
        self.assertEqual([d["id"] for d in self.ok("GET", base)], [doc["id"]])
        self.assertEqual(self.ok("DELETE", path), {"deleted": True})
        self.fails("GET", path, None, 10004, "资源不存在")

    def test_stored_list_that_is_no_json_fails_the_read(self):
        pid = self.project("坏列表")
        doc = self.ok("POST", "/projects/%d/inspection-docs" % pid, self.complete())
        path = "/inspection-docs/%d" % doc["id"]
        for column in ("materials", "exec_standards", "exec_standards_extra"):
            with db(self.srv) as con:
                kept = con.execute("SELECT %s FROM inspection_docs WHERE id = ?" % column, (doc["id"],)).fetchone()[0]
                con.execute("UPDATE inspection_docs SET %s = '[\"30CrMo\"' WHERE id = ?" % column, (doc["id"],))
            try:
                # The document exists: its damaged column is a server fault, not a missing record.
                env = self.fails("GET", path, None, 10005)
                self.assertTrue(env["message"].startswith("decode string list: "), env)
                if column != "exec_standards_extra":
                    self.fails("POST", path + "/effect", None, 10005, env["message"])
                self.assertEqual([d["id"] for d in self.ok("GET", "/projects/%d/inspection-docs" % pid)], [doc["id"]])
            finally:
                with db(self.srv) as con:
                    con.execute("UPDATE inspection_docs SET %s = ? WHERE id = ?" % column, (kept, doc["id"]))
        self.assertEqual(self.ok("POST", path + "/effect")["status"], "effective")

    def test_gates(self):
        pid = self.project("门禁检测")
        doc = self.ok("POST", "/projects/%d/inspection-docs" % pid, self.complete())
        path = "/inspection-docs/%d" % doc["id"]
        # Only the creator edits or deletes; anyone with access moves the state.
        self.fails("PUT", path, self.complete(), 10003, "只有制单人才能修改或删除该单据", token=self.peer)
        self.fails("DELETE", path, None, 10003, "只有制单人才能修改或删除该单据", token=self.peer)
        self.ok("POST", path + "/effect", token=self.peer)
        self.ok("POST", path + "/uneffect", token=self.peer)
        # Another organisation's user finds neither the project nor the document.
        self.fails("GET", path, None, 10004, "项目不存在", token=self.foreign, org=OTHER_ORG)
        self.fails("GET", "/projects/%d/inspection-docs" % pid, None, 10004, "项目不存在",
                   token=self.foreign, org=OTHER_ORG)
        self.fails("PUT", "/inspection-docs/999999", self.complete(), 10004, "资源不存在")

        with db(self.srv) as con:
            con.execute("UPDATE projects SET status = 'accepted' WHERE id = ?", (pid,))
        try:
            for method, sub, body in (("POST", "/projects/%d/inspection-docs" % pid, {}), ("PUT", path, {}),
                                      ("DELETE", path, None), ("POST", path + "/effect", None),
                                      ("POST", path + "/uneffect", None),
                                      ("POST", path + "/snapshot", {"snapshot_url": "/a.png"})):
                self.fails(method, sub, body, 10001, "项目已验收，当前单据不允许新增或修改")
            self.ok("GET", path)
        finally:
            with db(self.srv) as con:
                con.execute("UPDATE projects SET status = 'implementing' WHERE id = ?", (pid,))

        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key)"
                        " VALUES (?, 'inspection_doc', 0, 'inspection_doc_v1')", (ORG,))
        try:
            off = "该公司未开通「检测单」，暂不能操作"
            self.fails("POST", "/projects/%d/inspection-docs" % pid, {}, 10003, off)
            self.fails("POST", path + "/effect", None, 10003, off)
            self.fails("DELETE", path, None, 10003, off)
            self.ok("GET", path)
            self.ok("GET", "/projects/%d/inspection-docs" % pid)
        finally:
            with db(self.srv) as con:
                con.execute("DELETE FROM org_form_settings WHERE org_id = ?", (ORG,))


if __name__ == "__main__":
    unittest.main()
