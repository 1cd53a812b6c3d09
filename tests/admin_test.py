"""Organisations, users, roles and the users' one-time signing links over HTTP on the
running server: codes, gates, token versions ending sessions, and the phone routes; and,
on each back end, one account asked for by many creations at once."""
import base64
import datetime
import re
import unittest

from auth_test import Client, OrgCalls, add_user, admin_token, db
from dbservers import (AdminOnDatabase, MariaDBDatabase, PostgresDatabase, SQLiteDatabase, only_with_mariadb,
                       only_with_postgres)
from harness import Server, at_once

YEAR = datetime.date.today().year
PNG = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"stroke" * 10).decode()
JPEG = "data:image/jpeg;base64," + base64.b64encode(b"\xff\xd8\xff\xe0" + b"x" * 20).decode()


class Admin(OrgCalls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.token = cls.admin = admin_token(cls.c, cls.srv)
        # a signed-in user without any role
        add_user(cls.srv, "plain", "Plain-pass-123")
        cls.plain = cls.c.token("plain", "Plain-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_organisations(self):
        a = self.ok("POST", "/organizations", {"name": "甲公司", "credit_code": "9133", "city": "杭州市"})
        self.assertRegex(a["code"], r"^ORG-%d-\d{2,}$" % YEAR)
        self.assertEqual(list(a), ["id", "code", "name", "credit_code", "province", "city", "district",
                                   "address", "created_at", "updated_at"])
        b = self.ok("POST", "/organizations", {"name": "甲公司", "credit_code": "9133"})
        self.assertEqual(int(b["code"][-2:]), int(a["code"][-2:]) + 1)
        saved = self.ok("PUT", "/organizations/%d" % a["id"], {"name": "乙公司"})
        self.assertEqual((saved["name"], saved["credit_code"], saved["city"], saved["code"]),
                         ("乙公司", "", "", a["code"]))
        for body in ({}, {"name": ""}, {"name": 5}, "[]"):
            self.fails("POST", "/organizations", body, 10001, "参数错误")
        self.fails("PUT", "/organizations/999999", {"name": "x"}, 18000, "组织不存在")
        self.fails("GET", "/organizations/999999", None, 18000, "组织不存在")

        u1 = add_user(self.srv, "org-m1", "Member-pass-1")
        u2 = add_user(self.srv, "org-m2", "Member-pass-2")
        self.assertEqual(self.ok("PUT", "/organizations/%d/users" % a["id"], {"user_ids": [u2, u1]}), {"ok": True})
        self.fails("PUT", "/organizations/%d/users" % a["id"], {"user_ids": [u1, u1]}, 10005)
        self.assertEqual(sorted(self.ok("GET", "/organizations/%d" % a["id"])["user_ids"]), sorted([u1, u2]))
        with db(self.srv) as con:
            con.execute("INSERT INTO projects (code, org_id) VALUES ('PRJ-ORG-1', ?)", (a["id"],))
        listed = self.ok("GET", "/organizations?name=%E4%B9%99&page_size=50")
        row, = [r for r in listed["items"] if r["id"] == a["id"]]
        self.assertEqual((row["user_count"], row["project_count"]), (2, 1))
        self.assertEqual(list(row)[-2:], ["user_count", "project_count"])

        # everyone signed in may list; reading one needs system_config
        self.ok("GET", "/organizations", token=self.plain)
        self.fails("GET", "/organizations/%d" % a["id"], None, 10003, "无访问权限", token=self.plain)

        self.assertEqual(self.ok("DELETE", "/organizations/%d" % a["id"]), {"deleted": True})
        self.fails("DELETE", "/organizations/999999", None, 18000, "组织不存在")
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT org_id FROM projects WHERE code = 'PRJ-ORG-1'").fetchone(), (None,))
            self.assertEqual(con.execute("SELECT COUNT(*) FROM organization_users WHERE org_id = ?",
                                         (a["id"],)).fetchone(), (0,))

    def test_users(self):
        org = self.ok("POST", "/organizations", {"name": "用户公司"})
        for pw in ("1234567", "        ", "a" * 73, "密" * 25):
            self.fails("POST", "/users", {"account": "pw", "password": pw, "name": "x"}, 10001,
                       "密码长度需为 8-72 个字符")
        u = self.ok("POST", "/users", {"account": "wang", "password": "密" * 8, "name": "王五",
                                        "organization_ids": [org["id"]]})
        self.assertRegex(u["code"], r"^USR-%d-\d{2,}$" % YEAR)
        self.assertNotEqual(u["code"], "USR-%d-00" % YEAR)
        self.assertEqual((u["status"], u["must_change_password"]), ("enabled", True))
        self.assertNotIn("password_hash", u)
        # an account another user holds is the administrator's to change: 400, and no error logged
        st, env = self.call("POST", "/users", {"account": "wang", "password": "Another-1", "name": "x"})
        self.assertEqual((st, env["code"], env["message"]), (400, 10001, "该账号已被使用"))
        self.assertEqual([e for e in self.srv.logs() if e.get("level") == "error"
                          and e.get("path", "").startswith("/api/v1/users")], [])
        for account in ("wang\u0000", "wang\u200d", "\u2066wang"):
            self.fails("POST", "/users", {"account": account, "password": "Another-1", "name": "x"}, 10001,
                       "账号不能包含控制字符或不可见字符")
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT COUNT(*) FROM users WHERE account = 'wang'").fetchone(), (1,))
        self.fails("POST", "/users", {"account": "p1", "password": "Project-1", "name": "x", "project_ids": [1]},
                   10001, "参数错误")
        self.fails("PUT", "/users/%d" % u["id"], {"name": "王五", "project_ids": [1]}, 10001, "所选项目不属于已关联公司")
        self.fails("PUT", "/users/999999", {"name": "x"}, 12000, "用户不存在")
        self.fails("GET", "/users/999999", None, 12000, "用户不存在")

        # the user's session ends when the status changes or an administrator sets a password
        self.ok("PUT", "/users/%d" % u["id"], {"name": "王五", "password": "Changed-pass-1",
                                                "organization_ids": [org["id"]]})
        token = self.c.token("wang", "Changed-pass-1")
        self.ok("GET", "/auth/me", token=token)
        self.ok("PUT", "/users/%d" % u["id"], {"name": "王五", "status": "disabled"})
        self.fails("GET", "/auth/me", None, 11002, token=token)
        self.ok("PUT", "/users/%d" % u["id"], {"name": "王五", "status": "enabled"})
        token = self.c.token("wang", "Changed-pass-1")
        reset = self.ok("POST", "/users/%d/reset-password" % u["id"])
        self.assertEqual(list(reset), ["password"])
        self.assertRegex(reset["password"], r"^[A-Za-z0-9]{12}$")
        self.fails("GET", "/auth/me", None, 11002, token=token)
        self.c.token("wang", reset["password"])
        self.fails("POST", "/users/999999/reset-password", None, 12000)

        detail = self.ok("GET", "/users/%d" % u["id"])
        self.assertEqual(list(detail)[-6:], ["signature", "signature_expires_at", "signature_valid",
                                             "role_ids", "organization_ids", "project_ids"])
        self.assertEqual(detail["organization_ids"], [])  # the last update left them out

        # list and options are open to everyone signed in; the rest needs permission_management
        listed = self.ok("GET", "/users?keyword=WANG", token=self.plain)
        self.assertEqual([r["account"] for r in listed["items"]], ["wang"])
        opts = self.ok("GET", "/users/options?keyword=wan&page=x&page_size=0", token=self.plain)
        self.assertEqual(list(opts["items"][0])[:4], ["id", "code", "account", "name"])
        self.fails("GET", "/users/%d" % u["id"], None, 10003, "无访问权限", token=self.plain)
        self.fails("POST", "/users/%d/sign-tokens" % u["id"], None, 10003, token=self.plain)

        # one's own signature
        self.fails("PUT", "/auth/me/signature", {"signature": JPEG}, 10001, token=self.plain)
        mine = self.ok("PUT", "/auth/me/signature", {"signature": PNG}, token=self.plain)
        self.assertEqual(list(mine), ["signature", "signature_signed_at", "signature_expires_at", "signature_valid"])
        self.assertTrue(mine["signature_valid"])
        self.assertEqual(self.ok("GET", "/auth/me/signature", token=self.plain), mine)
        listed = self.ok("GET", "/users?account=plain")["items"][0]
        self.assertEqual((listed["signature"], listed["signature_valid"]), ("", True))

        self.assertEqual(self.ok("DELETE", "/users/%d" % u["id"]), {"deleted": True})
        self.fails("GET", "/users/%d/signature" % u["id"], None, 12000)

    def test_roles(self):
        self.fails("GET", "/roles", None, 10003, "无访问权限", token=self.plain)
        role = self.ok("POST", "/roles", {"name": "报表员", "permissions": [
            {"module": "report", "enabled": True}, {"module": "dashboard", "enabled": True},
            {"module": "finance", "enabled": False}]})
        self.assertRegex(role["code"], r"^ROL-%d-\d{2,}$" % YEAR)
        self.assertNotEqual(role["code"], "ROL-%d-00" % YEAR)
        uid = add_user(self.srv, "roleuser", "Role-pass-123")
        self.assertEqual(self.ok("PUT", "/roles/%d/users" % role["id"], {"user_ids": [uid]}), {"ok": True})
        token = self.c.token("roleuser", "Role-pass-123")
        self.assertEqual(self.ok("GET", "/auth/me", token=token)["modules"], ["dashboard", "report"])

        self.fails("PUT", "/roles/%d" % role["id"], {"name": "报表员", "permissions": [
            {"module": "report", "enabled": True}, {"module": "report", "enabled": False}]}, 10005, "数据库操作失败")
        detail = self.ok("GET", "/roles/%d" % role["id"])
        self.assertEqual([(p["module"], p["enabled"]) for p in detail["permissions"]],
                         [("report", True), ("dashboard", True), ("finance", False)])
        self.assertEqual(detail["user_ids"], [uid])
        # the database refuses a repeated id: its own words stay in the log
        self.fails("PUT", "/roles/%d/users" % role["id"], {"user_ids": [4, 4]}, 10005, "数据库操作失败")
        self.fails("PUT", "/roles/999999", {"name": "x"}, 18001, "角色不存在")
        self.fails("GET", "/roles/999999", None, 18001, "角色不存在")
        self.fails("POST", "/roles", {"name": ""}, 10001, "参数错误")
        self.fails("POST", "/roles", {"name": "x", "permissions": [{"module": 1}]}, 10001, "参数错误")

        # The name filter lets a typed "%" or "_" act as a wildcard.
        made = [self.ok("POST", "/roles", {"name": n, "permissions": []})["id"]
                for n in ("a50%b", "x50y", "5x0")]
        found = {r["id"] for r in self.ok("GET", "/roles?name=50%25&page_size=200")["items"]}
        self.assertEqual(found & set(made), set(made[:2]))
        found = {r["id"] for r in self.ok("GET", "/roles?name=5_0&page_size=200")["items"]}
        self.assertEqual(found & set(made), {made[2]})
        users = self.ok("GET", "/users?keyword=a%25n&page_size=200")["items"]
        self.assertIn("admin", [u["account"] for u in users])

        self.assertEqual(self.ok("DELETE", "/roles/%d" % role["id"]), {"deleted": True})
        self.assertEqual(self.ok("GET", "/auth/me", token=token)["modules"], [])

    def test_signing_links(self):
        u = self.ok("POST", "/users", {"account": "signer", "password": "Signer-pass-1", "name": "签名人"})
        self.fails("POST", "/users/0/sign-tokens", None, 12000, "用户不存在")
        first = self.ok("POST", "/users/%d/sign-tokens" % u["id"])
        self.assertEqual(list(first), ["expires_at", "lan_only", "sign_url", "token"])
        self.assertRegex(first["token"], r"^[0-9a-f]{64}$")
        self.assertTrue(first["sign_url"].endswith("/h5/sign?token=" + first["token"]), first)
        second = self.ok("POST", "/users/%d/sign-tokens" % u["id"])

        def public(method, path, body=None):
            _, env = self.c.call(method, path, body)
            return env

        old = "?token=" + first["token"]
        self.assertEqual(public("GET", "/h5/sign/info" + old)["code"], 12006)
        self.assertEqual(public("PUT", "/h5/sign" + old, {"signature": PNG})["code"], 12006)
        self.assertEqual(public("GET", "/h5/sign/info?token=nope")["code"], 12003)
        self.assertEqual(public("GET", "/h5/sign/info")["message"], "签名链接无效")

        q = "?token=" + second["token"]
        info = public("GET", "/h5/sign/info" + q)["data"]
        self.assertEqual(info, {"name": "签名人", "signature": "", "signature_expires_at": None,
                                "signature_signed_at": None, "signature_valid": False})
        env = public("PUT", "/h5/sign" + q, {"signature": JPEG})
        self.assertEqual(env["code"], 10001)
        self.assertTrue(env["message"].startswith("签名必须是 PNG 格式的 data URL"), env)
        self.assertEqual(public("PUT", "/h5/sign" + q, {"signature": "  "})["message"], "请先手写签名")
        self.assertEqual(public("PUT", "/h5/sign" + q, "not json")["code"], 10001)
        saved = public("PUT", "/h5/sign" + q, {"signature": PNG})
        self.assertEqual(saved["code"], 0, saved)
        self.assertTrue(saved["data"]["signature_valid"])
        with db(self.srv) as con:
            used_at, = con.execute("SELECT used_at FROM user_sign_tokens WHERE token = ?", (second["token"],)).fetchone()
        self.assertIsNotNone(used_at)
        again = public("PUT", "/h5/sign" + q, {"signature": PNG})
        self.assertEqual((again["code"], again["message"]), (12005, "该签名链接已使用,请勿重复提交"))
        self.assertEqual(public("GET", "/h5/sign/info" + q)["code"], 12005)
        self.assertEqual(self.ok("GET", "/users/%d/signature" % u["id"])["signature"], PNG)

    def test_ids_beyond_the_database_range(self):
        # No record has an id above 2^63 - 1: such ids answer as any unknown id of the
        # route, never a database error.
        org = self.ok("POST", "/organizations", {"name": "范围公司"})
        role = self.ok("POST", "/roles", {"name": "范围角色", "permissions": []})
        def answer(method, path, body):
            st, env = self.call(method, path, body)
            return st, env["code"], env["message"]

        for big in ("9223372036854775808", "18446744073709551615", "99999999999999999999"):
            for method, path, body in (
                    ("PUT", "/users/%s", {"name": "x"}),
                    ("DELETE", "/users/%s", None),
                    ("GET", "/users/%s", None),
                    ("PUT", "/roles/%s", {"name": "x", "permissions": []}),
                    ("DELETE", "/roles/%s", None),
                    ("PUT", "/roles/%s/users", {"user_ids": []}),
                    ("PUT", "/organizations/%s", {"name": "x"}),
                    ("DELETE", "/organizations/%s", None),
                    ("PUT", "/organizations/%s/users", {"user_ids": []}),
                    ("PUT", "/approval-flows/%s", {"name": "x", "doc_type": "y", "nodes": []}),
                    ("DELETE", "/approval-flows/%s", None),
                    ("DELETE", "/code-rules/%s", None)):
                # the same answer as for an id no record has
                self.assertEqual(answer(method, path % big, body), answer(method, path % "987654321", body),
                                 (method, path % big))
        for path in ("/roles/%d/users" % role["id"], "/organizations/%d/users" % org["id"]):
            for ids in ([18446744073709551615], [9223372036854775808], [1, 9223372036854775808]):
                self.fails("PUT", path, {"user_ids": ids}, 10001, "参数错误")
            self.assertEqual(self.ok("PUT", path, {"user_ids": [9223372036854775807]}), {"ok": True})

    def test_user_options_paging_is_clamped(self):
        for i in range(3):
            add_user(self.srv, "opt-%d" % i, "Option-pass-%d" % i)
        total = self.ok("GET", "/users/options?page_size=1000")["total"]
        self.assertGreaterEqual(total, 3)
        self.assertEqual(len(self.ok("GET", "/users/options?page=9223372036854775807")["items"]), 0)
        self.assertEqual(len(self.ok("GET", "/users/options?page=9223372036854775807&page_size=200")["items"]), 0)
        first = self.ok("GET", "/users/options?page=1&page_size=1")["items"]
        self.assertEqual(len(first), 1)
        self.assertEqual(len(self.ok("GET", "/users/options?page=2&page_size=1")["items"]), 1)


class AccountsAtOnce(OrgCalls, AdminOnDatabase):
    """The tests of one back end; a database class before this one names it."""
    admin_password = "Accounts-pass-1"
    CREATORS = 24

    def test_one_account_asked_for_at_once_is_made_once(self):
        body = {"account": "twice", "password": "Twice-pass-1", "name": "同号"}
        got = at_once(self.CREATORS, lambda i: self.call("POST", "/users", body))
        self.assertEqual(sorted((st, env["code"], env["message"]) for st, env in got),
                         [(200, 0, "")] + [(400, 10001, "该账号已被使用")] * (self.CREATORS - 1))
        self.assertEqual(self.sql("SELECT COUNT(*) FROM users WHERE account = 'twice';"), [("1",)])
        self.assertEqual([e for e in self.srv.logs() if e.get("level") == "error"], [])


class SQLiteAccountsAtOnce(SQLiteDatabase, AccountsAtOnce, unittest.TestCase):
    pass


@only_with_postgres
class PostgresAccountsAtOnce(PostgresDatabase, AccountsAtOnce, unittest.TestCase):
    db_prefix = "tamrel_accounts_"


@only_with_mariadb
class MariaDBAccountsAtOnce(MariaDBDatabase, AccountsAtOnce, unittest.TestCase):
    db_prefix = "tamrel_accounts_"


if __name__ == "__main__":
    unittest.main()
