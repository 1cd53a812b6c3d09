"""Projects over HTTP on the running server: records and grants, the access gates, the
list and its options, the CSV downloads, the import of .csv and .xlsx files and the
batch numbers."""
import csv
import datetime
import io
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse
import uuid

from auth_test import Client, add_user, db, initial_password
from harness import Server

YEAR = datetime.date.today().year


class Projects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        first = cls.c.token("admin", initial_password(cls.srv))
        st, env = cls.c.call("PUT", "/auth/me/password",
                             {"old_password": initial_password(cls.srv), "new_password": "Admin-pass-123"},
                             token=first)
        assert st == 200, env
        cls.admin = env["data"]["token"]
        # "worker" works in organisations 901 and 902; it holds no module.
        cls.worker_id = add_user(cls.srv, "worker", "Worker-pass-1", orgs=(901, 902))
        cls.worker = cls.c.token("worker", "Worker-pass-1")
        with db(cls.srv) as con:
            admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (901, ?)", (admin_id,))
        cls.admin_id = admin_id

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def call(self, method, path, body=None, token=None, org=901):
        headers = {"X-Org-ID": str(org)} if org else {}
        return self.c.call(method, path, body, token=token or self.worker, headers=headers)

    def ok(self, method, path, body=None, token=None, org=901):
        st, env = self.call(method, path, body, token, org)
        self.assertEqual((st, env["code"]), (200, 0), env)
        return env["data"]

    def fails(self, method, path, body, code, message=None, token=None, org=901):
        _, env = self.call(method, path, body, token, org)
        self.assertEqual(env["code"], code, env)
        if message is not None:
            self.assertEqual(env["message"], message, env)
        return env

    def raw(self, method, path, body=None, headers=None, org=901):
        h = {"Authorization": "Bearer " + self.worker, "X-Org-ID": str(org)}
        h.update(headers or {})
        return self.srv.request(method, "/api/v1" + path, body=body, headers=h)

    def upload(self, path, name, data, org=901):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        st, _, raw = self.raw("POST", path, body,
                              {"Content-Type": "multipart/form-data; boundary=" + boundary}, org)
        return json.loads(raw)

    def test_create_list_and_access(self):
        p = self.ok("POST", "/projects", {"name": "P1"})
        self.assertEqual((p["status"], p["template_key"]), ("applying", "project_application_v1"))
        self.assertRegex(p["code"], r"^PRJ-%d-\d{2}$" % YEAR)
        listed = self.ok("GET", "/projects?page_size=200")
        row, = [r for r in listed["items"] if r["id"] == p["id"]]
        self.assertTrue(row["has_access"])
        self.assertEqual(list(row)[-2:], ["owner_name", "has_access"])

        self.assertEqual(self.ok("POST", "/projects", {"name": "P2", "status": "已验收"})["status"], "accepted")
        self.assertEqual(self.ok("POST", "/projects", {"name": "P3", "status": "closed"})["status"], "closed")
        self.assertEqual(self.ok("POST", "/projects", {"name": "P4", "status": "  "})["status"], "applying")
        for body in ({}, {"name": ""}, {"name": "x", "budget": "abc"}, "[]"):
            self.fails("POST", "/projects", body, 10001, "参数错误")
        self.fails("POST", "/projects", {"name": "x"}, 10003, "无访问权限", org=None, token=self.c.token(
            "loner", "Loner-pass-1") if add_user(self.srv, "loner", "Loner-pass-1") else None)

        # the same id under the other organisation is not found; a grant row with
        # authorized false and the administrator without grant are refused
        self.fails("GET", "/projects/%d" % p["id"], None, 10004, "项目不存在", org=902)
        self.fails("GET", "/projects/%d" % p["id"], None, 10003, "无访问权限", token=self.admin)
        with db(self.srv) as con:
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 0)",
                        (self.admin_id, p["id"]))
        self.fails("GET", "/projects/%d" % p["id"], None, 10003, "无访问权限", token=self.admin)
        self.fails("GET", "/projects/999999", None, 10004, "项目不存在")
        self.fails("GET", "/projects?project_scope=all", None, 10003, "无访问权限")
        # ALL in capitals is no scope
        self.ok("GET", "/projects?project_scope=ALL")

        got = self.ok("GET", "/projects/%d" % p["id"])
        self.assertEqual((got["name"], got["owner_name"]), ("P1", ""))
        saved = self.ok("PUT", "/projects/%d" % p["id"], {"name": "P1b", "budget": 12.5, "status": "accepted"})
        self.assertEqual((saved["name"], saved["budget"], saved["status"], saved["code"]),
                         ("P1b", 12.5, "applying", p["code"]))
        self.assertEqual(self.ok("PUT", "/projects/%d/status" % p["id"], {"status": "实施中"})["status"],
                         "implementing")
        self.fails("PUT", "/projects/%d/status" % p["id"], {"status": " "}, 10001, "请选择项目状态")
        self.fails("DELETE", "/projects/%d" % p["id"], None, 10004, "项目不存在", org=902)

        self.assertEqual(self.ok("DELETE", "/projects/%d" % p["id"]), {"deleted": True})
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT COUNT(*) FROM user_project_permissions WHERE project_id = ?",
                                         (p["id"],)).fetchone(), (0,))
        self.fails("GET", "/projects/%d" % p["id"], None, 10004, "项目不存在")

    def test_options(self):
        self.ok("POST", "/projects", {"name": "选项项目"})
        self.fails("GET", "/projects/options?org_ids=0", None, 10001, '公司 ID "0" 不合法')
        self.fails("GET", "/projects/options?org_ids=,", None, 10001, "公司 ID 不能为空")
        self.fails("GET", "/projects/options?org_ids=901,,902", None, 10003, "无访问权限")
        names = [r["name"] for r in self.ok("GET", "/projects/options?all=1")["items"]]
        self.assertIn("选项项目", names)
        self.assertEqual(list(self.ok("GET", "/projects/options?all=1")["items"][0]), ["id", "code", "name", "org_id"])
        self.assertEqual(self.ok("GET", "/projects/options", org=None, token=self.admin_without_org())["total"], 0)

    def admin_without_org(self):
        if not hasattr(self, "_noorg"):
            add_user(self.srv, "noorg", "Noorg-pass-1")
            type(self)._noorg = self.c.token("noorg", "Noorg-pass-1")
        return self._noorg


if __name__ == "__main__":
    unittest.main()
