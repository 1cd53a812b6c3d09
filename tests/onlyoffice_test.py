"""Online documents against the fakes: the two root routes of local document storage
(download with a signed token, save with a signature over the body), that they exist only
in local mode, the start-up warnings of incomplete settings, and, where the project-document
routes are served, the editor configuration the gateway is asked for and the object store's
PUT and DELETE of prefix + key."""
import hashlib
import json
import os
import time
import unittest
import urllib.parse

import jwt

from auth_test import Client, OrgCalls, add_role, add_user, initial_password
from fake_docserver import FakeDocServer, save_signature, sign_hs256
from fake_objectstore import FakeObjectStore
from harness import Server

SECRET = "gateway-shared-secret"
MIB = 1 << 20
ORG = 380


def local_config(gateway, customer="acme"):
    return """customer_id: "%s"
onlyoffice:
  gateway_base: "%s"
  storage: "local"
  public_base: "http://127.0.0.1:{port}//"
  caller_sign_secret: "%s"
  local:
    dir: "data/onlyoffice"
""" % (customer, gateway, SECRET)


def dl_token(key, secret=SECRET, ttl=1800, alg="HS256", **claims):
    now = int(time.time())
    c = {"file": key, "aud": "tamrel-dl", "iat": now, "exp": now + ttl}
    c.update(claims)
    c = {k: v for k, v in c.items() if v is not None}
    return sign_hs256(c, secret, alg=alg)


class LocalRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = FakeDocServer().start()
        cls.srv = Server(local_config(cls.gw.base)).start()
        cls.root = os.path.join(cls.srv.dir, "data", "onlyoffice")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.gw.stop()

    def put_file(self, key, data):
        path = os.path.join(self.root, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def dl(self, token):
        q = "" if token is None else "?token=" + urllib.parse.quote(token, safe="")
        return self.srv.request("GET", "/onlyoffice/local/dl" + q)

    def save(self, body, signature):
        h = {} if signature is None else {"X-Onlyoffice-Signature": signature}
        return self.srv.request("PUT", "/onlyoffice/local/save", body=body, headers=h, timeout=120)

    def test_download_checks_the_token(self):
        self.put_file("acme/plan-1.docx", b"PK\x03\x04 document")
        st, h, body = self.dl(dl_token("acme/plan-1.docx"))
        self.assertEqual((st, h["content-type"], body), (200, "application/octet-stream", b"PK\x03\x04 document"))
        cases = [
            ("expired", dl_token("acme/plan-1.docx", ttl=-1)),
            ("HS512", dl_token("acme/plan-1.docx", alg="HS512")),
            ("without audience", dl_token("acme/plan-1.docx", aud=None)),
            ("other audience", dl_token("acme/plan-1.docx", aud="tamrel")),
            ("other secret", dl_token("acme/plan-1.docx", secret="not-the-secret")),
            ("without exp", dl_token("acme/plan-1.docx", exp=None)),
            ("save signature", save_signature("acme/plan-1.docx", b"", SECRET)),
            ("missing", None),
        ]
        for name, token in cases:
            with self.subTest(name):
                st, _, body = self.dl(token)
                self.assertEqual((st, body), (401, b""))
        for name, key, status in [("missing file", "acme/none.docx", 404),
                                  ("illegal key", "acme//plan-1.docx", 500),
                                  ("escaping key", "../config.yaml", 500)]:
            with self.subTest(name):
                st, _, body = self.dl(dl_token(key))
                self.assertEqual((st, body), (status, b""))

    def test_save_replaces_an_existing_document(self):
        path = self.put_file("acme/report-2.docx", b"old")
        new = b"PK\x03\x04 new content"
        st, h, body = self.save(new, save_signature("acme/report-2.docx", new, SECRET))
        self.assertEqual((st, json.loads(body)), (200, {"saved": True}))
        self.assertTrue(h["content-type"].startswith("application/json"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), new)
        upper = hashlib.sha256(b"other").hexdigest().upper()
        refused = [
            ("upper-case sha256", save_signature("acme/report-2.docx", b"other", SECRET, sha256=upper)),
            ("digest of another body", save_signature("acme/report-2.docx", b"else", SECRET)),
            ("download token", dl_token("acme/report-2.docx")),
            ("with audience", save_signature("acme/report-2.docx", b"other", SECRET, aud="x")),
            ("expired", save_signature("acme/report-2.docx", b"other", SECRET, ttl=-10)),
            ("bearer prefix", "Bearer " + save_signature("acme/report-2.docx", b"other", SECRET)),
            ("no header", None),
        ]
        for name, sig in refused:
            with self.subTest(name):
                st, _, body = self.save(b"other", sig)
                self.assertEqual((st, body), (401, b""))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual([n for n in os.listdir(os.path.dirname(path)) if n.startswith(".tmp-")], [])

    def test_save_of_a_missing_document_creates_nothing(self):
        st, _, body = self.save(b"x", save_signature("acme/ghost.docx", b"x", SECRET))
        self.assertEqual((st, body), (404, b""))
        self.assertFalse(os.path.exists(os.path.join(self.root, "acme", "ghost.docx")))

    def test_save_body_limit_is_64_mib(self):
        path = self.put_file("acme/big.docx", b"small")
        exact = b"P" * (64 * MIB)
        st, _, body = self.save(exact, save_signature("acme/big.docx", exact, SECRET))
        self.assertEqual((st, body), (200, b'{"saved":true}'))
        self.assertEqual(os.path.getsize(path), 64 * MIB)
        over = exact + b"!"
        st, _, body = self.save(over, save_signature("acme/big.docx", over, SECRET))
        self.assertEqual((st, body), (413, b""))
        self.assertEqual(os.path.getsize(path), 64 * MIB)

    def test_python_jwt_accepts_the_token_format(self):
        # The token format the server issues, read by a library no one here wrote.
        token = dl_token("acme/x.docx")
        claims = jwt.decode(token, SECRET, algorithms=["HS256"], audience="tamrel-dl")
        self.assertEqual(claims["exp"] - claims["iat"], 1800)


class OtherModes(unittest.TestCase):
    def test_routes_exist_only_in_local_mode_and_start_warns(self):
        gw = FakeDocServer().start()
        cases = [
            ("no storage", "", None),
            ("oss incomplete", 'onlyoffice:\n  gateway_base: "%s"\n  storage: "oss"\n' % gw.base,
             "onlyoffice.oss 配置不全,在线文档功能禁用"),
            ("local incomplete", 'onlyoffice:\n  gateway_base: "%s"\n  storage: "local"\n' % gw.base,
             "onlyoffice local 模式需要 local.dir/public_base/caller_sign_secret,在线文档功能禁用"),
            ("unknown storage", 'onlyoffice:\n  gateway_base: "%s"\n  storage: "OSS"\n' % gw.base,
             "未知的 onlyoffice.storage 取值(应为 oss|local),在线文档功能禁用"),
        ]
        try:
            for name, cfg, warning in cases:
                with self.subTest(name):
                    srv = Server('customer_id: "acme"\n' + cfg).start()
                    try:
                        st, h, _ = srv.request("GET", "/onlyoffice/local/dl?token=x")
                        self.assertNotEqual(st, 401)
                        self.assertNotEqual(h.get("content-type"), "application/octet-stream")
                        st, _, body = srv.request("PUT", "/onlyoffice/local/save", body=b"x",
                                                  headers={"X-Onlyoffice-Signature": "x"})
                        self.assertNotEqual(st, 401)
                        self.assertNotIn(b"saved", body)
                        entries = [e for e in srv.logs() if "在线文档功能禁用" in e.get("msg", "")]
                        if warning is None:
                            self.assertEqual(entries, [])
                        else:
                            self.assertEqual([(e["level"], e["msg"]) for e in entries], [("warning", warning)])
                    finally:
                        srv.cleanup()
        finally:
            gw.stop()


def documents_served(srv):
    """True once the project-document routes are served (the API answers an unknown
    route with its 404 envelope)."""
    _, _, body = srv.request("GET", "/api/v1/documents/1/onlyoffice-config")
    return "接口不存在" not in body.decode(errors="replace")


class OnlineDocumentsBase(OrgCalls):
    ORG = ORG

    @classmethod
    def start(cls, config, account):
        cls.srv = Server(config).start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, account, "Writer-pass-123", orgs=(ORG,))
        add_role(cls.srv, uid, "ROL-" + account.upper(), ("project",))
        cls.token = cls.c.token(account, "Writer-pass-123")

    def setUp(self):
        if not documents_served(self.srv):
            self.skipTest("the project-document routes are not served by this build")

    def online_doc(self, category="会议纪要"):
        pid = self.ok("POST", "/projects", {"name": "在线文档项目"})["id"]
        return pid, self.ok("POST", "/projects/%d/documents/online" % pid, {"category": category})


class LocalEditorConfig(OnlineDocumentsBase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = FakeDocServer().start()
        cls.start(local_config(cls.gw.base), "oolocal")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.gw.stop()

    def test_editor_config_token_download_and_save(self):
        _, d = self.online_doc()
        key = d["oss_key"]
        self.assertTrue(key.startswith("acme/"), key)
        got = self.ok("GET", "/documents/%d/onlyoffice-config" % d["id"])
        req = self.gw.editor_requests[-1]
        self.assertEqual(got["config"], self.gw.build_config(req["params"]))
        self.assertEqual(got["docserver_base"], self.gw.base)
        names = [n for n, _ in req["query"]]
        self.assertEqual(names, sorted(names))
        self.assertEqual(set(names), {"dl", "file", "lang", "save", "storage", "title", "uid", "uname", "ver"})
        params = req["params"]
        self.assertEqual((params["storage"], params["file"], params["lang"]), ("local", key, "zh-CN"))
        base = "http://127.0.0.1:%d/onlyoffice/local/" % self.srv.port
        self.assertEqual(params["save"], base + "save")
        self.assertTrue(params["dl"].startswith(base + "dl?token="), params["dl"])

        # The download token, read by python-jwt.
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(params["dl"]).query)["token"][0]
        self.assertEqual(jwt.get_unverified_header(token)["alg"], "HS256")
        claims = jwt.decode(token, SECRET, algorithms=["HS256"], audience="tamrel-dl")
        self.assertEqual((claims["file"], claims["aud"], claims["exp"] - claims["iat"]), (key, "tamrel-dl", 1800))
        with self.assertRaises(jwt.InvalidAudienceError):
            jwt.decode(token, SECRET, algorithms=["HS256"], audience="other")

        st, body = self.gw.download(params["dl"])
        self.assertEqual(st, 200)
        self.assertEqual(body[:4], b"PK\x03\x04")
        with open(os.path.join(self.srv.dir, "data", "onlyoffice", key), "rb") as f:
            self.assertEqual(f.read(), body)
        new = body + b"edited"
        st, out = self.gw.save(params["save"], new, save_signature(key, new, SECRET))
        self.assertEqual((st, json.loads(out)), (200, {"saved": True}))
        st, again = self.gw.download(params["dl"])
        self.assertEqual((st, again), (200, new))

        # A final document opens read-only.
        self.ok("POST", "/documents/%d/finalize" % d["id"])
        got = self.ok("GET", "/documents/%d/onlyoffice-config" % d["id"])
        self.assertTrue(got["readonly"])
        self.assertEqual(self.gw.editor_requests[-1]["params"]["mode"], "view")
        self.assertEqual(got["config"]["editorConfig"]["mode"], "view")


    def test_a_save_from_an_editor_left_open_keeps_the_final_file(self):
        _, d = self.online_doc()
        key = d["oss_key"]
        self.ok("GET", "/documents/%d/onlyoffice-config" % d["id"])
        save = self.gw.editor_requests[-1]["params"]["save"]
        path = os.path.join(self.srv.dir, "data", "onlyoffice", key)
        with open(path, "rb") as f:
            final = f.read()

        self.ok("POST", "/documents/%d/finalize" % d["id"])
        late = final + b"typed after the finalisation"
        st, out = self.gw.save(save, late, save_signature(key, late, SECRET))
        self.assertEqual((st, out), (500, b""))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), final)
        entry = self.srv.wait_log(lambda e: e.get("msg") == "onlyoffice local save failed")
        self.assertIn("文件已截稿，不能再修改", entry.get("error", ""))

        # Reverted to a draft, the document takes saves again.
        self.ok("POST", "/documents/%d/unfinalize" % d["id"])
        st, out = self.gw.save(save, late, save_signature(key, late, SECRET))
        self.assertEqual((st, json.loads(out)), (200, {"saved": True}))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), late)


class ObjectStorage(OnlineDocumentsBase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = FakeDocServer().start()
        cls.store = FakeObjectStore(access_key_id="oss-id", access_key_secret="oss-secret").start()
        cls.start("""customer_id: "acme"
onlyoffice:
  gateway_base: "%s"
  storage: "oss"
  oss:
    endpoint: "%s"
    bucket: "tamrel-docs"
    access_key_id: "oss-id"
    access_key_secret: "oss-secret"
    prefix: "online/"
""" % (cls.gw.base, cls.store.endpoint), "oooss")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.store.stop()
        cls.gw.stop()

    def test_store_sees_put_and_delete_of_prefix_and_key(self):
        # No local routes in this mode.
        st, _, _ = self.srv.request("GET", "/onlyoffice/local/dl?token=x")
        self.assertNotEqual(st, 401)
        _, d = self.online_doc()
        obj = "online/" + d["oss_key"]
        self.assertEqual(self.store.ops(), [("PUT", "tamrel-docs", obj)])
        self.assertEqual(self.store.objects[("tamrel-docs", obj)][:4], b"PK\x03\x04")
        self.ok("GET", "/documents/%d/onlyoffice-config" % d["id"])
        query = self.gw.editor_requests[-1]["query"]
        names = [n for n, _ in query]
        self.assertEqual(names, sorted(names))
        self.assertEqual(set(names) & {"dl", "save", "ver"}, set())
        self.assertEqual((dict(query)["storage"], dict(query)["file"]), ("oss", d["oss_key"]))
        self.assertEqual(self.ok("DELETE", "/documents/%d" % d["id"]), {"deleted": True})
        self.assertEqual(self.store.ops(), [("PUT", "tamrel-docs", obj), ("DELETE", "tamrel-docs", obj)])
        self.assertNotIn(("tamrel-docs", obj), self.store.objects)
        self.assertTrue(all(r["ok"] for r in self.store.requests), self.store.requests)


if __name__ == "__main__":
    unittest.main()
