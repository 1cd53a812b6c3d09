"""Project documents over HTTP on the running server: registering uploads, updates, the
draft/final rules, the gates in front of every route, online creation from the company's
templates (the application document filled from the sheets), the editor configuration
and saving as PDF against a fake document-server gateway."""
import glob
import json
import os
import unittest
from urllib.parse import quote
import zipfile

import docx

from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

try:
    from fake_docserver import FakeDocServer
except ImportError:  # the gateway stand-in of the online-document tests
    FakeDocServer = None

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
        self.assertEqual([x["id"] for x in self.ok("GET", "/projects/%d/documents?category=%s" % (pid, quote('会议纪要')))],
                         [d["id"]])
        self.assertEqual(self.ok("GET", "/projects/%d/documents?category=%s" % (pid, quote('项目成果'))), [])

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
        self.assertEqual(self.ok("GET", "/projects/%d/documents?category=%s" % (pid, quote('会议纪要')))[0]["status"], "final")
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
        self.fails("GET", "/projects/%d/document-templates?category=%s" % (pid, quote('立项报告')), None, 10005, NOT_CONFIGURED)
        self.fails("POST", "/projects/%d/documents/online" % pid, {"category": "立项报告"}, 10005, NOT_CONFIGURED)
        self.fails("GET", "/documents/%d/onlyoffice-config" % d["id"], None, 10005, NOT_CONFIGURED)
        self.fails("POST", "/documents/%d/export-pdf" % d["id"], {"url": "http://127.0.0.1:1/x.pdf"},
                   10005, NOT_CONFIGURED)
        self.fails("POST", "/documents/%d/export-pdf" % d["id"], {"url": "  "}, 10001)
        self.assertEqual(len(self.ok("GET", "/projects/%d/documents" % pid)), 1)


APPLICATION_KEY = "立项管理/立项报告/项目立项书.docx"


def enable_templates(srv, org, keys):
    """Makes `keys` the company's enabled templates, as the template settings save them."""
    with db(srv) as con:
        stamp = con.execute("SELECT created_at FROM users ORDER BY id LIMIT 1").fetchone()[0]
        con.execute("DELETE FROM org_document_templates WHERE org_id = ?", (org,))
        for key in keys:
            con.execute("INSERT INTO org_document_templates (org_id, template_key, created_at, updated_at)"
                        " VALUES (?, ?, ?, ?)", (org, key, stamp, stamp))


def onlyoffice_config(gateway_base):
    return ('customer_id: " pd-test "\nonlyoffice:\n  gateway_base: "%s"\n  storage: "local"\n'
            '  public_base: "http://127.0.0.1:{port}"\n  caller_sign_secret: "pd-secret"\n'
            '  local:\n    dir: "./data/onlyoffice"\n' % gateway_base)


@unittest.skipIf(FakeDocServer is None, "the document-server stand-in is missing")
class OnlineDocuments(DocumentsBase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeDocServer().start()
        cls.start(onlyoffice_config(cls.fake.base), prefix="pdo")
        cls.store = os.path.join(cls.srv.dir, "data", "onlyoffice")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.fake.stop()

    def enable(self, *keys):
        enable_templates(self.srv, ORG, keys)

    def stored(self, key):
        return os.path.join(self.store, *key.split("/"))

    def application_project(self):
        pid = self.project("立项书项目")
        self.ok("PUT", "/projects/%d" % pid, {"name": "立项书项目", "budget": 12.5,
                                            "apply_category": "自主研发,合作研发"})
        return pid

    def test_online_creation_from_templates(self):
        pid = self.application_project()
        code = self.ok("GET", "/projects/%d" % pid)["code"]
        self.enable()
        # No enabled template: a key is refused, no key gives the blank document.
        self.fails("POST", "/projects/%d/documents/online" % pid,
                   {"category": "会议纪要", "template_key": APPLICATION_KEY}, 10001,
                   "该模板未开通,请先在系统配置 → 模板配置中开通")
        blank = self.ok("POST", "/projects/%d/documents/online" % pid, {"category": "会议纪要"})
        self.assertEqual((blank["name"], blank["create_mode"], blank["status"], blank["file_url"]),
                         ("%s-会议纪要" % code, "在线", "draft", ""))
        self.assertTrue(blank["oss_key"].startswith("pd-test/"), blank["oss_key"])
        with zipfile.ZipFile(self.stored(blank["oss_key"])) as z:
            self.assertIn("word/document.xml", z.namelist())

        self.enable(APPLICATION_KEY)
        listed = self.ok("GET", "/projects/%d/document-templates?category=%s" % (pid, quote(' 立项报告 ')))
        self.assertEqual([t["key"] for t in listed], [APPLICATION_KEY])
        self.fails("GET", "/projects/%d/document-templates?category=" % pid, None, 10001)
        for key in ("", "立项管理/立项报告/其他.docx"):
            self.fails("POST", "/projects/%d/documents/online" % pid,
                       {"category": "立项报告", "template_key": key}, 10001, "请选择已开通的模板")
        self.fails("POST", "/projects/%d/documents/online" % pid, {"category": ""}, 10001)

        d = self.ok("POST", "/projects/%d/documents/online" % pid,
                    {"category": "立项报告", "template_key": " %s " % APPLICATION_KEY})
        self.assertEqual((d["name"], d["create_mode"], d["status"], d["category"]),
                         ("%s-项目立项书" % code, "在线", "draft", "立项报告"))
        # The application document carries the project's tables.
        tables = docx.Document(self.stored(d["oss_key"])).tables
        cells = [[c.text for c in row.cells] for row in tables[0].rows]
        self.assertIn("12.5 万元", sum(cells, []))
        self.assertIn("□国家计划    □地方计划    √自主研发    √合作研发    □集中研发", sum(cells, []))
        budget = [t for t in tables if t.rows and "总经费（万元）" in [c.text for c in t.rows[0].cells]]
        self.assertEqual(len(budget), 1)
        amounts = [row.cells[2].text for row in budget[0].rows[1:]]
        self.assertEqual(amounts, ["0.00"] * 15, amounts)

        # An accepted project takes no new document.
        self.set_status(pid, "accepted")
        self.fails("POST", "/projects/%d/documents/online" % pid, {"category": "会议纪要"}, 10001, ACCEPTED)

        # Deleting an online document removes its stored copy.
        self.set_status(pid, "implementing")
        self.ok("DELETE", "/documents/%d" % blank["id"])
        self.assertFalse(os.path.exists(self.stored(blank["oss_key"])))

    def config(self, doc_id, **kw):
        return self.ok("GET", "/documents/%d/onlyoffice-config" % doc_id, **kw)

    def updated_at(self, doc_id):
        with db(self.srv) as con:
            return con.execute("SELECT updated_at FROM project_documents WHERE id = ?", (doc_id,)).fetchone()[0]

    def test_editor_configuration(self):
        pid = self.project()
        d = self.ok("POST", "/projects/%d/documents/online" % pid, {"category": "会议纪要"})
        got = self.config(d["id"])
        self.assertEqual((got["docserver_base"], got["readonly"]), (self.fake.base, False))
        # The gateway's configuration comes through unchanged.
        self.assertEqual(got["config"]["document"]["title"], d["name"] + ".docx")
        self.assertEqual(got["config"]["editorConfig"]["user"], {"id": str(self.uid), "name": "pdowriter"})
        params = self.fake.editor_requests[-1]["params"]
        self.assertEqual((params["file"], params["storage"], params["lang"]), (d["oss_key"], "local", "zh-CN"))
        self.assertNotIn("mode", params)

        # A final document opens read-only and is not touched.
        self.ok("POST", "/documents/%d/finalize" % d["id"])
        before = self.updated_at(d["id"])
        self.assertTrue(self.config(d["id"])["readonly"])
        self.assertEqual(self.fake.editor_requests[-1]["params"]["mode"], "view")
        self.assertEqual(self.updated_at(d["id"]), before)

        # A gateway answer that is not JSON never reaches the envelope.
        self.fake.editor_reply = (200, b"  <html>" + b"x" * 600 + b"</html>")
        try:
            env = self.fails("GET", "/documents/%d/onlyoffice-config" % d["id"], None, 10005)
        finally:
            self.fake.editor_reply = None
        self.assertTrue(env["message"].startswith("OnlyOffice 网关返回 200: <html>xxx"), env["message"])
        self.assertLessEqual(len(env["message"].encode()), len("OnlyOffice 网关返回 200: ".encode()) + 512)

    def test_uploads_in_the_editor(self):
        pid = self.project()
        uploads = os.path.join(self.srv.dir, "data", "uploads")
        os.makedirs(uploads, exist_ok=True)
        document = docx.Document()
        document.add_paragraph("评审意见")
        document.save(os.path.join(uploads, "u-1.docx"))

        # Only uploaded .docx files open in the editor, once imported into document storage.
        for name, url in (("扫描件.pdf", "/uploads/u-1.docx"), ("旧版.doc", "/uploads/u-1.docx")):
            doc = self.doc(pid, name=name, file_url=url)
            self.fails("GET", "/documents/%d/onlyoffice-config" % doc["id"], None, 10004, "该文档不支持在线编辑")
        bad = self.doc(pid, name="坏.docx", file_url="/uploads/..%2F..docx")
        self.fails("GET", "/documents/%d/onlyoffice-config" % bad["id"], None, 10001, "上传文档地址无效")
        up = self.doc(pid, name="评审.DOCX", file_url="/uploads/u-1.docx")
        self.assertFalse(self.config(up["id"])["readonly"])
        key = [x for x in self.ok("GET", "/projects/%d/documents" % pid) if x["id"] == up["id"]][0]["oss_key"]
        self.assertRegex(key, r"^pd-test/doc-[0-9a-f-]{36}\.docx$")
        with open(self.stored(key), "rb") as a, open(os.path.join(uploads, "u-1.docx"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.config(up["id"])
        self.assertEqual([x for x in self.ok("GET", "/projects/%d/documents" % pid)
                          if x["id"] == up["id"]][0]["oss_key"], key)

        # An accepted project shows online documents read-only, and imports nothing.
        fresh = self.doc(pid, name="新.docx", file_url="/uploads/u-1.docx")
        self.set_status(pid, "accepted")
        self.assertTrue(self.config(up["id"])["readonly"])
        self.fails("GET", "/documents/%d/onlyoffice-config" % fresh["id"], None, 10001,
                   "项目已验收后仅支持查看已转换的在线文档")

    def test_save_as_pdf(self):
        pid = self.project()
        d = self.ok("POST", "/projects/%d/documents/online" % pid, {"category": "项目成果", "cert_type": "专利"})
        self.ok("POST", "/documents/%d/finalize" % d["id"])
        path = "/documents/%d/export-pdf" % d["id"]
        pdf = self.ok("POST", path, {"url": self.fake.pdf_url("/cache/files/converted.pdf", redirects=2)})
        self.assertEqual((pdf["name"], pdf["code"], pdf["create_mode"], pdf["status"], pdf["category"],
                          pdf["cert_type"], pdf["oss_key"], pdf["creator"]),
                         (d["name"] + ".pdf", d["name"] + ".pdf", "上传", "draft", "项目成果", "专利", "", "pdowriter"))
        self.assertRegex(pdf["file_url"], r"^/uploads/[0-9a-f-]{36}\.pdf$")
        with open(os.path.join(self.srv.dir, "data", "uploads", pdf["file_url"].rsplit("/", 1)[1]), "rb") as f:
            self.assertEqual(f.read()[:5], b"%PDF-")
        # The source stays as it was.
        source = [x for x in self.ok("GET", "/projects/%d/documents" % pid) if x["id"] == d["id"]][0]
        self.assertEqual((source["status"], source["oss_key"]), ("final", d["oss_key"]))

        self.fake.pdfs["/cache/files/big.pdf"] = b"%PDF-" + b"0" * (64 * 1024 * 1024 - 4)
        cases = (
            ("http://localhost:%d/cache/files/converted.pdf" % self.fake.port, 10001, "PDF 下载地址不合法，请重试"),
            ("http://127.0.0.1:1/cache/files/converted.pdf", 10001, "PDF 下载地址不合法，请重试"),
            (self.fake.pdf_url("/cache/files/converted.pdf", redirects=3), 10005, "PDF 下载重定向次数过多"),
            (self.fake.pdf_url("/cache/files/big.pdf"), 10005, "PDF 超过 64MB"),
        )
        for url, code, text in cases:
            with self.subTest(url=url):
                env = self.fails("POST", path, {"url": url}, code)
                self.assertIn(text, env["message"])
        del self.fake.pdfs["/cache/files/big.pdf"]
        self.assertEqual(len(self.ok("GET", "/projects/%d/documents" % pid)), 2)
        self.assertEqual(len(glob.glob(os.path.join(self.srv.dir, "data", "uploads", "*.pdf"))), 1)


if __name__ == "__main__":
    unittest.main()
