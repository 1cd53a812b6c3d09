"""The work-log import and phone signing over HTTP on the running server: dispatch sheets
written by openpyxl with the date and clock forms people type, the refusals that name the
row, and the signing links of an effective log with the drawn and the reserved signature,
the snapshot stored as a PNG file and the body limit of the phone's request."""
import base64
import datetime
import json
import os
import re
import shutil
import struct
import subprocess
import unittest
import uuid
import zlib

from auth_test import Client, OrgCalls, add_user, db, initial_password
from harness import Server
from members_test import workbook as members_workbook

ORG = 210
HEADER = ["工作日期", "责任人", "操作人员", "工时", "工作时间起", "工作时间止", "工作内容", "订单号"]


def png(width=4, height=3):
    """A real PNG image (RGB, every pixel grey)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\x80\x80\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def data_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode()


def padded_png(size):
    """Bytes of exactly `size` that begin with the PNG file signature."""
    head = b"\x89PNG\r\n\x1a\n"
    return head + b"\x00" * (size - len(head))


def workbook(rows, header=HEADER):
    return members_workbook([header] + rows)


def sqlite_time(delta):
    """A stored time `delta` from now, as the server writes times."""
    t = datetime.datetime.now(datetime.timezone.utc) + delta
    return t.strftime("%Y-%m-%d %H:%M:%S+00:00")


class WorkLogIO(OrgCalls, unittest.TestCase):
    ORG = ORG

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        initial_password(cls.srv)
        cls.c = Client(cls.srv)
        cls.uid = add_user(cls.srv, "wlio", "Wlio-pass-123", orgs=(ORG,))
        cls.token = cls.c.token("wlio", "Wlio-pass-123")
        with db(cls.srv) as con:
            # the importing user's account is 张三's
            con.execute("UPDATE users SET name = '张三' WHERE id = ?", (cls.uid,))
            cls.members = {}
            for name, user in (("张三", cls.uid), ("李四", None), ("王五", None)):
                cls.members[name] = con.execute(
                    "INSERT INTO members (code, org_id, name, user_id) VALUES (?, ?, ?, ?)",
                    ("MBR-WLIO-" + name, ORG, name, user)).lastrowid
            cls.project = cls.add_project(con, "PRJ-WLIO-1")
            cls.sign_project = cls.add_project(con, "PRJ-WLIO-2")
            con.execute("UPDATE projects SET apply_unit = '衡川申报单位' WHERE id = ?", (cls.sign_project,))

    @classmethod
    def add_project(cls, con, code):
        pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES (?, ?, ?)",
                          (code, "项目" + code, ORG)).lastrowid
        con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                    (cls.uid, pid))
        return pid

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def upload(self, data, project=None):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"派工.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        st, _, raw = self.srv.request(
            "POST", "/api/v1/projects/%d/worklogs/import" % (project or self.project), body=body,
            headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG),
                     "Content-Type": "multipart/form-data; boundary=" + boundary})
        return json.loads(raw)

    def tasks_of(self, date):
        with db(self.srv) as con:
            return con.execute(
                "SELECT t.operator, t.start_time, t.end_time, t.content, t.hours, t.duty_type FROM work_log_tasks t "
                "JOIN work_logs w ON w.id = t.work_log_id WHERE w.project_id = ? AND w.work_date = ? ORDER BY t.seq",
                (self.project, date)).fetchall()

    def test_import_reads_the_typed_forms_of_dates_and_clocks(self):
        dates = [datetime.date(2024, 1, 5), "2024-01-05", "2024/1/5", "2024.1.5", "2024年1月5日", 20240105, 45296,
                 "2024-01-05 08:00:00", datetime.datetime(2024, 1, 5, 8, 0, 0)]
        clocks = [datetime.time(8, 5), "08:05", "8:05", "08:05:59", "8点5分", "8时05", 0.3368, "8:05 AM", 8.0833]
        rows = []
        for i, (d, t) in enumerate(zip(dates, clocks)):
            # the first row is the owner's; the content of the last row has a Windows line break
            rows.append([d, "张三", "张三" if i == 0 else "王五", 0.5, t, "8:05 pm" if i == 1 else None,
                         "a<b\r\nc" if i == len(dates) - 1 else None, "WO-1" if i == 0 else None])
        got = self.ok_upload(workbook(rows))
        self.assertEqual(got, {"imported_count": 1, "task_count": len(dates), "work_dates": ["2024-01-05"]})
        tasks = self.tasks_of("2024-01-05")
        self.assertEqual([t[1] for t in tasks], ["08:05"] * len(dates))
        self.assertEqual(tasks[1][2], "20:05")
        self.assertEqual(tasks[-1][3], "a&lt;b<br>c")
        self.assertEqual((tasks[0][0], tasks[0][5]), ("张三", "principal"))
        with db(self.srv) as con:
            code, creator_uid = con.execute("SELECT code, creator_user_id FROM work_logs WHERE project_id = ? "
                                            "AND work_date = '2024-01-05'", (self.project,)).fetchone()
        self.assertEqual(code, "RZ-2024-01")
        self.assertEqual(creator_uid, self.uid)

        # the same sheet again names its first row and the existing log
        env = self.upload(workbook(rows))
        self.assertEqual(env["code"], 10001)
        self.assertTrue(env["message"].startswith(
            "第2行 工作日期 2024-01-05 责任人 张三 在该项目已有研发日志[RZ-2024-01]，不能重复导入；"), env)

    def ok_upload(self, data, project=None):
        env = self.upload(data, project)
        self.assertEqual(env["code"], 0, env)
        return env["data"]

    def test_import_refusals_name_the_row(self):
        base = ["2024-02-01", "张三", "张三", 1, None, None, None, None]
        for clock in ("24:00", "13:00 PM", "8:60", "8 点"):
            row = list(base)
            row[4] = clock
            env = self.upload(workbook([base, row]))
            self.assertEqual((env["code"], env["message"]),
                             (10001, "第3行工作时间起[%s]格式不正确，请使用 HH:mm" % clock))
        env = self.upload(workbook([base], header=["工作日期", "责任人", "工时"]))
        self.assertEqual(env["message"], "导入模板缺少表头[操作人员]")
        # owners without an account, all in one message; dates and owners carry down
        env = self.upload(workbook([["2024-02-02", "李四", "李四", 1], [None, None, "张三", 1],
                                    [None, "王五", "王五", 1], [None, "李四", "王五", 2]]))
        self.assertEqual(env["message"], "责任人[李四、王五]没有本公司可用的登录账号，不能导入；请先在「系统管理-用户管理」中"
                                         "创建账号并加入本公司（账号的「姓名」与研发人员一致）后再导入")
        env = self.upload(b"")
        self.assertEqual(env["code"], 10001)
        boundary = uuid.uuid4().hex
        st, _, raw = self.srv.request(
            "POST", "/api/v1/projects/%d/worklogs/import" % self.project,
            body=("--%s--\r\n" % boundary).encode(),
            headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG),
                     "Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertIn("请选择要导入的 xlsx 文件", raw.decode())
        with db(self.srv) as con:
            self.assertEqual(con.execute("SELECT COUNT(*) FROM work_logs WHERE work_date LIKE '2024-02%'").fetchone()[0], 0)

    # ------------------------------------------------------------------ signing

    def make_log(self, status="draft"):
        with db(self.srv) as con:
            wl = con.execute("INSERT INTO work_logs (project_id, code, work_date, status, order_numbers, creator) "
                             "VALUES (?, ?, '2025-01-10', ?, 'WO-9', '张三')",
                             (self.sign_project, "RZ-2025-%s" % uuid.uuid4().hex[:6], status)).lastrowid
            for seq, (name, duty) in enumerate((("张三", "principal"), ("李四", "collaborator"),
                                                ("王五", "collaborator")), start=1):
                con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, operator_member_id, duty_type, hours)"
                            " VALUES (?, ?, ?, ?, ?, 1)", (wl, seq, name, self.members[name], duty))
        return wl

    def set_status(self, wl, status):
        with db(self.srv) as con:
            con.execute("UPDATE work_logs SET status = ? WHERE id = ?", (status, wl))

    def public(self, method, path, body=None):
        st, _, raw = self.srv.request(method, "/api/v1" + path, body=body)
        return json.loads(raw)

    def uploads(self):
        folder = os.path.join(self.srv.dir, "data", "uploads")
        return set(os.listdir(folder)) if os.path.isdir(folder) else set()

    def issue(self, wl, name):
        return self.ok("POST", "/worklogs/%d/sign-tasks" % wl, {"signer_name": name})

    def token_of(self, task):
        m = re.search(r"/h5/worklog/sign\?token=([0-9a-f]{64})$", task["sign_url"])
        self.assertIsNotNone(m, task)
        return m.group(1)

    def test_signing_by_link(self):
        wl = self.make_log()
        self.fails("POST", "/worklogs/%d/sign-tasks" % wl, {"signer_name": "张三"}, 10001, "单据未生效，不能发起签字")
        self.set_status(wl, "effective")
        self.fails("POST", "/worklogs/%d/sign-tasks" % wl, {"signer_name": "赵六"}, 10001,
                   "该签字人不在本单据的研发人员名单内")
        self.fails("POST", "/worklogs/%d/sign-tasks" % wl, {"signer_name": " "}, 10001, "参数错误")
        task = self.issue(wl, "张三")
        self.assertEqual(task["status"], "pending")
        token = self.token_of(task)

        info = self.public("GET", "/h5/worklog?token=" + token)
        self.assertEqual(info["code"], 0, info)
        self.assertEqual(info["data"]["signer_name"], "张三")
        sheet = info["data"]["sheet"]
        self.assertEqual(set(sheet), {"company_name", "project_code", "project_name", "order_numbers", "reporter"})
        self.assertEqual((sheet["project_code"], sheet["order_numbers"], sheet["reporter"]),
                         ("PRJ-WLIO-2", "WO-9", "张三"))
        self.assertEqual(info["data"]["work_log"]["id"], wl)
        self.assertEqual(info["data"]["reserved_signature_valid"], False)

        sign = "/h5/worklog/sign?token=" + token
        self.assertEqual(self.public("PUT", sign, {"signature": data_url(png()), "mode": "stamp"})["message"],
                         "不支持的签字方式")
        self.assertEqual(self.public("PUT", sign, {"signature": ""})["message"], "请先手写签名")
        before = self.uploads()
        env = self.public("PUT", sign, {"signature": data_url(png()), "snapshot": data_url(png(1300, 40)),
                                        "mode": " Hand "})
        self.assertEqual((env["code"], env["data"]), (0, {"signed": True}))
        added = self.uploads() - before
        self.assertEqual(len(added), 1)
        stored = os.path.join(self.srv.dir, "data", "uploads", added.pop())
        if shutil.which("pngcheck"):
            subprocess.run(["pngcheck", "-q", stored], check=True)
        with db(self.srv) as con:
            snapshot = con.execute("SELECT snapshot_url FROM work_logs WHERE id = ?", (wl,)).fetchone()[0]
        self.assertEqual(snapshot, "/uploads/" + os.path.basename(stored))
        self.assertEqual(self.public("PUT", sign, {"signature": data_url(png())})["code"], 12005)
        listed = self.ok("GET", "/worklogs/%d/sign-tasks" % wl)
        self.assertEqual((listed["signed"], listed["total"]), (1, 3))
        self.assertEqual([(i["signer_name"], i["status"]) for i in listed["items"]],
                         [("张三", "signed"), ("李四", "none"), ("王五", "none")])
        self.assertNotIn("sign_url", listed["items"][0])

        # issuing again resets the task; the old link no longer exists
        again = self.issue(wl, "张三")
        self.assertEqual((again["status"], again["reset"]), ("pending", True))
        self.assertEqual(self.public("GET", "/h5/worklog?token=" + token)["code"], 12003)
        token = self.token_of(again)

        # a failed signing keeps no snapshot file and the link open
        self.set_status(wl, "draft")
        self.assertEqual(self.public("GET", "/h5/worklog?token=" + token)["code"], 12003)
        before = self.uploads()
        env = self.public("PUT", "/h5/worklog/sign?token=" + token,
                          {"signature": data_url(png()), "snapshot": data_url(png())})
        self.assertEqual((env["code"], env["message"]), (10001, "单据未生效，不能签字"))
        self.assertEqual(self.uploads(), before)
        self.set_status(wl, "effective")
        self.assertEqual(self.public("GET", "/h5/worklog?token=" + token)["code"], 0)

    def test_a_signing_removes_the_snapshot_it_replaces(self):
        wl = self.make_log("effective")
        folder = os.path.join(self.srv.dir, "data", "uploads")

        def sign(name):
            before = self.uploads()
            env = self.public("PUT", "/h5/worklog/sign?token=" + self.token_of(self.issue(wl, name)),
                              {"signature": data_url(png()), "snapshot": data_url(png())})
            self.assertEqual(env["code"], 0, env)
            added = self.uploads() - before
            self.assertEqual(len(added), 1)
            return added.pop()

        def snapshot_now():
            with db(self.srv) as con:
                return con.execute("SELECT snapshot_url FROM work_logs WHERE id = ?", (wl,)).fetchone()[0]

        first = sign("张三")
        second = sign("李四")
        self.assertNotIn(first, self.uploads())
        self.assertEqual(snapshot_now(), "/uploads/" + second)

        # A file that another record names, or that is no upload of ours, stays.
        def named_by_document(con, url):
            con.execute("INSERT INTO project_documents (project_id, name, file_url) VALUES (?, 'x.png', ?)",
                        (self.sign_project, url))

        def named_by_material(con, url):
            con.execute("INSERT INTO materials (org_id, code, name, image_url) VALUES (?, ?, '料', ?)",
                        (ORG, "MAT-" + uuid.uuid4().hex[:6], url))

        cases = [
            ("named by a project document", "/uploads/%s", named_by_document),
            ("named by a material's image", "/uploads/%s", named_by_material),
            ("an address of another site", "https://cdn.example.com/uploads/%s", None),
            ("an address below the uploads", "/uploads/older/%s", None),
        ]
        for what, address, name_it in cases:
            with self.subTest(what):
                kept = uuid.uuid4().hex + ".png"
                with open(os.path.join(folder, kept), "wb") as f:
                    f.write(png())
                with db(self.srv) as con:
                    con.execute("UPDATE work_logs SET snapshot_url = ? WHERE id = ?", (address % kept, wl))
                    if name_it:
                        name_it(con, "/uploads/" + kept)
                new = sign("王五")
                self.assertIn(kept, self.uploads())
                self.assertEqual(snapshot_now(), "/uploads/" + new)

        # A file that cannot be removed leaves the signing done, with a warning.
        stuck = uuid.uuid4().hex + ".png"
        os.makedirs(os.path.join(folder, stuck, "inside"))
        with db(self.srv) as con:
            con.execute("UPDATE work_logs SET snapshot_url = ? WHERE id = ?", ("/uploads/" + stuck, wl))
        new = sign("张三")
        self.assertEqual(snapshot_now(), "/uploads/" + new)
        entry = self.srv.wait_log(lambda e: e.get("msg") == "remove replaced worklog snapshot failed")
        self.assertEqual(entry.get("file_url"), "/uploads/" + stuck)

    def test_snapshot_limits(self):
        wl = self.make_log("effective")
        # over 8 MiB of image: refused before the link is looked at
        over = {"signature": data_url(png()), "snapshot": data_url(padded_png(8 * 1024 * 1024 + 1))}
        env = self.public("PUT", "/h5/worklog/sign?token=" + "0" * 64, over)
        self.assertEqual(env["code"], 10001, env)
        self.assertIn("签名必须是 PNG 格式的 data URL", env["message"])
        # exactly 8 MiB of snapshot (11.2 MB as base64) with a 512 KiB signature fits the body
        token = self.token_of(self.issue(wl, "王五"))
        body = {"signature": data_url(padded_png(512 * 1024)), "snapshot": data_url(padded_png(8 * 1024 * 1024))}
        self.assertGreater(len(body["snapshot"]), 11_100_000)
        env = self.public("PUT", "/h5/worklog/sign?token=" + token, body)
        self.assertEqual(env["code"], 0, env)

    def test_reserved_signature_lasts_ninety_days(self):
        wl = self.make_log("effective")
        token = self.token_of(self.issue(wl, "李四"))
        reserved = data_url(png(2, 2))
        with db(self.srv) as con:
            con.execute("UPDATE members SET signature = ?, signature_signed_at = ? WHERE id = ?",
                        (reserved, sqlite_time(-datetime.timedelta(days=91)), self.members["李四"]))
        info = self.public("GET", "/h5/worklog?token=" + token)["data"]
        self.assertEqual((info["reserved_signature"], info["reserved_signature_valid"]), ("", False))
        sign = "/h5/worklog/sign?token=" + token
        env = self.public("PUT", sign, {"mode": "electronic"})
        self.assertEqual((env["code"], env["message"]), (10001, "该人员没有有效的预留电子签名，请改用手签"))
        with db(self.srv) as con:
            con.execute("UPDATE members SET signature_signed_at = ? WHERE id = ?",
                        (sqlite_time(-datetime.timedelta(days=89)), self.members["李四"]))
        info = self.public("GET", "/h5/worklog?token=" + token)["data"]
        self.assertEqual((info["reserved_signature"], info["reserved_signature_valid"]), (reserved, True))
        self.assertIsNotNone(info["reserved_signature_expires_at"])
        # the reserved image is used, whatever the body carries
        env = self.public("PUT", sign, {"mode": "Electronic ", "signature": "not an image"})
        self.assertEqual(env["code"], 0, env)
        with db(self.srv) as con:
            got = con.execute("SELECT signature FROM user_sign_tokens WHERE token = ?", (token,)).fetchone()[0]
        self.assertEqual(got, reserved)


if __name__ == "__main__":
    unittest.main()
