"""Backups over HTTP and the command line on the running server: the status, a manual
run and its single-run guard, one-time download links, a run of `tamrel backup` that shows
in the history and pruning with --keep; object-store targets and the alert of a partial
run."""
import json
import os
import re
import shutil
import tarfile
import tempfile
import time
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, initial_password
from fake_objectstore import FakeObjectStore
from harness import PeerServer, Server, run_cli

ORG = 480
NAME = re.compile(r"^tamrel-\d{8}-\d{6}-[A-Za-z0-9_.-]+\.tar\.gz$")


class Backups(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tamrel-backups-")
        cls.srv = Server(config=(
            "backup:\n  targets:\n    - type: local\n      path: %s\n" % cls.out))
        cls.srv.start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        uid = add_user(cls.srv, "keeper", "Keeper-pass-1", orgs=(ORG,))
        add_role(cls.srv, uid, "ROL-BAK", ("system_config",))
        cls.token = cls.c.token("keeper", "Keeper-pass-1")
        add_user(cls.srv, "nobody", "Nobody-pass-1", orgs=(ORG,))
        cls.nobody = cls.c.token("nobody", "Nobody-pass-1")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        shutil.rmtree(cls.out, ignore_errors=True)

    def wait_idle(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            st = self.ok("GET", "/backups")
            if "running" not in st:
                return st
            time.sleep(0.2)
        self.fail("backup still running")

    def test_manual_run_guard_history_and_one_time_download(self):
        self.fails("GET", "/backups", None, 10003, "无访问权限", token=self.nobody)
        began = self.ok("POST", "/backups/run")
        self.assertEqual((began["trigger"], began["status"], began["encrypted"]), ("manual", "running", False))
        # A second request during the run is refused, unless the first one already ended.
        _, env = self.call("POST", "/backups/run")
        self.assertIn(env["code"], (0, 10008), env)
        if env["code"] == 10008:
            self.assertEqual(env["message"], "已有备份正在进行,请稍后再试")
        st = self.wait_idle()
        run = next(r for r in st["history"] if r["id"] == began["id"])
        self.assertEqual(run["status"], "success", run)
        self.assertRegex(run["file"], NAME)
        self.assertEqual(run["targets"], [{"name": "local:" + self.out, "ok": True}])
        self.assertIn(run["file"], [f["name"] for f in st["local_files"]])

        link = self.ok("POST", "/backups/files/%s/link" % run["file"])
        self.assertRegex(link["url"], r"^/api/v1/backups/download\?token=[A-Za-z0-9_-]{43}$")
        status, headers, body = self.srv.request("GET", link["url"])
        self.assertEqual(status, 200)
        self.assertIn(run["file"], headers["content-disposition"])
        with open(os.path.join(self.out, run["file"]), "rb") as f:
            self.assertEqual(body, f.read())
        for url in (link["url"], "/api/v1/backups/download?token=nope", "/api/v1/backups/download"):
            status, _, body = self.srv.request("GET", url)
            env = json.loads(body)
            self.assertEqual((status, env["code"], env["message"]),
                             (403, 10003, "下载链接无效或已过期,请回到「数据备份」页面重新下载"))
        for name in ("tamrel-none-20240101-000000-v1.tar.gz", "notes.tar.gz"):
            self.fails("POST", "/backups/files/%s/link" % name, None, 10004, "资源不存在")
        # An escaped slash makes the path another route's (or none): never a file outside.
        self.fails("POST", "/backups/files/..%2Ftamrel-x.tar.gz/link", None, 10004)

    def test_command_line_run_shows_in_history_and_keep_prunes_own_files_only(self):
        d = tempfile.mkdtemp(prefix="tamrel-cli-out-")
        try:
            with open(os.path.join(d, "notes.tar.gz"), "wb") as f:
                f.write(b"not ours")
            names = []
            for _ in range(3):
                rc, out, err = run_cli(["backup", "--out", d, "--keep", "2"], cwd=self.srv.dir, timeout=120)
                self.assertEqual(rc, 0, err)
                m = re.match(r"备份文件: (\S+) \((\d+) 字节, sha256 ([0-9a-f]{64})\)\n  ✓ local:(.*)\n$", out)
                self.assertTrue(m, out)
                self.assertEqual(m.group(4), d)
                names.append(m.group(1))
                time.sleep(1.1)  # names carry the second
            self.assertEqual(sorted(os.listdir(d)), sorted(names[1:] + ["notes.tar.gz"]))
            with tarfile.open(os.path.join(d, names[-1])) as t:
                members = t.getmembers()
            self.assertEqual(members[0].name, "db/tamrel.db")
            self.assertEqual(members[-1].name, "manifest.json")
            self.assertTrue(all(m.mode & 0o777 == 0o600 for m in members if m.isfile()))
            history = self.ok("GET", "/backups")["history"]
            self.assertIn(names[-1], [r.get("file") for r in history if r["trigger"] == "cli"])
        finally:
            shutil.rmtree(d, ignore_errors=True)


class WebhookReceiver(PeerServer):
    """An alert webhook on 127.0.0.1 that keeps the JSON bodies it receives."""

    def __init__(self):
        self.bodies = []
        self.listen({"POST": self._post}, protocol="HTTP/1.0")
        self.url = self.base + "/hook"
        self.start()

    def _post(self, h):
        data = h.rfile.read(int(h.headers.get("Content-Length") or 0))
        self.bodies.append(json.loads(data))
        h.send_response(200)
        h.send_header("Content-Length", "0")
        h.end_headers()


class ObjectStoreBackups(unittest.TestCase):
    """A server whose targets are a local folder and a bucket of the stand-in store."""

    @classmethod
    def setUpClass(cls):
        cls.store = FakeObjectStore(access_key_id="bk-id", access_key_secret="bk-secret").start()
        cls.hook = WebhookReceiver()

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()
        cls.hook.stop()

    def server(self, org, oss, extra=""):
        out = tempfile.mkdtemp(prefix="tamrel-oss-local-")
        self.addCleanup(shutil.rmtree, out, True)
        target = "".join("      %s: %s\n" % kv for kv in oss.items())
        srv = Server(config=extra + (
            "backup:\n  targets:\n    - type: local\n      path: %s\n    - type: oss\n%s"
            % (out, target)))
        srv.start()
        self.addCleanup(srv.cleanup)
        initial_password(srv)
        c = Client(srv)
        uid = add_user(srv, "keeper", "Keeper-pass-1", orgs=(org,))
        add_role(srv, uid, "ROL-BAK-%d" % org, ("system_config",))
        token = c.token("keeper", "Keeper-pass-1")

        def call(method, path):
            st, env = c.call(method, path, None, token=token, headers={"X-Org-ID": str(org)})
            self.assertEqual((st, env["code"]), (200, 0), env)
            return env["data"]
        return out, call

    def run_backup(self, call):
        began = call("POST", "/backups/run")
        deadline = time.time() + 60
        while time.time() < deadline:
            st = call("GET", "/backups")
            if "running" not in st:
                return next(r for r in st["history"] if r["id"] == began["id"])
            time.sleep(0.2)
        self.fail("backup still running")

    def test_run_stores_the_file_under_the_prefix_and_prunes_own_old_keys(self):
        old = ["backups/tamrel-2020010%d-000000-v0.0.1.tar.gz" % d for d in (1, 2, 3)]
        with self.store.lock:
            for k in old + ["backups/notes.tar.gz", "elsewhere/tamrel-20200101-000000-v0.0.1.tar.gz"]:
                self.store.objects[("tamrel-oss", k)] = b"older"
        out, call = self.server(540, {
            "endpoint": self.store.endpoint, "bucket": "tamrel-oss", "prefix": "backups/",
            "access_key_id": "bk-id", "access_key_secret": "bk-secret", "keep": 2})
        run = self.run_backup(call)
        self.assertEqual(run["status"], "success", run)
        self.assertEqual(run["targets"], [{"name": "local:" + out, "ok": True},
                                          {"name": "oss:tamrel-oss/backups/", "ok": True}])
        with open(os.path.join(out, run["file"]), "rb") as f:
            local = f.read()
        with self.store.lock:
            stored = self.store.objects.get(("tamrel-oss", "backups/" + run["file"]))
            keys = sorted(k for b, k in self.store.objects if b == "tamrel-oss")
            methods = [(r["method"], sorted(dict(r["query"]))) for r in self.store.requests if r["ok"]]
        self.assertEqual(stored, local)
        self.assertEqual(len(local), run["size"])
        # keep 2: the new file and the newest old one; the foreign key and the one outside
        # the prefix stay.
        self.assertEqual(keys, sorted(["backups/" + run["file"], old[2], "backups/notes.tar.gz",
                                       "elsewhere/tamrel-20200101-000000-v0.0.1.tar.gz"]))
        self.assertIn(("POST", ["uploads"]), methods)
        self.assertIn(("POST", ["uploadId"]), methods)
        self.assertIn(("POST", ["delete"]), methods)

    def test_partial_run_sends_the_alert_to_the_webhook(self):
        # An invalid bucket name fails when the target is made: no retries to wait for.
        _, call = self.server(541, {
            "endpoint": self.store.endpoint, "bucket": "Bad_Bucket",
            "access_key_id": "bk-id", "access_key_secret": "bk-secret"},
            extra="customer_id: Acme Co\nalert:\n  webhook:\n    type: custom\n    url: %s\n" % self.hook.url)
        before = len(self.hook.bodies)
        run = self.run_backup(call)
        self.assertEqual(run["status"], "partial", run)
        self.assertNotIn("error", run)
        self.assertTrue(run["file"].startswith("tamrel-Acme_Co-"), run)
        failure = 'oss bucket: object store: invalid bucket name "Bad_Bucket"'
        self.assertEqual(run["targets"][1], {"name": "oss:Bad_Bucket/", "ok": False, "error": failure})
        deadline = time.time() + 20
        while len(self.hook.bodies) == before and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(self.hook.bodies), before + 1)
        lines = self.hook.bodies[-1]["message"].split("\n")
        self.assertEqual(lines[0], "【Tamrel 备份部分失败】")
        self.assertEqual(lines[1], "时间: %s %s" % (run["started_at"][:10], run["started_at"][11:19]))
        self.assertEqual(lines[2:], ["客户: Acme Co", "目标 oss:Bad_Bucket/ 失败: " + failure])


if __name__ == "__main__":
    unittest.main()
