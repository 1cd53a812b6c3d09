"""The R&D personnel register over HTTP on the running server: the records with their
normalised identity cards and reserved signatures, the signing links of the phone page,
the delete guard and the spreadsheet import; and, on each back end, one identity-card
number asked for by many saves at once."""
import base64
import datetime
import io
import json
import re
import unittest
import uuid

import openpyxl

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from dbservers import (AdminOnDatabase, MariaDBDatabase, PostgresDatabase, SQLiteDatabase, only_with_mariadb,
                       only_with_postgres, sql_text)
from harness import Server, at_once

YEAR = datetime.date.today().year
ORG, OTHER_ORG = 61, 62
SAVERS = 24  # saves at once that ask for one number
ROUNDS = 5
PNG = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"ink").decode()

HEADER = ["成员编码", "姓名", "类别", "性别", "联系电话", "身份证号码", "职称", "岗位", "成本中心编码",
          "成本中心名称", "学历", "专业", "入职日期", "第一次合同签订日期", "合同签订次数", "合同到期日期",
          "离职日期"]


def workbook(rows):
    """The rows as the first sheet of a workbook written by openpyxl; None leaves a cell out."""
    wb = openpyxl.Workbook()
    ws = wb.active
    for r, row in enumerate(rows, start=1):
        for c, v in enumerate(row, start=1):
            if v is not None:
                ws.cell(row=r, column=c, value=v)
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue()


class Members(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "keeper", "Keeper-pass-123", orgs=(ORG, OTHER_ORG))
        add_role(cls.srv, uid, "ROL-MEMBERS", ("master_data", "master_data_members"))
        cls.token = cls.c.token("keeper", "Keeper-pass-123")
        add_user(cls.srv, "reader", "Reader-pass-123", orgs=(ORG,))
        cls.reader = cls.c.token("reader", "Reader-pass-123")
        add_role(cls.srv, add_user(cls.srv, "loner", "Loner-pass-123"), "ROL-MEMBERS-LONE",
                 ("master_data", "master_data_members"))
        cls.loner = cls.c.token("loner", "Loner-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def public(self, method, path, body=None):
        st, _, raw = self.srv.request(method, "/api/v1" + path, body=body)
        return json.loads(raw)

    def upload(self, data, name="members.xlsx", org=ORG):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        st, _, raw = self.srv.request("POST", "/api/v1/members/import", body=body, headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(org),
            "Content-Type": "multipart/form-data; boundary=" + boundary})
        return json.loads(raw)

    def test_records_identity_cards_and_signatures(self):
        first = self.ok("POST", "/members", {"name": "张三", "id_card": " 1101 0119 90x "})
        self.assertRegex(first["code"], r"^MBR-%d-\d{2,}$" % YEAR)
        self.assertEqual(first["id_card"], "1101011990X")
        self.assertNotIn("signature", first)
        # an identity card another member holds is the user's to mend: 400, and no error logged
        taken = "身份证号码[1101011990X]已存在（成员[张三(%s)]），不能重复录入" % first["code"]
        second = self.ok("POST", "/members", {"name": "李四"})
        for method, path in (("POST", "/members"), ("PUT", "/members/%d" % second["id"])):
            st, env = self.call(method, path, {"name": "李四", "id_card": "1101011990x"})
            self.assertEqual((st, env["code"], env["message"]), (400, 10001, taken))
        self.assertEqual([e for e in self.srv.logs() if e.get("level") == "error"
                          and e.get("path", "").startswith("/api/v1/members")], [])
        self.ok("POST", "/members", {"name": "李四", "id_card": "1101011990x"}, org=OTHER_ORG)
        for body in ({"id_card": "x"}, {"name": ""}, {"name": "甲", "contract_count": -1},
                     {"name": "甲", "contract_count": 1.5}, {"name": 3}, "not json"):
            self.fails("POST", "/members", body, 10001, "参数错误")
        self.fails("POST", "/members", {"name": "甲"}, 10003, token=self.reader)

        mid = first["id"]
        # a signature of more than 512 KiB fits the body limit and is refused by its check
        big = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"a" * (512 * 1024)).decode()
        self.fails("PUT", "/members/%d" % mid, {"name": "张三", "signature": big}, 10001,
                   "签名必须是 PNG 格式的 data URL: 大小超过 512 KB")
        self.fails("PUT", "/members/%d" % mid, {"name": "张三", "signature": "data:image/jpeg;base64,AA=="},
                   10001, "签名必须是 PNG 格式的 data URL")
        signed = self.ok("PUT", "/members/%d" % mid, {"name": "张三", "id_card": "1101011990X", "signature": PNG})
        self.assertIsNotNone(signed["signature_signed_at"])
        got = self.ok("GET", "/members/%d" % mid, token=self.reader)
        self.assertEqual((got["signature"], got["signature_valid"]), (PNG, True))
        self.assertIsNotNone(got["signature_expires_at"])
        listed = self.ok("GET", "/members?keyword=%E5%91%98%E5%B7%A5&sort_field=code&sort_order=desc")
        row = next(i for i in listed["items"] if i["id"] == mid)
        self.assertEqual((row["signature"], row["signature_valid"]), ("", True))
        # without a current organisation: an empty list, and a member stored without one
        self.assertEqual(self.ok("GET", "/members", token=self.loner, org=None), {"items": [], "total": 0})
        orphan = self.ok("POST", "/members", {"name": "无公司", "id_card": "1101011990X"}, token=self.loner, org=None)
        self.assertIsNone(orphan["org_id"])
        self.fails("GET", "/members/%d" % orphan["id"], None, 10004, "record not found", token=self.loner, org=None)

        cleared = self.ok("PUT", "/members/%d" % mid, {"name": "张三", "signature": ""})
        self.assertIsNone(cleared["signature_signed_at"])
        got = self.ok("GET", "/members/%d" % mid)
        self.assertEqual((got["signature"], got["signature_valid"], got["signature_expires_at"]), ("", False, None))
        self.fails("GET", "/members/%d" % mid, None, 10004, "record not found", org=OTHER_ORG)
        self.fails("PUT", "/members/%d" % mid, {"name": "x"}, 10004, "资源不存在", org=OTHER_ORG)

    def test_signing_link(self):
        mid = self.ok("POST", "/members", {"name": "签名人"})["id"]
        self.fails("POST", "/members/%d/sign-tokens" % mid, None, 10004, "资源不存在", org=OTHER_ORG)
        older = self.ok("POST", "/members/%d/sign-tokens" % mid)
        link = self.ok("POST", "/members/%d/sign-tokens" % mid)
        self.assertRegex(link["token"], r"^[0-9a-f]{64}$")
        self.assertTrue(link["sign_url"].endswith("/h5/member-sign?token=" + link["token"]), link)
        self.assertIn("lan_only", link)

        self.assertEqual(self.public("GET", "/h5/member-sign/info?token=" + older["token"])["code"], 12006)
        self.assertEqual(self.public("GET", "/h5/member-sign/info?token=" + "0" * 64)["code"], 12003)
        info = self.public("GET", "/h5/member-sign/info?token=" + link["token"])
        self.assertEqual(info["data"], {"name": "签名人", "signature": "", "signature_expires_at": None,
                                        "signature_signed_at": None, "signature_valid": False})
        put = "/h5/member-sign?token=" + link["token"]
        empty = self.public("PUT", put, {"signature": "  "})
        self.assertEqual((empty["code"], empty["message"]), (10001, "请先手写签名"))
        self.assertEqual(self.public("PUT", put, "not json")["code"], 10001)
        big = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"a" * (512 * 1024)).decode()
        refused = self.public("PUT", put, {"signature": big})
        self.assertEqual((refused["code"], refused["message"]), (10001, "签名必须是 PNG 格式的 data URL: 大小超过 512 KB"))
        saved = self.public("PUT", put, {"signature": PNG})
        self.assertEqual(saved["code"], 0, saved)
        self.assertEqual(saved["data"]["signature_valid"], True)
        self.assertEqual(self.public("PUT", put, {"signature": PNG})["code"], 12005)
        self.assertEqual(self.public("PUT", "/h5/member-sign?token=" + older["token"], {"signature": PNG})["code"],
                         12006)
        self.assertEqual(self.ok("GET", "/members/%d" % mid)["signature"], PNG)
        # a user link is not a member link
        with db(self.srv) as con:
            uid = con.execute("SELECT id FROM users WHERE account = 'keeper'").fetchone()[0]
            con.execute("UPDATE user_sign_tokens SET target_type = 'user', target_id = ? WHERE token = ?",
                        (uid, older["token"]))
        self.assertEqual(self.public("GET", "/h5/member-sign/info?token=" + older["token"])["code"], 12003)

    def test_delete_guard(self):
        mid = self.ok("POST", "/members", {"name": "张三"})["id"]
        free = self.ok("POST", "/members", {"name": "无引用"})["id"]
        with db(self.srv) as con:
            pid = con.execute("INSERT INTO projects (code, org_id, name) VALUES ('PRJ-MBR-1', ?, '项目')",
                              (ORG,)).lastrowid
            con.execute("INSERT INTO project_members (project_id, member_id, name) VALUES (?, ?, '张三')",
                        (pid, mid))
            con.execute("INSERT INTO hr_monthly_records (org_id, member_id, record_type, month, work_date, name)"
                        " VALUES (?, ?, 'attendance', '2024-03', '2024-03-05', '张三')", (ORG, mid))
        self.fails("DELETE", "/members/%d" % mid, None, 10001,
                   "研发人员「张三」已被引用，不能删除：项目成员 1 条、月度人员记录 1 条。"
                   "请先在项目中移除该人员，或删除相关研发日志/月度人员记录后再删除。")
        self.ok("GET", "/members/%d" % mid)
        self.fails("DELETE", "/members/%d" % free, None, 10003, token=self.reader)
        self.assertEqual(self.ok("DELETE", "/members/%d" % free), {"deleted": True})
        self.fails("GET", "/members/%d" % free, None, 10004)

    def test_import(self):
        no_leave = [h for h in HEADER if h != "离职日期"]
        env = self.upload(workbook([no_leave, ["", "张三"]]))
        self.assertEqual((env["code"], env["message"]), (10001, "导入模板缺少表头[离职日期]"))
        row = [None] * len(HEADER)
        bad = list(row)
        bad[1], bad[2] = "甲", "Employee"
        env = self.upload(workbook([HEADER, bad]))
        self.assertEqual((env["code"], env["message"]), (10001, "第2行成员类别仅支持 员工/外聘"))
        env = self.upload(b"not a workbook")
        self.assertEqual((env["code"], env["message"]),
                         (10001, "读取 xlsx 文件失败: 文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入"))
        st, _, raw = self.srv.request("POST", "/api/v1/members/import", body=b"", headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})
        self.assertEqual(json.loads(raw)["code"], 10001)

        good = list(row)
        good[0], good[1], good[2], good[5], good[12] = "IMP-1", "导入甲", "外聘", "2201 01x", 45292
        env = self.upload(workbook([HEADER, good, [None], list(row[:1]) + ["导入乙"] + row[2:]]))
        self.assertEqual(env["data"], {"imported_count": 2, "created_count": 2, "updated_count": 0}, env)
        with db(self.srv) as con:
            got = con.execute("SELECT category, id_card, hire_date FROM members WHERE code = 'IMP-1'").fetchone()
        self.assertEqual(got, ("external", "220101X", "2024-01-01"))
        env = self.upload(workbook([HEADER, good]))
        self.assertEqual(env["data"], {"imported_count": 1, "created_count": 0, "updated_count": 1}, env)
        # a blank row that the writer leaves out still counts in the row numbers
        nameless = list(row)
        nameless[0] = "IMP-2"
        env = self.upload(workbook([HEADER, good, [None], nameless]))
        self.assertEqual((env["code"], env["message"]), (10001, "第4行姓名为空，不能导入"))


class IDCardsAtOnce(OrgCalls, AdminOnDatabase):
    """The tests of one back end; a database class before this one names it."""
    ORG = ORG
    admin_password = "IDCards-pass-1"

    @classmethod
    def prepare(cls):
        cls.sql("INSERT INTO organizations (id, code, name) VALUES (%d, 'ORG-N', %s);" % (ORG, sql_text("号码公司")))
        cls.sql("INSERT INTO organization_users (org_id, user_id) SELECT %d, id FROM users "
                "WHERE account = 'admin';" % ORG)

    def holders(self, number):
        return [r[0] for r in self.sql("SELECT name FROM members WHERE id_card = %s;" % sql_text(number))]

    def check_one_holder(self, number, got):
        """Of the saves at once `got`, one stored the number, each other one was refused
        naming the winner, and only the winner holds it."""
        won = [env["data"] for st, env in got if env["code"] == 0]
        self.assertEqual(len(won), 1, [m["name"] for m in won])
        taken = "身份证号码[%s]已存在（成员[%s(%s)]），不能重复录入" % (number, won[0]["name"], won[0]["code"])
        self.assertEqual(sorted((st, env["code"], env["message"]) for st, env in got if env["code"] != 0),
                         [(400, 10001, taken)] * (SAVERS - 1))
        self.assertEqual(self.holders(number), [won[0]["name"]])
        # a number already held is the user's to mend: no error of the server is logged
        self.assertEqual([e for e in self.srv.logs() if e.get("level") == "error"], [])

    def test_creations_at_once_store_one_number_once(self):
        for rnd in range(ROUNDS):
            number = "11010119900101%03dX" % rnd
            got = at_once(SAVERS, lambda i: self.call("POST", "/members", {
                "name": "新%d-%02d" % (rnd, i), "category": "员工", "id_card": number}))
            with self.subTest(round=rnd):
                self.check_one_holder(number, got)

    def test_updates_at_once_store_one_number_once(self):
        for rnd in range(ROUNDS):
            number = "22010119900101%03dX" % rnd
            ids = [self.ok("POST", "/members", {"name": "改%d-%02d" % (rnd, i)})["id"] for i in range(SAVERS)]
            got = at_once(SAVERS, lambda i: self.call("PUT", "/members/%d" % ids[i], {
                "name": "改%d-%02d" % (rnd, i), "id_card": number}))
            with self.subTest(round=rnd):
                self.check_one_holder(number, got)


class SQLiteIDCardsAtOnce(SQLiteDatabase, IDCardsAtOnce, unittest.TestCase):
    pass


@only_with_postgres
class PostgresIDCardsAtOnce(PostgresDatabase, IDCardsAtOnce, unittest.TestCase):
    db_prefix = "tamrel_members_"


@only_with_mariadb
class MariaDBIDCardsAtOnce(MariaDBDatabase, IDCardsAtOnce, unittest.TestCase):
    db_prefix = "tamrel_members_"


if __name__ == "__main__":
    unittest.main()
