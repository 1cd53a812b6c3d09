"""Uploads, the table export and the profiling routes of the running server, checked with
python3-openpyxl and google-pprof."""
import io
import json
import os
import re
import subprocess
import tempfile
import unittest

import openpyxl

from auth_test import Client, add_user, admin_token
from harness import BIN, Server


def multipart(field, filename, data):
    boundary = "----tamrel-test-boundary"
    body = (("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n") % (boundary, field, filename)).encode()
    body += data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.api = Client(cls.srv)
        # A user without roles: logged in, but without any module key.
        add_user(cls.srv, "plain", "Plain-pass-123")
        cls.admin = admin_token(cls.api, cls.srv, "Admin-pass-456")
        cls.plain = cls.api.token("plain", "Plain-pass-123")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_upload_is_stored_under_a_new_name_and_served_back(self):
        body, headers = multipart("file", "报告.PDF", b"%PDF-1.4 test")
        headers["Authorization"] = "Bearer " + self.admin
        st, _, raw = self.srv.request("POST", "/api/v1/upload", body=body, headers=headers)
        env = json.loads(raw)
        self.assertEqual((st, env["code"]), (200, 0), env)
        url = env["data"]["url"]
        self.assertRegex(url, r"^/uploads/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.PDF$")
        st, h, data = self.srv.request("GET", url)
        self.assertEqual((st, data, h["content-type"]), (200, b"%PDF-1.4 test", "application/pdf"))
        # Without a file part: 16000.
        body, headers = multipart("other", "a.txt", b"x")
        headers["Authorization"] = "Bearer " + self.admin
        st, _, raw = self.srv.request("POST", "/api/v1/upload", body=body, headers=headers)
        self.assertEqual(json.loads(raw)["code"], 16000)

    def test_export_writes_a_workbook_that_openpyxl_reads(self):
        req = {"headers": ["名称", "金额"],
               "rows": [["甲<&>", 12.5], ["乙", "3"]]}
        st, h, data = self.srv.request("POST", "/api/v1/exports/xlsx", body=req,
                                       headers={"Authorization": "Bearer " + self.admin})
        self.assertEqual(st, 200, data[:200])
        self.assertRegex(h["content-disposition"], r"^attachment; filename\*=UTF-8''%E5%AF%BC%E5%87%BA_\d{8}\.xlsx$")
        wb = openpyxl.load_workbook(io.BytesIO(data))
        ws = wb.worksheets[0]
        self.assertEqual([[c.value for c in r] for r in ws.iter_rows()],
                         [["名称", "金额"], ["甲<&>", 12.5], ["乙", "3"]])
        # No rows at all: the empty sheet data is one self-closed element.
        st, _, data = self.srv.request("POST", "/api/v1/exports/xlsx", body={"rows": []},
                                       headers={"Authorization": "Bearer " + self.admin})
        self.assertEqual(st, 200, data[:200])
        with tempfile.NamedTemporaryFile(suffix=".xlsx") as f:
            f.write(data)
            f.flush()
            sheet = subprocess.run(["unzip", "-p", f.name, "xl/worksheets/sheet1.xml"],
                                   capture_output=True, check=True).stdout
        self.assertIn(b"<sheetData/>", sheet)
        self.assertEqual(openpyxl.load_workbook(io.BytesIO(data)).worksheets[0].max_row, 1)
        too_many = {"headers": ["a"], "rows": [["x"]] * 50001}
        st, _, raw = self.srv.request("POST", "/api/v1/exports/xlsx", body=too_many,
                                      headers={"Authorization": "Bearer " + self.admin})
        env = json.loads(raw)
        self.assertEqual((st, env["code"], env["message"]), (400, 10001, "导出行数超出上限"))

    def test_profiling_needs_system_config(self):
        st, env = self.api.call("GET", "/debug/pprof/", token=self.plain)
        self.assertEqual((st, env["code"]), (403, 10003))
        st, env = self.api.call("GET", "/debug/pprof/", token=None)
        self.assertEqual(env["code"], 11003)
        st, _, prof = self.srv.request("GET", "/api/v1/debug/pprof/profile?seconds=1",
                                       headers={"Authorization": "Bearer " + self.admin}, timeout=30)
        self.assertEqual(st, 200)
        with tempfile.NamedTemporaryFile(suffix=".prof") as f:
            f.write(prof)
            f.flush()
            out = subprocess.run(["google-pprof", "--text", BIN, f.name], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode()[-500:])
        # An idle server may give no samples; the profile must still be one pprof reads.
        self.assertNotIn("error", (out.stdout + out.stderr).decode().lower())


if __name__ == "__main__":
    unittest.main(verbosity=1)
