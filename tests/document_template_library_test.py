"""Each company's template library over HTTP on the running server: the catalogue of a new
company, the enabled set, uploads with their limits, replacement, remarks, downloads,
deletion, what a restart keeps, and the built-in files checked with unzip and LibreOffice."""
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import zipfile

from attachments_test import multipart
from auth_test import Client, OrgCalls, add_role, add_user, db, initial_password
from harness import Server

ORG, OTHER_ORG, FOREIGN_ORG, NEW_ORG = 360, 361, 362, 363
MIB = 1 << 20
LIMIT = 20 * MIB
APPLICATION = "立项管理/立项报告/项目立项书.docx"
CHANGE = "立项管理/项目变更/研发项目变更申请表.docx"
BUILTINS = [
    "实施管理/检测测试报告/试制作业单.docx",
    "实施管理/检测测试报告/试制记录表.docx",
    "实施管理/阶段性小结/阶段性研发小结报告.docx",
    APPLICATION,
    CHANGE,
    "项目验收/验收报告/科研项目验收总结报告.docx",
    "项目验收/验收申请/结题申请.docx",
]
CATEGORIES = ["立项报告", "会议纪要", "查新报告", "其他文件", "检测测试报告", "采销合同", "项目变更",
              "阶段性小结", "实施其他文件", "验收申请", "验收报告", "项目成果", "验收其他文件"]
BLANK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backend", "templates", "blank.docx")


def small_docx(text="模板"):
    """A real, tiny .docx made here with zipfile."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
                   '</Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   '<w:body><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:body></w:document>' % text)
    return buf.getvalue()


def padded(n):
    """n bytes that begin with a zip local-file header."""
    return b"PK\x03\x04" + b"\0" * (n - 4)


class Library(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "librarian", "Librarian-pass-1", orgs=(ORG, OTHER_ORG))
        add_role(cls.srv, uid, "ROL-TPL", ("system_config",))
        cls.token = cls.c.token("librarian", "Librarian-pass-1")
        add_user(cls.srv, "outsider", "Outsider-pass-1", orgs=(FOREIGN_ORG,))
        add_user(cls.srv, "reader", "Reader-pass-1", orgs=(ORG,))
        cls.reader = cls.c.token("reader", "Reader-pass-1")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def send(self, method, path, fields=None, files=(), org=ORG, body=None, ctype=None):
        if body is None:
            ctype, body = multipart(fields or {}, files)
        headers = {"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG), "Content-Type": ctype}
        sep = "&" if "?" in path else "?"
        st, h, raw = self.srv.request(method, "/api/v1" + path + sep + "org_id=%s" % org, body=body, headers=headers)
        return st, h, raw

    def upload(self, name, data, category="其他文件", remark="", org=ORG):
        st, _, raw = self.send("POST", "/document-templates", {"category": category, "remark": remark},
                               [("file", name, data)], org=org)
        return st, json.loads(raw)

    def catalog(self, org=ORG):
        return self.ok("GET", "/document-template-catalog?org_id=%s" % org)

    def by_key(self, key, org=ORG):
        return next(t for t in self.catalog(org)["templates"] if t["key"] == key)

    def download(self, tid, org=ORG):
        return self.srv.request("GET", "/api/v1/document-templates/%d/file?org_id=%s" % (tid, org),
                                headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})

    def test_new_company_gets_the_catalogue_with_nothing_enabled(self):
        # A company made after start-up is seeded on its first read.
        add_user(self.srv, "latecomer", "Latecomer-pass-1", orgs=(NEW_ORG,))
        with db(self.srv) as con:
            con.execute("INSERT INTO organization_users (org_id, user_id) SELECT ?, id FROM users"
                        " WHERE account = 'librarian'", (NEW_ORG,))
        data = self.catalog(NEW_ORG)
        self.assertEqual(data["org_id"], NEW_ORG)
        self.assertEqual([c["key"] for c in data["categories"]], CATEGORIES)
        self.assertEqual(data["categories"][8], {"key": "实施其他文件", "label": "其他文件", "group": "实施管理"})
        self.assertEqual(sorted(t["key"] for t in data["templates"]), BUILTINS)
        for t in data["templates"]:
            self.assertIs(t["enabled"], False)
            self.assertEqual((t["source"], t["overridden"]), ("builtin", False))
            self.assertGreater(t["size_bytes"], 0)
            self.assertNotIn("content", t)
        change = next(t for t in data["templates"] if t["key"] == CHANGE)
        self.assertEqual((change["group"], change["category"]), ("实施管理", "项目变更"))
        # Ordered by group, category and name, byte by byte.
        order = [(t["group"].encode(), t["category"].encode(), t["name"].encode()) for t in data["templates"]]
        self.assertEqual(order, sorted(order))

        self.fails("GET", "/document-template-catalog?org_id=%d" % FOREIGN_ORG, None, 10003, "无访问权限")
        self.fails("GET", "/document-template-catalog?org_id=abc", None, 10001, "参数错误")
        self.assertEqual(self.catalog(0)["templates"], [])
        self.assertEqual(len(self.catalog(0)["categories"]), 13)
        self.fails("GET", "/document-template-catalog", None, 10003, token=self.reader)

    def test_settings_accept_library_keys_only(self):
        self.catalog(OTHER_ORG)
        _, foreign = self.upload("别家.docx", small_docx(), org=OTHER_ORG)
        for keys, bad in ((["nope/x.docx"], "nope/x.docx"), ([APPLICATION, " "], ""),
                          ([foreign["data"]["key"]], foreign["data"]["key"])):
            with self.subTest(keys=keys):
                self.fails("PUT", "/document-template-settings", {"org_id": ORG, "template_keys": keys},
                           10001, "模板不存在或已下线：" + bad)
        self.fails("PUT", "/document-template-settings", {"org_id": FOREIGN_ORG, "template_keys": []}, 10003)
        self.fails("PUT", "/document-template-settings", {"org_id": "x"}, 10001, "参数错误")

        data = self.ok("PUT", "/document-template-settings",
                       {"template_keys": [" " + CHANGE, APPLICATION, CHANGE]})
        self.assertEqual(data, {"org_id": ORG, "template_keys": sorted([APPLICATION, CHANGE])})
        enabled = {t["key"] for t in self.catalog()["templates"] if t["enabled"]}
        self.assertEqual(enabled, {APPLICATION, CHANGE})
        self.assertEqual(self.ok("PUT", "/document-template-settings", {"org_id": ORG})["template_keys"], [])

    def test_upload_names_limits_and_refusals(self):
        st, env = self.upload("报告.DOCX", small_docx(), category=" 验收报告 ", remark="  年度  ")
        self.assertEqual(env["code"], 0, env)
        t = env["data"]
        self.assertEqual((t["name"], t["group"], t["category"], t["remark"], t["source"]),
                         ("报告", "项目验收", "验收报告", "年度", "uploaded"))
        self.assertTrue(t["key"].startswith("uploaded:"))
        self.assertEqual(len(t["key"]), len("uploaded:") + 36)

        _, env = self.upload(".docx", small_docx())
        self.assertEqual(env["data"]["name"], "未命名模板")
        _, env = self.upload("a" * 81 + ".docx", small_docx())
        self.assertEqual(env["data"]["name"], "a" * 80)
        _, env = self.upload("exact.docx", padded(LIMIT))
        self.assertEqual((env["code"], env["data"].get("size_bytes")), (0, LIMIT), env)

        cases = [
            (("big.docx", padded(LIMIT + 1), "其他文件"), 10001, "模板文件不能超过 20MB"),
            (("x.docx", b"not a zip file", "其他文件"), 10001, "文件不是有效的 .docx 模板"),
            (("x.docx", b"PK\x03", "其他文件"), 10001, "文件不是有效的 .docx 模板"),
            (("x.pdf", small_docx(), "其他文件"), 10001, "模板只支持 .docx 文件"),
            (("x.docx", small_docx(), "立项"), 10001, "请选择文档分类"),
            (("x.docx", small_docx(), ""), 10001, "请选择文档分类"),
        ]
        before = self.count()
        for (name, data, category), code, message in cases:
            with self.subTest(name=name, size=len(data), category=category):
                _, env = self.upload(name, data, category=category)
                self.assertEqual((env["code"], env["message"]), (code, message))
        _, env = self.upload("x.docx", small_docx(), org=0)
        self.assertEqual((env["code"], env["message"]), (10001, "请先选择公司"))
        st, _, raw = self.send("POST", "/document-templates", {"category": "其他文件"}, [])
        self.assertEqual(json.loads(raw)["code"], 16000)
        # A body beyond 21 MiB is refused before it is parsed.
        st, _, raw = self.send("POST", "/document-templates", {"category": "其他文件"},
                               [("file", "huge.docx", padded(21 * MIB + 10))])
        self.assertEqual(json.loads(raw)["message"], "模板文件不能超过 20MB")
        self.assertEqual(self.count(), before)

    def count(self):
        with db(self.srv) as con:
            return con.execute("SELECT COUNT(*) FROM document_templates WHERE org_id = ?", (ORG,)).fetchone()[0]

    def test_download_remark_and_delete(self):
        _, env = self.upload("立项书.docx", small_docx("立项"), category="立项报告")
        up = env["data"]
        st, h, raw = self.download(up["id"])
        self.assertEqual(st, 200)
        self.assertEqual(h["content-disposition"],
                         "attachment; filename*=UTF-8''%E7%AB%8B%E9%A1%B9%E4%B9%A6.docx")
        self.assertEqual(h["content-type"],
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertEqual(raw, small_docx("立项"))
        # Only the last extension goes; a name that still ends in .DOCX keeps it.
        _, env = self.upload("大写.DOCX.docx", small_docx())
        self.assertEqual(env["data"]["name"], "大写.DOCX")
        _, h, _ = self.download(env["data"]["id"])
        self.assertEqual(urllib.parse.unquote(h["content-disposition"].split("''", 1)[1]), "大写.DOCX")

        note = self.ok("PUT", "/document-templates/%d/remark?org_id=%d" % (up["id"], ORG), {"remark": " 新备注 "})
        self.assertEqual(note["remark"], "新备注")
        self.fails("PUT", "/document-templates/%d/remark" % up["id"], {"remark": 5}, 10001, "参数错误")
        self.fails("PUT", "/document-templates/%d/remark?org_id=%d" % (up["id"], OTHER_ORG), {"remark": "x"},
                   10004, "资源不存在")

        self.ok("PUT", "/document-template-settings", {"template_keys": [up["key"], APPLICATION]})
        builtin = self.by_key(APPLICATION)
        self.fails("DELETE", "/document-templates/%d" % builtin["id"], None, 10001, "内置模板不能删除")
        for path in ("/document-templates/abc", "/document-templates/0"):
            self.fails("DELETE", path, None, 10001, "参数错误")
        self.fails("DELETE", "/document-templates/999999", None, 10004, "资源不存在")
        self.assertEqual(self.ok("DELETE", "/document-templates/%d" % up["id"]), {"deleted": True})
        keys = self.ok("PUT", "/document-template-settings", {"template_keys": [APPLICATION]})["template_keys"]
        self.assertEqual(keys, [APPLICATION])
        st, _, raw = self.download(up["id"])
        self.assertIn(b'"code":10004', raw)

    def test_real_programs_open_every_builtin(self):
        work = tempfile.mkdtemp(prefix="tamrel-tpl-")
        self.addCleanup(shutil.rmtree, work, True)
        paths = [BLANK]
        for i, key in enumerate(BUILTINS):
            st, _, raw = self.download(self.by_key(key, OTHER_ORG)["id"], org=OTHER_ORG)
            self.assertEqual(st, 200, key)
            path = os.path.join(work, "t%d.docx" % i)
            with open(path, "wb") as f:
                f.write(raw)
            paths.append(path)
        for p in paths:
            r = subprocess.run(["unzip", "-tq", p], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = os.path.join(work, "pdf")
        r = subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(work, "profile"),
                            "--headless", "--convert-to", "pdf", "--outdir", out] + paths,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for p in paths:
            pdf = os.path.join(out, os.path.splitext(os.path.basename(p))[0] + ".pdf")
            with open(pdf, "rb") as f:
                self.assertEqual(f.read(5), b"%PDF-", p)


class Restart(OrgCalls, unittest.TestCase):
    ORG = 370

    def test_replaced_builtin_survives_a_restart(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        initial_password(srv)
        self.c = Client(srv)
        uid = add_user(srv, "keeper", "Keeper-pass-1", orgs=(370,))
        add_role(srv, uid, "ROL-TPL-R", ("system_config",))
        self.token = self.c.token("keeper", "Keeper-pass-1")
        templates = self.ok("GET", "/document-template-catalog")["templates"]
        app = next(t for t in templates if t["key"] == APPLICATION)
        change = next(t for t in templates if t["key"] == CHANGE)
        mine = small_docx("我们自己的立项书")
        ctype, body = multipart({}, [("file", "我的.docx", mine)])
        st, _, raw = srv.request("PUT", "/api/v1/document-templates/%d/file" % app["id"], body=body,
                                 headers={"Authorization": "Bearer " + self.token, "X-Org-ID": "370",
                                          "Content-Type": ctype})
        self.assertIn(b'"overridden":true', raw)
        # A stale copy of a built-in that was never replaced goes at the next start.
        with db(srv) as con:
            con.execute("UPDATE document_templates SET content = ? WHERE id = ?", (small_docx("旧"), change["id"]))
        srv.stop()
        srv.start()
        self.c = Client(srv)
        self.token = self.c.token("keeper", "Keeper-pass-1")
        for tid, want in ((app["id"], mine), (change["id"], None)):
            st, _, raw = srv.request("GET", "/api/v1/document-templates/%d/file" % tid,
                                     headers={"Authorization": "Bearer " + self.token, "X-Org-ID": "370"})
            self.assertEqual(st, 200)
            if want is not None:
                self.assertEqual(raw, want)
            else:
                self.assertNotEqual(raw, small_docx("旧"))
                self.assertEqual(len(raw), change["size_bytes"])
        app_now = next(t for t in self.ok("GET", "/document-template-catalog")["templates"] if t["key"] == APPLICATION)
        self.assertEqual((app_now["overridden"], app_now["size_bytes"]), (True, len(mine)))
        with db(srv) as con:
            self.assertIsNone(con.execute("SELECT content FROM document_templates WHERE id = ?",
                                          (change["id"],)).fetchone()[0])


if __name__ == "__main__":
    unittest.main()
