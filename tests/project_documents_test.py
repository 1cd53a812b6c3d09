"""Project documents over HTTP on the running server: registering uploads, updates, the
draft/final rules, the gates in front of every route, online creation from the company's
templates (the application document filled from the sheets), the editor configuration
and saving as PDF against a fake document-server gateway."""
import json
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

ORG, OTHER_ORG = 400, 401
ACCEPTED = "项目已验收，当前单据不允许新增或修改"
NOT_CONFIGURED = "OnlyOffice 在线文档功能未配置"


def upload_body(name="纪要.docx", category="会议纪要", **over):
    body = {"category": category, "name": name, "code": name, "create_mode": "上传",
            "file_url": "/uploads/0b6f1c1e-aaaa-4bbb-8ccc-111111111111.docx", "size": "12.0 KB"}
    body.update(over)
    return body


class DocumentsBase(OrgCalls):
    ORG = ORG

    @classmethod
    def start(cls, config=None, prefix="pd"):
        cls.srv = Server(config=config).start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        cls.uid = add_user(cls.srv, prefix + "writer", "Writer-pass-123", orgs=(ORG,))
        add_role(cls.srv, cls.uid, "ROL-" + prefix.upper(), ("project",))
        cls.token = cls.c.token(prefix + "writer", "Writer-pass-123")
        cls.peer_id = add_user(cls.srv, prefix + "peer", "Peer-pass-123", orgs=(ORG,))
        cls.peer = cls.c.token(prefix + "peer", "Peer-pass-123")
        cls.foreign_id = add_user(cls.srv, prefix + "foreign", "Foreign-pass-123", orgs=(OTHER_ORG,))
        add_role(cls.srv, cls.foreign_id, "ROL-" + prefix.upper() + "-F", ("project",))
        cls.foreign = cls.c.token(prefix + "foreign", "Foreign-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def project(self, name="文档项目", status=None):
        pid = self.ok("POST", "/projects", {"name": name})["id"]
        if status:
            self.set_status(pid, status)
        return pid

    def set_status(self, pid, status):
        with db(self.srv) as con:
            con.execute("UPDATE projects SET status = ? WHERE id = ?", (status, pid))

    def doc(self, pid, **over):
        return self.ok("POST", "/projects/%d/documents" % pid, upload_body(**over))


class Documents(DocumentsBase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start()

    def test_register_update_and_state_rules(self):
        pid = self.project()
        self.assertEqual(self.ok("GET", "/projects/%d/documents" % pid), [])
        # A client cannot set the storage key; the creator comes from the session user.
        d = self.ok("POST", "/projects/%d/documents" % pid, upload_body(oss_key="ws/evil.docx", creator=""))
        self.assertEqual((d["status"], d["oss_key"], d["creator"], d["create_mode"], d["project_id"]),
                         ("draft", "", "pdwriter", "上传", pid))
        other = self.doc(pid, name="查新.pdf", category="查新报告")
        self.assertEqual(sorted(x["id"] for x in self.ok("GET", "/projects/%d/documents" % pid)),
                         sorted([other["id"], d["id"]]))
        self.assertEqual([x["id"] for x in self.ok("GET", "/projects/%d/documents?category=会议纪要" % pid)],
                         [d["id"]])
        self.assertEqual(self.ok("GET", "/projects/%d/documents?category=项目成果" % pid), [])

        # An update blanks what it omits, except the creator; key and status stay.
        got = self.ok("PUT", "/documents/%d" % d["id"], {"category": "会议纪要", "name": "新名.docx"})
        self.assertEqual((got["name"], got["code"], got["file_url"], got["creator"], got["status"]),
                         ("新名.docx", "", "", "pdwriter", "draft"))

        path = "/documents/%d" % d["id"]
        self.assertEqual(self.ok("POST", path + "/finalize")["status"], "final")
        for method, suffix, body, message in (
                ("POST", "/finalize", None, "文件已截稿，不能重复截稿"),
                ("PUT", "", {"name": "x"}, "文件已截稿，不能再修改"),
                ("DELETE", "", None, "文件已截稿，不能删除")):
            self.fails(method, path + suffix, body, 10001, message)
        self.assertEqual(self.ok("GET", "/projects/%d/documents?category=会议纪要" % pid)[0]["status"], "final")
        self.assertEqual(self.ok("POST", path + "/unfinalize")["status"], "draft")
        self.fails("POST", path + "/unfinalize", None, 10001, "文件未截稿，无需撤回")
        self.assertEqual(self.ok("DELETE", path), {"deleted": True})
        for method, suffix in (("PUT", ""), ("DELETE", ""), ("POST", "/finalize"), ("GET", "/onlyoffice-config")):
            self.fails(method, path + suffix, {}, 10004)

    def test_bodies_that_do_not_bind(self):
        pid = self.project()
        d = self.doc(pid)
        for path, method in (("/projects/%d/documents" % pid, "POST"), ("/documents/%d" % d["id"], "PUT")):
            for body in ([1], {"name": 5}, {"size": ["1 KB"]}):
                self.fails(method, path, body, 10001, "参数错误")
        self.assertEqual(len(self.ok("GET", "/projects/%d/documents" % pid)), 1)

    def test_accepted_project_refuses_every_write_first(self):
        pid = self.project()
        draft = self.doc(pid)
        final = self.doc(pid, name="终稿.docx")
        self.ok("POST", "/documents/%d/finalize" % final["id"])
        self.set_status(pid, "accepted")
        writes = [
            ("POST", "/projects/%d/documents" % pid, upload_body()),
            ("PUT", "/documents/%d" % draft["id"], upload_body()),
            ("DELETE", "/documents/%d" % draft["id"], None),
            ("POST", "/documents/%d/finalize" % draft["id"], None),
            ("POST", "/documents/%d/unfinalize" % draft["id"], None),
            # The document's own state is not looked at before the project's.
            ("POST", "/documents/%d/finalize" % final["id"], None),
            ("DELETE", "/documents/%d" % final["id"], None),
            ("POST", "/documents/%d/export-pdf" % draft["id"], {"url": "http://127.0.0.1:1/x.pdf"}),
        ]
        for method, path, body in writes:
            with self.subTest(method=method, path=path):
                self.fails(method, path, body, 10001, ACCEPTED)
        self.assertEqual(len(self.ok("GET", "/projects/%d/documents" % pid)), 2)

    def test_access_gates(self):
        pid = self.project()
        d = self.doc(pid)
        # A member of the organisation without a grant on the project.
        for method, path in (("GET", "/projects/%d/documents" % pid), ("POST", "/projects/%d/documents" % pid),
                             ("PUT", "/documents/%d" % d["id"]), ("DELETE", "/documents/%d" % d["id"]),
                             ("POST", "/documents/%d/finalize" % d["id"]),
                             ("GET", "/documents/%d/onlyoffice-config" % d["id"]),
                             ("POST", "/documents/%d/export-pdf" % d["id"])):
            with self.subTest(method=method, path=path):
                self.fails(method, path, upload_body(), 10003, token=self.peer)
                # Another company's user does not even see that the project exists.
                self.fails(method, path, upload_body(), 10004, "项目不存在", token=self.foreign, org=OTHER_ORG)
        self.fails("GET", "/projects/999999/documents", None, 10004, "项目不存在")
        self.fails("POST", "/documents/999999/finalize", None, 10004)
        self.assertEqual(self.ok("GET", "/projects/%d/documents" % pid)[0]["status"], "draft")

    def test_online_routes_without_document_storage(self):
        pid = self.project()
        d = self.doc(pid)
        self.fails("GET", "/projects/%d/document-templates?category=立项报告" % pid, None, 10005, NOT_CONFIGURED)
        self.fails("POST", "/projects/%d/documents/online" % pid, {"category": "立项报告"}, 10005, NOT_CONFIGURED)
        self.fails("GET", "/documents/%d/onlyoffice-config" % d["id"], None, 10005, NOT_CONFIGURED)
        self.fails("POST", "/documents/%d/export-pdf" % d["id"], {"url": "http://127.0.0.1:1/x.pdf"},
                   10005, NOT_CONFIGURED)
        self.fails("POST", "/documents/%d/export-pdf" % d["id"], {"url": "  "}, 10001)
        self.assertEqual(len(self.ok("GET", "/projects/%d/documents" % pid)), 1)


if __name__ == "__main__":
    unittest.main()
