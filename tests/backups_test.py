"""Backups over HTTP and the command line on the running server: the status, a manual
run and its single-run guard, one-time download links, a run of `tamrel backup` that shows
in the history and pruning with --keep."""
import json
import os
import re
import shutil
import tarfile
import tempfile
import time
import unittest

from auth_test import Client, OrgCalls, add_role, add_user, initial_password
from harness import Server, run_cli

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


if __name__ == "__main__":
    unittest.main()
