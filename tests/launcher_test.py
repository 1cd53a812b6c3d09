"""The upgrade endpoints of a server started directly with "serve" (no launcher) in a build
without a release key: the status, the refusals of check, apply and upload, and the
upload size limit. And the launcher's first start in an empty folder."""
import glob
import json
import os
import socket
import unittest

from attachments_test import multipart
from auth_test import Client, admin_token
from harness import BIN, Server


class UnderServe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.c = Client(cls.srv)
        cls.admin = admin_token(cls.c, cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def call(self, method, path, body=None, headers=None):
        return self.c.call(method, path, body, token=self.admin, headers=headers)

    def test_status_of_a_direct_server(self):
        st, env = self.call("GET", "/upgrade/status")
        self.assertEqual((st, env["code"]), (200, 0), env)
        d = env["data"]
        self.assertEqual((d["managed"], d["platform"], d["online_enabled"], d["update_available"]),
                         (False, "linux-amd64", False, False))
        self.assertEqual(d["history"], [])
        for key in ("latest", "checked_at", "task", "check_error"):
            self.assertNotIn(key, d)

    def test_refusals(self):
        ctype, body = multipart({}, [("file", "x.upgrade", b"not a package")])
        cases = [
            ("POST", "/upgrade/check", None, None, 10001,
             "检查更新失败: 未配置联网检查地址(upgrade.source),请使用上传升级包"),
            ("POST", "/upgrade/apply", None, None, 10001,
             "升级失败: 未配置联网检查地址(upgrade.source),请使用上传升级包"),
            ("POST", "/upgrade/upload", body, {"Content-Type": ctype}, 10001,
             "本程序未配置发布签名公钥,无法校验升级包,请联系我方"),
            ("POST", "/upgrade/upload", b"", {"Content-Type": ctype}, 16000, "请选择升级包(.upgrade)文件"),
        ]
        for method, path, b, h, code, message in cases:
            with self.subTest(path=path, code=code):
                st, env = self.call(method, path, b, headers=h)
                self.assertEqual((env["code"], env["message"]), (code, message), env)
                self.assertEqual(st, 400)

    def test_upload_over_the_limit(self):
        # A declared 600 MiB body is refused without reading it.
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=30)
        head = ("POST /api/v1/upgrade/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n"
                % (self.admin, 600 << 20))
        s.sendall(head.encode() + b"--b\r\n")
        data = b""
        while b"\r\n\r\n" not in data or b"}" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        self.assertIn("请选择升级包(.upgrade)文件", data.decode("utf-8", "replace"))
        self.assertIn('"code":16000', data.decode("utf-8", "replace").replace(" ", ""))

    def test_system_config_is_required(self):
        st, env = self.c.call("GET", "/upgrade/status")
        self.assertEqual(st, 401, env)


class FirstStart(unittest.TestCase):
    def test_a_fresh_folder_starts_under_the_launcher_without_an_error(self):
        # As an operator starts the service: ./tamrel, no sub-command, no database yet.
        srv = Server()
        self.addCleanup(srv.cleanup)
        for name in ("TAMREL_NO_LAUNCHER", "TAMREL_DELEGATED", "TAMREL_LAUNCHER_PID"):
            srv.env.pop(name, None)
        os.symlink(BIN, os.path.join(srv.dir, "tamrel"))
        srv.program = "./tamrel"
        srv.start(args=(), timeout=120)
        srv.wait_log(lambda e: e.get("msg") == "tamrel starting")
        srv.stop()
        logs = srv.logs()
        self.assertEqual([e for e in logs if e.get("level") in ("error", "fatal")], [])
        self.assertIn("launcher: no database yet, nothing to back up before the first start",
                      [e.get("msg") for e in logs if e.get("level") == "info"])
        records = glob.glob(os.path.join(srv.dir, "data", "versions", "history", "*.json"))
        self.assertEqual(len(records), 1, records)
        with open(records[0], encoding="utf-8") as f:
            rec = json.load(f)
        self.assertEqual((rec["result"], rec["source"]), ("installed", "install"))
        self.assertNotIn("error", rec)
        self.assertNotIn("backup_file", rec)


if __name__ == "__main__":
    unittest.main()
