"""The master-data catalogues over HTTP on the running server: materials, equipment and
processes with their module keys, numbering, uniqueness, delete guards and imports of
files written by openpyxl."""
import datetime
import io
import json
import unittest
import uuid

import openpyxl

from auth_test import Client, OrgCalls, add_user, admin_token, db
from harness import Server

YEAR = datetime.date.today().year
ORG = 931


def workbook(rows):
    """The .xlsx bytes of the rows (row 1 first); None leaves a row out of the file, as
    openpyxl does with a blank row."""
    wb = openpyxl.Workbook()
    ws = wb.active
    for r, row in enumerate(rows, start=1):
        for c, value in enumerate(row or [], start=1):
            ws.cell(row=r, column=c, value=value)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


class Catalogs(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.token = cls.admin = admin_token(cls.c, cls.srv)
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organizations (id, code, name) VALUES (?, ?, ?)",
                        (ORG, "ORG-%d-%d" % (YEAR, ORG), "目录公司"))
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (ORG, admin_id))
        # A reader in the same organisation without any catalogue key.
        add_user(cls.srv, "reader", "Reader-pass-1", orgs=(ORG,))
        cls.reader = cls.c.token("reader", "Reader-pass-1")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def upload(self, path, data, name="import.xlsx", field="file"):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, name)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        _, _, raw = self.srv.request("POST", "/api/v1" + path, body=body, headers={
            "Authorization": "Bearer " + self.admin, "X-Org-ID": str(ORG),
            "Content-Type": "multipart/form-data; boundary=" + boundary})
        return json.loads(raw)

    def count(self, table):
        with db(self.srv) as con:
            return con.execute("SELECT COUNT(*) FROM %s WHERE org_id = ?" % table, (ORG,)).fetchone()[0]

    def test_equipment_numbering_and_the_process_guard(self):
        first = self.ok("POST", "/equipments", {"name": "烘箱", "code": " "})
        second = self.ok("POST", "/equipments", {"name": "烘箱"})
        self.assertEqual((first["code"], second["code"]), ("SB-%d-01" % YEAR, "SB-%d-02" % YEAR))
        self.fails("POST", "/equipments", {"code": "X"}, 10001, "参数错误")  # name required

        proc = self.ok("POST", "/processes", {"code": "P-G", "name": "烘干", "base_minutes": 30,
                                              "equipment_ids": [first["id"], first["id"]]})
        self.assertEqual(proc["equipment_names"], ["烘箱", "烘箱"])
        self.assertNotIn("equipment_ids", proc)
        self.fails("DELETE", "/equipments/%d" % first["id"], None, 10001,
                   "研发设备「烘箱」已被引用，不能删除：工序清单 1 条。"
                   "请先在工序清单里去掉该设备，或删除相关研发日志后再删除。")
        self.assertEqual(self.ok("GET", "/equipments/%d" % first["id"])["name"], "烘箱")
        # Once the process no longer lists it, it goes.
        self.ok("PUT", "/processes/%d" % proc["id"], {"code": "P-G", "name": "烘干", "equipment_ids": []})
        self.assertEqual(self.ok("DELETE", "/equipments/%d" % first["id"]), {"deleted": True})
        self.fails("GET", "/equipments/%d" % first["id"], None, 10004, "record not found")
        self.fails("DELETE", "/equipments/%d" % first["id"], None, 10004, "资源不存在")

    def test_material_uniqueness_and_bodies(self):
        self.ok("POST", "/materials", {"code": "M-U1", "name": "螺栓"})
        self.fails("POST", "/materials", {"code": "M-U2", "name": "螺栓"}, 10001,
                   "物料名称[螺栓]已存在，不能重复保存")
        self.fails("POST", "/materials", {"code": "", "name": "垫片"}, 10001, "参数错误")
        self.fails("POST", "/materials", {"code": "M-U3", "name": 5}, 10001, "参数错误")
        self.fails("PUT", "/materials/987654", {"code": "M-U9"}, 10004, "资源不存在")
        self.fails("PUT", "/processes/987654", {"code": "P", "name": "p"}, 10004, "资源不存在")
        listed = self.ok("GET", "/materials?keyword=%E8%9E%BA&sort_field=id&page_size=500")
        self.assertEqual([m["code"] for m in listed["items"]], ["M-U1"])

    def test_reading_is_open_and_writing_needs_the_key(self):
        made = self.ok("POST", "/processes", {"code": "P-R", "name": "读"})
        self.assertEqual(self.ok("GET", "/processes/%d" % made["id"], token=self.reader)["code"], "P-R")
        self.assertGreaterEqual(self.ok("GET", "/processes", token=self.reader)["total"], 1)
        for method, path, body in (("POST", "/processes", {"code": "P-X", "name": "x"}),
                                   ("PUT", "/processes/%d" % made["id"], {"code": "P-R", "name": "x"}),
                                   ("DELETE", "/processes/%d" % made["id"], None),
                                   ("POST", "/materials", {"code": "M-X"}),
                                   ("DELETE", "/equipments/1", None)):
            self.fails(method, path, body, 10003, token=self.reader)
        # Without a current organisation nothing is listed or created.
        with db(self.srv) as con:
            con.execute("DELETE FROM organization_users WHERE org_id = ? AND user_id = "
                        "(SELECT id FROM users WHERE account = 'admin')", (ORG,))
        try:
            self.assertEqual(self.ok("GET", "/processes")["total"], 0)
            self.fails("POST", "/equipments", {"name": "孤儿"}, 10003)
            self.fails("GET", "/processes/%d" % made["id"], None, 10004)
        finally:
            with db(self.srv) as con:
                con.execute("INSERT INTO organization_users (org_id, user_id) SELECT ?, id FROM users "
                            "WHERE account = 'admin'", (ORG,))

    def test_equipment_import_with_a_bad_row_writes_nothing(self):
        before = self.count("equipments")
        header = ["设备编码", "名称", "型号", "资产编号"]
        bad = workbook([header, ["I-1", "烘箱", "", ""], ["I-2", "天平", "", ""],
                        ["I-3", "冷柜", "", ""], ["I-4", "", "M", ""]])
        env = self.upload("/equipments/import", bad)
        self.assertEqual((env["code"], env["message"]), (10001, "第5行设备名称为空，不能导入"))
        # A blank row that the writer left out keeps the sheet's numbers.
        gap = workbook([header, ["I-1", "烘箱", "", ""], None, ["I-1", "天平", "", ""]])
        env = self.upload("/equipments/import", gap)
        self.assertEqual(env["message"], "第4行设备编码[I-1]与第2行重复，不能导入")
        self.assertEqual(self.count("equipments"), before)

        good = workbook([header, ["I-1", "烘箱", "HX", "ZC-1"], ["I-2", "天平", "", ""]])
        env = self.upload("/equipments/import", good)
        self.assertEqual(env["data"], {"created_count": 2, "imported_count": 2, "updated_count": 0})
        env = self.upload("/equipments/import", good)
        self.assertEqual(env["data"]["updated_count"], 2)
        env = self.upload("/equipments/import", good, field="other")
        self.assertEqual((env["code"], env["message"]), (10001, "请选择要导入的 xlsx 文件"))

    def test_process_import_resolves_equipment_codes(self):
        oven = self.ok("POST", "/equipments", {"code": "PE-1", "name": "炉"})
        header = ["工序编号", "工序名称", "所用设备号", "基础用时(分)"]
        env = self.upload("/processes/import", workbook([header, ["PI-1", "烧结", "PE-1；PE-1", -5]]))
        self.assertEqual(env["data"]["created_count"], 1, env)
        listed = self.ok("GET", "/processes?code=PI-1")["items"]
        self.assertEqual((listed[0]["equipment_id_list"], listed[0]["base_minutes"]),
                         ([oven["id"], oven["id"]], -5))
        env = self.upload("/processes/import", workbook([header, ["PI-2", "烧结", "NOPE", ""]]))
        self.assertEqual(env["message"], "第2行所用设备号[NOPE]在设备清单中不存在，不能导入")

    def test_material_import_updates_by_code(self):
        self.ok("POST", "/materials", {"code": "MI-1", "name": "旧", "seq": "3", "image_url": "/uploads/x.png"})
        header = ["物料编码", "物料名称", "规格", "单位", "分类"]
        env = self.upload("/materials/import", workbook([header, ["MI-1", "新", "M8", "个", "件"],
                                                         ["MI-2", "另", "", "", ""]]))
        self.assertEqual(env["data"], {"created_count": 1, "imported_count": 2, "updated_count": 1})
        m, = self.ok("GET", "/materials?code=MI-1")["items"]
        self.assertEqual((m["name"], m["seq"], m["image_url"]), ("新", "3", "/uploads/x.png"))


if __name__ == "__main__":
    unittest.main(verbosity=1)
