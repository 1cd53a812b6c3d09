"""The estimate with its bills of materials, the over-issue analysis, the project
inventory and the material ledgers (with the export, read by python3-openpyxl) over HTTP
on the running server. Organisations 240-249 only."""
import datetime
import io
import json
import unittest
import urllib.parse
import uuid

import openpyxl

from auth_test import Client, OrgCalls, add_user, admin_token, db, join_orgs
from harness import Server

YEAR = datetime.date.today().year
ACCEPTED = "项目已验收，当前单据不允许新增或修改"


def item(code, name, qty, price=0, **kw):
    d = {"seq": 1, "material_code": code, "material_name": name, "spec": "", "unit": "kg",
         "qty": qty, "price": price}
    d.update(kw)
    return d


def node(code, qty, children=None, seq=0):
    return {"seq": seq, "material_code": code, "material_name": code + "料", "spec": "", "unit": "kg",
            "qty": qty, "children": children}


def chain(levels):
    tree = None
    for n in range(levels, 0, -1):
        tree = [node("L%d" % n, 1, tree)]
    return tree


class MaterialLedger(OrgCalls, unittest.TestCase):
    ORG = 240

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.token = cls.admin = admin_token(cls.c, cls.srv)
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            join_orgs(con, admin_id, range(240, 250))
        # "clerk" is a member of organisation 242 without any role, so without modules.
        add_user(cls.srv, "ledger-clerk", "Clerk-pass-1", orgs=(242,))
        cls.clerk = cls.c.token("ledger-clerk", "Clerk-pass-1")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    # --- helpers

    def raw(self, method, path, body=None, token=None, org=240):
        h = {"Authorization": "Bearer " + (token or self.admin)}
        if org:
            h["X-Org-ID"] = str(org)
        return self.srv.request(method, "/api/v1" + path, body=body, headers=h)

    def project(self, org):
        return self.ok("POST", "/projects", {"name": "物料项目-%s" % uuid.uuid4().hex[:6]}, org=org)["id"]

    def doc(self, org, project, doc_type, items, effect=True, doc_date="2024-04-10"):
        d = self.ok("POST", "/projects/%d/material-docs" % project,
                    {"doc_type": doc_type, "doc_date": doc_date, "creator": "张三", "items": items}, org=org)
        if effect:
            self.ok("POST", "/material-docs/%d/effect" % d["id"], org=org)
        return d

    def set_status(self, project, status):
        with db(self.srv) as con:
            con.execute("UPDATE projects SET status = ? WHERE id = ?", (status, project))

    # --- estimate and bills of materials

    def test_estimate_bom_and_over_issue(self):
        org = 240
        p = self.project(org)
        self.assertIsNone(self.ok("GET", "/projects/%d/estimate" % p, org=org))
        saved = self.ok("PUT", "/projects/%d/estimate" % p,
                        {"doc_date": "2024-05-01", "creator": "李工", "doc_type": "receipt",
                         "items": [item("P-1", "样机", 10, 5), item("P-2", "夹具", 1, seq=2)]}, org=org)
        self.assertEqual((saved["code"], saved["doc_type"], saved["status"], saved["total_qty"], saved["total_amount"]),
                         ("YF-%d-01" % YEAR, "estimate", "draft", 11, 50))
        est = self.ok("GET", "/projects/%d/estimate" % p, org=org)
        self.assertEqual((est["creator"], est["doc_date"]), ("李工", "2024-05-01"))
        p1, p2 = [i["id"] for i in est["items"]]

        # product 10 with a node of 2 and its child of 3 requires 20 and 30
        self.assertEqual(self.ok("PUT", "/material-doc-items/%d/bom" % p1, [node("M1", 2, [node("M2", 3)])], org=org),
                         {"saved": True})
        tree = self.ok("GET", "/material-doc-items/%d/bom" % p1, org=org)
        self.assertEqual([(n["material_code"], n["parent_id"]) for n in tree], [("M1", None)])
        self.assertEqual(tree[0]["children"][0]["material_code"], "M2")
        self.assertIsNone(tree[0]["children"][0]["children"])
        self.assertEqual(self.ok("GET", "/material-doc-items/%d/bom" % p2, org=org), [])

        # rows sent with their ids keep them and their BOMs; a row left out goes
        self.ok("PUT", "/projects/%d/estimate" % p,
                {"doc_date": "2024-05-02", "items": [dict(item("P-1X", "样机改", 10), id=p1)]}, org=org)
        est = self.ok("GET", "/projects/%d/estimate" % p, org=org)
        self.assertEqual([(i["id"], i["material_code"]) for i in est["items"]], [(p1, "P-1X")])
        self.assertEqual((est["code"], est["creator"]), ("YF-%d-01" % YEAR, "李工"))
        self.assertEqual(len(self.ok("GET", "/material-doc-items/%d/bom" % p1, org=org)), 1)

        # the depth limit refuses the whole tree and keeps the one stored
        self.fails("PUT", "/material-doc-items/%d/bom" % p1, chain(11), 10001, "BOM 层级不能超过 10 层", org=org)
        self.assertEqual(self.ok("GET", "/material-doc-items/%d/bom" % p1, org=org)[0]["material_code"], "M1")
        self.fails("PUT", "/material-doc-items/%d/bom" % p1, {"material_code": "M1"}, 10001, org=org)
        self.fails("PUT", "/material-doc-items/999999/bom", [], 10004, org=org)
        receipt = self.doc(org, p, "receipt", [item("M1", "钢板", 50, 1)])
        r_item = self.ok("GET", "/material-docs/%d" % receipt["id"], org=org)["items"][0]["id"]
        self.fails("PUT", "/material-doc-items/%d/bom" % r_item, [], 10001, "仅研发预估明细行可维护 BOM", org=org)

        # issued 20 of M1 as required, and M9 that no BOM names
        self.doc(org, p, "issue", [item("M1", "钢板", 20), item("M9", "焊丝", 2, seq=2)], effect=False)
        a = self.ok("GET", "/projects/%d/material-over-issue" % p, org=org)
        self.assertEqual(a["estimate_date"], "2024-05-02")
        self.assertEqual([(m["material_code"], m["bom_qty"], m["required_qty"]) for m in a["products"][0]["items"]],
                         [("M1", 2, 20), ("M2", 3, 30)])
        self.assertEqual([(r["material_code"], r["required_qty"], r["issued_qty"], r["diff_qty"], r["over_issued"])
                          for r in a["summary"]],
                         [("M9", 0, 2, 2, True), ("M1", 20, 20, 0, False), ("M2", 30, 0, -30, False)])

        # an accepted project reads but keeps its estimate and BOMs as they are
        self.set_status(p, "accepted")
        self.fails("PUT", "/projects/%d/estimate" % p, {"items": []}, 10001, ACCEPTED, org=org)
        self.fails("PUT", "/material-doc-items/%d/bom" % p1, [], 10001, ACCEPTED, org=org)
        self.ok("GET", "/projects/%d/estimate" % p, org=org)
        self.set_status(p, "applying")

        # an effective estimate is read-only
        self.ok("POST", "/material-docs/%d/effect" % est["id"], org=org)
        self.fails("PUT", "/projects/%d/estimate" % p, {"items": []}, 10001, "已生效单据不能修改", org=org)
        self.fails("PUT", "/material-doc-items/%d/bom" % p1, [], 10001, "已生效单据不能修改", org=org)

    def test_estimate_form_switched_off(self):
        org = 241
        p = self.project(org)
        with db(self.srv) as con:
            con.execute("INSERT INTO org_form_settings (org_id, form_code, enabled, template_key) "
                        "VALUES (?, 'material_estimate', 0, 'material_estimate_v1')", (org,))
        env = self.fails("PUT", "/projects/%d/estimate" % p, {"items": []}, 10003, org=org)
        self.assertTrue(env["message"].startswith("该公司未开通「"), env)
        self.assertIsNone(self.ok("GET", "/projects/%d/estimate" % p, org=org))

    # --- inventory and ledgers

    def test_inventory_and_ledgers(self):
        org = 242
        p = self.project(org)
        self.assertEqual(self.ok("GET", "/projects/%d/inventory" % p, org=org), [])
        self.doc(org, p, "receipt", [item("M1", "钢板", 10, 10)], doc_date="2024-01-01")
        self.doc(org, p, "issue", [item("M1", "钢板", 4, 10)], doc_date="2024-01-02")
        self.doc(org, p, "receipt", [item("M2", "铝锭", 3, amount=10)], doc_date="2024-01-03")
        self.doc(org, p, "issue", [item("M1", "钢板", 1, 10)], effect=False, doc_date="2024-01-04")

        inv = self.ok("GET", "/projects/%d/inventory" % p, org=org)
        self.assertEqual(inv[0], {"subject": "原材料", "material_code": "M1", "material_name": "钢板", "unit": "kg",
                                  "issued_qty": 4, "used_qty": 0, "balance_qty": 6})

        rows = self.ok("GET", "/material-ledger?account_code=1001", org=org)
        self.assertEqual([(r["doc_type"], r["material_code"], r["balance_qty"], r["balance_amount"], r["balance_price"])
                          for r in rows][:2], [("receipt", "M1", 10, 100, 10), ("issue", "M1", 6, 60, 10)])
        self.assertEqual((rows[1]["out_qty"], rows[1]["out_amount"], rows[1]["in_qty"]), (4, 40, 0))
        _, _, body = self.raw("GET", "/material-ledger?account_code=1001&start_date=2024-01-03", org=org)
        self.assertIn(b'"balance_qty":3,"balance_price":3.3333333333333333,"balance_amount":10}', body)
        self.assertEqual(len(self.ok("GET", "/material-ledger?account_code=1001&project_id=%d" % p, org=org)), 3)
        self.assertEqual(self.ok("GET", "/material-ledger", org=org), [])
        for query, message in (("start_date=2024-13-01", "开始日期格式不正确"),
                               ("end_date=2024-1-5", "结束日期格式不正确"),
                               ("start_date=2024-05-01&end_date=2024-04-30", "开始日期不能晚于结束日期"),
                               ("project_id=abc", "项目不正确"), ("project_id=0", "项目不正确")):
            for path in ("/material-ledger", "/material-ledger/export"):
                self.fails("GET", "%s?account_code=1001&%s" % (path, query), None, 10001, message, org=org)
        for path in ("/material-ledger", "/material-ledger/export"):
            self.fails("GET", path + "?account_code=1001", None, 10003, token=self.clerk, org=org)

        # the project's ledger by inventory subject
        own = self.ok("GET", "/projects/%d/material-ledger?subject=%s&material_code=M1" % (p, urllib.parse.quote("原材料")), org=org)
        self.assertEqual([r["balance_qty"] for r in own], [10, 6])
        self.assertEqual(self.ok("GET", "/projects/%d/material-ledger?subject=%s" % (p, urllib.parse.quote("固定资产")), org=org), [])
        self.fails("GET", "/projects/%d/material-ledger" % p, None, 10004, org=243)

        # the export: 18 headers, numeric cells, named after the title and today
        st, headers, data = self.raw("GET", "/material-ledger/export?account_code=1001", org=org)
        self.assertEqual(st, 200)
        stamp = datetime.date.today().strftime("%Y%m%d")
        self.assertIn("%E6%95%B0%E9%87%8F%E9%87%91%E9%A2%9D%E5%BC%8F%E6%98%8E%E7%BB%86%E8%B4%A6_" + stamp + ".xlsx",
                      headers["content-disposition"])
        ws = openpyxl.load_workbook(io.BytesIO(data)).active
        sheet = list(ws.iter_rows(values_only=True))
        self.assertEqual(sheet[0], ("日期", "单据类型", "单据号", "凭证编号", "项目名称", "物料编码", "物料名称", "规格", "单位",
                                    "收到数量", "收到单价", "收到金额", "发出数量", "发出单价", "发出金额",
                                    "结存数量", "结存单价", "结存金额"))
        self.assertEqual(sheet[2][:2] + sheet[2][9:], ("2024-01-02", "issue", 0, 0, 0, 4, 10, 40, 6, 10, 60))
        self.assertEqual(len(sheet), 4)
        _, headers, _ = self.raw("GET", "/material-ledger/export?account_code=1001&title=%E6%9C%88%E8%B4%A6", org=org)
        self.assertIn("%E6%9C%88%E8%B4%A6_" + stamp + ".xlsx", headers["content-disposition"])


if __name__ == "__main__":
    unittest.main()
