"""Material documents over HTTP on the running server: receipts, issues (also drawn from a
receipt), inbound and outbound documents with their numbering, subjects and stock checks;
the gates of the routes; the range delete and the import of receipts (workbooks made by
python3-openpyxl). Organisations 230-239 only."""
import datetime
import json
import unittest
import uuid

from auth_test import Client, OrgCalls, add_user, admin_token, db, join_orgs
from harness import Server
from journal_test import workbook

YEAR = datetime.date.today().year


def item(code, name, qty, price=0, **kw):
    d = {"seq": 1, "material_code": code, "material_name": name, "spec": "", "unit": "kg",
         "qty": qty, "price": price}
    d.update(kw)
    return d


class MaterialDocs(OrgCalls, unittest.TestCase):
    ORG = 230

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.token = cls.admin = admin_token(cls.c, cls.srv)
        with db(cls.srv) as con:
            cls.admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
        # "keeper" works in organisation 231 next to the administrator.
        cls.keeper_id = add_user(cls.srv, "keeper", "Keeper-pass-1", orgs=(230, 231, 232, 233, 234))
        cls.keeper = cls.c.token("keeper", "Keeper-pass-1")
        with db(cls.srv) as con:
            join_orgs(con, cls.admin_id, range(230, 240))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    # --- helpers

    def project(self, org, name=None, grant=()):
        p = self.ok("POST", "/projects", {"name": name or "材料项目-%s" % uuid.uuid4().hex[:6]}, org=org)
        with db(self.srv) as con:
            for uid in grant:
                con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) "
                            "VALUES (?, ?, 1)", (uid, p["id"]))
        return p["id"]

    def doc(self, org, project, doc_type, items, token=None, **kw):
        body = {"doc_type": doc_type, "doc_date": kw.pop("doc_date", "2024-04-10"), "creator": "张三",
                "items": items}
        body.update(kw)
        return self.ok("POST", "/projects/%d/material-docs" % project, body, token=token, org=org)

    def effect(self, org, doc_id):
        return self.ok("POST", "/material-docs/%d/effect" % doc_id, org=org)

    def upload(self, data, org, token=None):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        h = {"Authorization": "Bearer " + (token or self.admin), "X-Org-ID": str(org),
             "Content-Type": "multipart/form-data; boundary=" + boundary}
        _, _, raw = self.srv.request("POST", "/api/v1/material-docs/receive/import", body=body, headers=h)
        return json.loads(raw)

    def q(self, sql, args=()):
        with db(self.srv) as con:
            return con.execute(sql, args).fetchall()

    # --- documents

    def test_numbering_amounts_and_subjects(self):
        org = 230
        p = self.project(org)
        r = self.doc(org, p, "receipt", [item("M-01", "钢板", 2.5, 3.2, amount=0),
                                          item("M-02", "铝锭", 2, 3, amount=7, seq=2)])
        i = self.doc(org, p, "issue", [item("M-01", "钢板", 1)])
        self.assertEqual((r["code"], i["code"]), ("DJ-%d-01" % YEAR, "DJ-%d-02" % YEAR))
        self.assertEqual((r["status"], r["template_key"], r["total_qty"], r["total_amount"]),
                         ("draft", "material_receipt_v1", 4.5, 15))
        detail = self.ok("GET", "/material-docs/%d" % r["id"], org=org)
        self.assertEqual([x["amount"] for x in detail["items"]], [8, 7])
        self.assertEqual((detail["parent_code"], detail["issue_docs"], detail["issue_remaining"]), ("", [], True))
        # the materials hang under the system's 1001 原材料, one child per material
        self.assertEqual(self.q("SELECT s.code, s.name FROM account_subjects s JOIN account_subjects p "
                                "ON p.id = s.parent_id WHERE s.org_id = ? AND p.code = '1001' ORDER BY s.code",
                                (org,)), [("100101", "钢板"), ("100102", "铝锭")])
        self.assertEqual(self.q("SELECT COUNT(*) FROM account_subjects WHERE org_id = ? AND code = '1403'",
                                (org,)), [(0,)])
        # the first inbound document makes the organisation's 1405 库存商品
        self.doc(org, p, "inbound", [item("P-01", "成品阀", 3)])
        self.assertEqual(self.q("SELECT code, name, level FROM account_subjects WHERE org_id = ? AND "
                                "(code = '1405' OR parent_id IN (SELECT id FROM account_subjects "
                                "WHERE org_id = ? AND code = '1405')) ORDER BY code", (org, org)),
                         [("1405", "库存商品", 1), ("140501", "成品阀", 2)])
        # receipts list with their drawn issues; unknown types list nothing
        self.assertEqual(self.ok("GET", "/projects/%d/material-docs?doc_type=nothing" % p, org=org), [])
        self.fails("GET", "/projects/%d/material-docs" % p, None, 16002, "doc_type 必传", org=org)

    def test_child_codes_past_99(self):
        org = 233
        p = self.project(org)
        with db(self.srv) as con:
            parent = con.execute("SELECT id FROM account_subjects WHERE org_id IS NULL AND code = '1001'").fetchone()[0]
            con.executemany("INSERT INTO account_subjects (org_id, code, name, parent_id, level) VALUES (?, ?, ?, ?, 2)",
                            [(org, "1001%02d" % n, "旧料%d" % n, parent) for n in range(1, 100)])
        self.doc(org, p, "receipt", [item("N-100", "第一百种料", 1), item("N-101", "第一百零一种料", 1)])
        self.assertEqual(self.q("SELECT code FROM account_subjects WHERE org_id = ? AND name LIKE '第一百%' "
                                "ORDER BY id", (org,)), [("1001100",), ("1001101",)])

    def test_stock_and_issues_drawn_from_a_receipt(self):
        org = 231
        p = self.project(org)
        for qty in (12,):
            self.effect(org, self.doc(org, p, "receipt", [item("M1", "钢板", qty)])["id"])
        self.effect(org, self.doc(org, p, "issue", [item("M1", "钢板", 5)])["id"])
        big = self.doc(org, p, "issue", [item("M1", "钢板", 8)])
        self.fails("POST", "/material-docs/%d/effect" % big["id"], None, 10001,
                   "发料数量超出可用库存:物料“钢板”可用库存 7,本单需发 8", org=org)
        fits = self.doc(org, p, "issue", [item("M1", "钢板", 7)])
        self.assertEqual(self.effect(org, fits["id"])["status"], "effective")
        self.fails("POST", "/material-docs/%d/effect" % fits["id"], None, 10001, "单据已生效", org=org)
        self.fails("PUT", "/material-docs/%d" % fits["id"], {"items": []}, 10001, "已生效单据不能修改", org=org)

        # a receipt of 4 @ 2 and 6 @ 3 previews as one line of 10 @ 2
        rec = self.doc(org, p, "receipt", [item("M2", "铜棒", 4, 2), item("M2", "铜棒", 6, 3, seq=2)])
        self.fails("GET", "/material-docs/%d/issue-preview" % rec["id"], None, 10001, "收料单生效后才能领料", org=org)
        self.fails("POST", "/projects/%d/material-docs" % p,
                   {"doc_type": "issue", "parent_id": rec["id"], "items": [item("M2", "铜棒", 1)]},
                   10001, "收料单生效后才能领料", org=org)
        self.effect(org, rec["id"])
        prev = self.ok("GET", "/material-docs/%d/issue-preview" % rec["id"], org=org)
        self.assertEqual([(x["seq"], x["qty"], x["price"], x["amount"]) for x in prev["items"]], [(1, 10, 2, 20)])
        self.assertEqual(prev["source_code"], rec["code"])
        other = self.project(org)
        self.fails("POST", "/projects/%d/material-docs" % other,
                   {"doc_type": "issue", "parent_id": rec["id"], "items": [item("M2", "铜棒", 1)]},
                   10001, "仅收料单可以领料:来源收料单不属于当前项目", org=org)
        self.fails("POST", "/projects/%d/material-docs" % p,
                   {"doc_type": "issue", "parent_id": rec["id"], "items": [item("M2", "铜棒", 11)]},
                   10001, "领料数量超出收料单剩余数量:物料“铜棒”剩余可领 10,本次领料 11", org=org)
        self.fails("POST", "/projects/%d/material-docs" % p,
                   {"doc_type": "receipt", "parent_id": rec["id"], "items": [item("M2", "铜棒", 1)]},
                   10001, "只有发料单可以关联来源收料单", org=org)
        drawn = self.doc(org, p, "issue", prev["items"], parent_id=rec["id"])
        self.assertEqual(drawn["parent_id"], rec["id"])
        self.assertEqual(self.ok("GET", "/material-docs/%d/issue-preview" % rec["id"], org=org)["items"], [])
        d = self.ok("GET", "/material-docs/%d" % rec["id"], org=org)
        self.assertEqual((d["issue_docs"], d["issue_remaining"]),
                         ([{"id": drawn["id"], "code": drawn["code"]}], False))
        self.assertEqual(self.ok("GET", "/material-docs/%d" % drawn["id"], org=org)["parent_code"], rec["code"])
        listed = self.ok("GET", "/projects/%d/material-docs?doc_type=receipt" % p, org=org)
        self.assertEqual({x["id"]: x["issue_docs"] for x in listed}[rec["id"]],
                         [{"id": drawn["id"], "code": drawn["code"]}])
        # deleting the draft frees the quantity again
        self.ok("DELETE", "/material-docs/%d" % drawn["id"], org=org)
        self.assertEqual(len(self.ok("GET", "/material-docs/%d/issue-preview" % rec["id"], org=org)["items"]), 1)

        # outbound documents: destinations and their own stock
        self.fails("POST", "/projects/%d/material-docs" % p,
                   {"doc_type": "outbound", "destination": "送人", "items": []}, 10001, '出库单去向取值非法:"送人"', org=org)
        self.fails("POST", "/projects/%d/material-docs" % p,
                   {"doc_type": "receipt", "destination": "样品领用", "items": []}, 10001,
                   "出库单去向取值非法:仅出库单可填写去向", org=org)
        out = self.doc(org, p, "outbound", [item("M1", "钢板", 1)], destination=" 样品领用 ")
        self.assertEqual(out["destination"], " 样品领用 ")
        self.fails("POST", "/material-docs/%d/effect" % out["id"], None, 10001,
                   "出库数量超出可用库存:物料“钢板”可用库存 0,本单需出库 1", org=org)

    def test_estimate_once_per_project(self):
        org = 232
        p = self.project(org)
        first = self.doc(org, p, "estimate", [item("P-1", "样机", 2)])
        self.assertEqual(first["code"], "YF-%d-01" % YEAR)
        self.fails("POST", "/projects/%d/material-docs" % p, {"doc_type": "estimate", "items": []},
                   10001, "该项目已有研发预估，不能重复创建", org=org)
        self.assertEqual(self.q("SELECT COUNT(*) FROM material_docs WHERE project_id = ? AND doc_type = 'estimate'",
                                (p,)), [(1,)])
        # the estimate has no subjects and no creator-only rule
        self.assertEqual(self.q("SELECT COUNT(*) FROM account_subjects WHERE org_id = ?", (org,)), [(0,)])

    # --- gates

    def test_gates(self):
        org = 234
        p = self.project(org, grant=(self.keeper_id,))
        mine = self.doc(org, p, "receipt", [item("G1", "钢丝", 3)])
        # another user of the project may make it effective but not change or delete it
        for method, path, body in (("PUT", "/material-docs/%d" % mine["id"], {"items": []}),
                                   ("DELETE", "/material-docs/%d" % mine["id"], None)):
            self.fails(method, path, body, 10003, "只有制单人才能修改或删除该单据", token=self.keeper, org=org)
        self.ok("POST", "/material-docs/%d/effect" % mine["id"], token=self.keeper, org=org)
        self.ok("POST", "/material-docs/%d/uneffect" % mine["id"], token=self.keeper, org=org)
        self.effect(org, mine["id"])
        self.fails("POST", "/material-docs/%d/snapshot" % mine["id"], {"snapshot_url": "//evil/x.png"}, 10001, org=org)
        snap = self.ok("POST", "/material-docs/%d/snapshot" % mine["id"], {"snapshot_url": "/uploads/a.png"}, org=org)
        self.assertEqual(snap["snapshot_url"], "/uploads/a.png")
        # other organisations do not see the project's documents
        self.fails("GET", "/material-docs/%d" % mine["id"], None, 10004, org=235)
        self.fails("GET", "/material-docs/999999", None, 10004, org=org)

        # an accepted project: writes refused, reads and the snapshot work
        draft = self.doc(org, p, "receipt", [item("G2", "螺栓", 1)])
        with db(self.srv) as con:
            con.execute("UPDATE projects SET status = 'accepted' WHERE id = ?", (p,))
        accepted = "项目已验收，当前单据不允许新增或修改"
        for method, path, body in (("POST", "/projects/%d/material-docs" % p, {"doc_type": "receipt"}),
                                   ("PUT", "/material-docs/%d" % draft["id"], {"items": []}),
                                   ("DELETE", "/material-docs/%d" % draft["id"], None),
                                   ("POST", "/material-docs/%d/effect" % draft["id"], None),
                                   ("POST", "/material-docs/%d/uneffect" % mine["id"], None)):
            self.fails(method, path, body, 10001, accepted, org=org)
        self.ok("GET", "/material-docs/%d" % draft["id"], org=org)
        self.ok("GET", "/projects/%d/material-docs?doc_type=receipt" % p, org=org)
        self.ok("GET", "/material-docs/%d/issue-preview" % mine["id"], org=org)
        self.ok("POST", "/material-docs/%d/snapshot" % mine["id"], {"snapshot_url": "/uploads/b.png"}, org=org)
        with db(self.srv) as con:
            con.execute("UPDATE projects SET status = 'draft' WHERE id = ?", (p,))

        # the receipt form switched off: writes refused, reads work
        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key) "
                        "VALUES (?, 'material_receipt', 0, 'material_receipt_v1')", (org,))
        off = "该公司未开通「收料单」，暂不能操作"
        for method, path, body in (("POST", "/projects/%d/material-docs" % p, {"doc_type": "receipt"}),
                                   ("PUT", "/material-docs/%d" % draft["id"], {"items": []}),
                                   ("DELETE", "/material-docs/%d" % draft["id"], None),
                                   ("POST", "/material-docs/%d/effect" % draft["id"], None),
                                   ("POST", "/material-docs/%d/snapshot" % mine["id"], {"snapshot_url": "/x.png"}),
                                   ("DELETE", "/material-docs/receive?start_date=2024-01-01&end_date=2024-12-31",
                                    None)):
            self.fails(method, path, body, 10003, off, org=org)
        self.ok("GET", "/material-docs/%d" % draft["id"], org=org)
        self.fails("POST", "/projects/%d/material-docs" % p, {"doc_type": "nothing"}, 10001, "单据类型不正确", org=org)
        self.fails("POST", "/projects/%d/material-docs" % p, {"doc_type": ""}, 16002, org=org)
        self.fails("POST", "/projects/%d/material-docs" % p, {"items": "x", "doc_type": "issue"}, 10001, "参数错误",
                   org=org)

    def test_range_delete(self):
        org = 236
        mine = self.project(org, grant=(self.keeper_id,))
        done = self.project(org, grant=(self.keeper_id,))
        hidden = self.project(org)  # the keeper holds no grant
        with db(self.srv) as con:
            con.execute("INSERT OR IGNORE INTO organization_users (org_id, user_id) VALUES (?, ?)", (org, self.keeper_id))
        a = self.doc(org, mine, "receipt", [item("R1", "料", 1)], token=self.keeper, doc_date="2024-04-01")
        b = self.doc(org, mine, "receipt", [item("R1", "料", 1)], doc_date="2024-04-15")  # the admin's
        c = self.doc(org, done, "receipt", [item("R1", "料", 1)], token=self.keeper, doc_date="2024-04-20")
        d = self.doc(org, hidden, "receipt", [item("R1", "料", 1)], doc_date="2024-04-21")
        e = self.doc(org, mine, "receipt", [item("R1", "料", 1)], token=self.keeper, doc_date="2024-05-02")
        with db(self.srv) as con:
            con.execute("UPDATE material_docs SET creator_user_id = NULL, status = 'effective' WHERE id = ?", (d["id"],))
            con.execute("UPDATE projects SET status = 'accepted' WHERE id = ?", (done,))
        self.fails("DELETE", "/material-docs/receive?start_date=2024-05-01&end_date=2024-04-30", None, 10001,
                   "开始日期不能晚于结束日期", token=self.keeper, org=org)
        self.fails("DELETE", "/material-docs/receive?start_date=2024-5-01&end_date=2024-05-30", None, 10001,
                   "开始日期格式不正确", token=self.keeper, org=org)
        self.fails("DELETE", "/material-docs/receive?start_date=&end_date=2024-05-30", None, 10001,
                   "请选择要删除的时间阶段", token=self.keeper, org=org)
        got = self.ok("DELETE", "/material-docs/receive?start_date=2024-04-01&end_date=2024-04-30",
                      token=self.keeper, org=org)
        # the admin's receipt, the accepted project's and the one of a project without a grant stay
        self.assertEqual(got, {"deleted_count": 1, "skipped_count": 3})
        left = [r[0] for r in self.q("SELECT id FROM material_docs WHERE org_id = ? ORDER BY id", (org,))]
        self.assertEqual(left, [b["id"], c["id"], d["id"], e["id"]])
        self.assertEqual(self.q("SELECT COUNT(*) FROM material_doc_items WHERE doc_id = ?", (a["id"],)), [(0,)])

    # --- receipt import

    HEAD = ["凭证编号", "过账日期", "CO对象名称", "订单号", "物料", "物料描述", "计量", "总计数量", "报表货币值"]

    def test_receipt_import(self):
        org = 237
        p = self.project(org, name="导入项目甲")
        rows = [self.HEAD,
                ["V-1", 45292, "导入项目甲", "", "M-9", "钢板", "kg", 3, 10],
                ["V-1", 45292, "导入项目甲", "", "", "新料", "个", 2, "(1,200.50)"],
                ["V-2", "2024/1/5", "导入项目甲", "", "M-9", "钢板", "kg", 0, 5],
                [None, None, None, None, None, None, None, None, None]]
        env = self.upload(workbook(rows), org)
        self.assertEqual(env["code"], 0, env)
        self.assertEqual(env["data"], {"imported_doc_count": 1, "imported_item_count": 2,
                                       "created_material_count": 2, "skipped_row_count": 1})
        docs = self.ok("GET", "/projects/%d/material-docs?doc_type=receipt" % p, org=org)
        self.assertEqual([(d["voucher_no"], d["doc_date"], d["status"], d["creator"]) for d in docs],
                         [("V-1", "2024-01-01", "effective", "系统管理员")])
        items = self.ok("GET", "/material-docs/%d" % docs[0]["id"], org=org)["items"]
        self.assertEqual([(i["seq"], i["material_code"], i["qty"], i["price"], i["amount"]) for i in items],
                         [(1, "M-9", 3, 3.3333, 10), (2, "WL-%d-01" % YEAR, 2, -600.25, -1200.5)])
        self.assertEqual(self.q("SELECT category FROM materials WHERE org_id = ? ORDER BY id", (org,)),
                         [("原材料",), ("原材料",)])
        # the same voucher and date again: refused, nothing stored
        before = self.q("SELECT COUNT(*) FROM material_docs")
        env = self.upload(workbook(rows[:2]), org)
        self.assertEqual((env["code"], env["message"]),
                         (10001, "以下「凭证编号 + 日期」在当前公司已导入过收料单，不能重复导入：V-1(2024-01-01)"))
        self.assertEqual(self.q("SELECT COUNT(*) FROM material_docs"), before)
        for rows2, message in (
                ([["日期", "物料描述"]], "表头缺少[总计数量(数量)]、[凭证编号或单据号]、[CO对象名称或订单号]列：第一行须包含"
                 "凭证编号(或单据号)/日期(或过账日期)/物料描述(或物料名称)/总计数量(或数量)，以及 CO对象名称与订单号二选一"),
                ([self.HEAD], "表格中没有可导入的数据"),
                ([self.HEAD, ["V-3", "2024-02-01", "导入项目甲", "", "", "", "", 1, 1]],
                 "表格中没有可导入的数据：1 行缺少物料描述或总计数量为 0/空，已全部跳过"),
                ([self.HEAD, ["V-3", "2024-02-01", "没有的项目", "", "", "料", "", 1, 1]],
                 "第2行CO对象名称[没有的项目]未匹配到项目，请先在项目档案里维护该名称或补充订单号")):
            env = self.upload(workbook(rows2), org)
            self.assertEqual((env["code"], env["message"]), (10001, message))
        self.assertEqual(self.q("SELECT COUNT(*) FROM material_docs"), before)
        # a project the importing user cannot reach fails the whole import
        add_user(self.srv, "stranger", "Stranger-pass-1", orgs=(org,))
        env = self.upload(workbook(rows[:2]), org, token=self.c.token("stranger", "Stranger-pass-1"))
        self.assertEqual((env["code"], env["message"]), (10001, "第2行项目[导入项目甲]你没有访问权限，不能导入"))

    def test_import_upload_limit(self):
        boundary = uuid.uuid4().hex
        h = {"Authorization": "Bearer " + self.admin, "X-Org-ID": "238",
             "Content-Type": "multipart/form-data; boundary=" + boundary,
             "Content-Length": str((32 << 20) + 1)}
        st, _, raw = self.srv.request("POST", "/api/v1/material-docs/receive/import", body=b"", headers=h)
        env = json.loads(raw)
        self.assertEqual((env["code"], env["message"]), (10001, "导入文件不能超过 32MB"), (st, env))


if __name__ == "__main__":
    unittest.main()
