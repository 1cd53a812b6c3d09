"""Writes seen from outside on each back end (SQLite, and PostgreSQL and MariaDB when
scripts/db-servers exported their DSNs): a text longer than its column is the caller's
error, named by its field, and stores nothing, on every back end alike; of many deletes of
one record at once exactly one succeeds and the others find it gone; creations at once, or
beside a long import, are all made."""
import io
import json
import threading
import time
import unittest
import uuid

import openpyxl

from auth_test import OrgCalls
from dbservers import (AdminOnDatabase, MariaDBDatabase, PostgresDatabase, SQLiteDatabase, only_with_mariadb,
                       only_with_postgres, sql_text)
from harness import at_once

ORG = 17
DELETERS = 24
CREATORS = 40  # more than the password hashing queues (32)
IMPORTED = 3000  # projects of the import that creations run beside
BESIDE = 20


def workbook(rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r, row in enumerate(rows, start=1):
        for c, value in enumerate(row, start=1):
            ws.cell(row=r, column=c, value=value)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


class Writes(OrgCalls, AdminOnDatabase):
    """The tests of one back end; a database class before this one names it."""
    ORG = ORG
    admin_password = "Writes-pass-1"

    @classmethod
    def query(cls, statement):
        """The rows of one statement, as tuples of texts."""
        return cls.sql(statement + ";")

    @classmethod
    def prepare(cls):
        cls.query("INSERT INTO organizations (id, code, name) VALUES (%d, 'ORG-W', %s)" % (ORG, sql_text("写公司")))
        cls.query("INSERT INTO organization_users (org_id, user_id) SELECT %d, id FROM users "
                  "WHERE account = 'admin'" % ORG)

    def count(self, table, where, *texts):
        return int(self.query("SELECT COUNT(*) FROM %s WHERE %s" % (table, where % tuple(map(sql_text, texts))))[0][0])

    def upload(self, path, data):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"import.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        st, _, raw = self.srv.request("POST", "/api/v1" + path, body=body, headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG),
            "Content-Type": "multipart/form-data; boundary=" + boundary})
        return st, json.loads(raw)

    def test_texts_longer_than_their_columns_are_refused_by_field(self):
        # (request, the table and condition that would find what it stored, the refusal)
        cases = [
            (("POST", "/materials", {"code": "M-LONG", "name": "料" * 1100}),
             ("materials", "code = %s", "M-LONG"), "物料名称不能超过 255 个字符"),
            (("POST", "/materials", {"code": "M" * 256, "name": "长编码"}),
             ("materials", "name = %s", "长编码"), "物料编码不能超过 255 个字符"),
            (("POST", "/projects", {"name": "项" * 1100}),
             ("projects", "name LIKE %s", "项项项%"), "项目名称不能超过 255 个字符"),
            (("POST", "/users", {"account": "a" * 300, "password": "Long-pass-1", "name": "长账号"}),
             ("users", "name = %s", "长账号"), "账号不能超过 255 个字符"),
        ]
        for (method, path, body), (table, where, arg), message in cases:
            with self.subTest(path=path, message=message):
                st, env = self.call(method, path, body)
                self.assertEqual((st, env["code"], env["message"]), (400, 10001, message), env)
                self.assertEqual(self.count(table, where, arg), 0)

        # a receipt makes an account subject after each material: a name too long is the
        # item's, as the user typed it, and nothing is kept of the document
        project = self.ok("POST", "/projects", {"name": "收料项目"})["id"]
        for field, value in (("material_name", "料" * 256), ("material_code", "M" * 256)):
            items = [{"seq": 1, "material_code": "M-DOC", "material_name": "钢板", "unit": "kg", "qty": 1},
                     {"seq": 2, "material_code": "M-DOC-2", "material_name": "", "unit": "kg", "qty": 1}]
            items[1][field] = value
            with self.subTest(field=field):
                st, env = self.call("POST", "/projects/%d/material-docs" % project,
                                    {"doc_type": "receipt", "doc_date": "2024-04-10", "items": items})
                label = "物料名称" if field == "material_name" else "物料编码"
                self.assertEqual((st, env["code"], env["message"]), (400, 10001, label + "不能超过 255 个字符"), env)
                self.assertEqual(self.count("material_docs", "project_id = %d" % project), 0)
                self.assertEqual(self.count("account_subjects", "name = %s", "钢板"), 0)

        # as many characters as the column holds are kept whole, on every back end
        name = "料" * 254 + "😀"
        made = self.ok("POST", "/materials", {"code": "M-FITS", "name": name})
        self.assertEqual(self.ok("GET", "/materials/%d" % made["id"])["name"], name)
        # an update one character over is refused and changes nothing
        st, env = self.call("PUT", "/materials/%d" % made["id"], {"code": "M-FITS", "name": name + "料"})
        self.assertEqual((st, env["code"], env["message"]), (400, 10001, "物料名称不能超过 255 个字符"), env)
        self.assertEqual(self.ok("GET", "/materials/%d" % made["id"])["name"], name)

        # an import gives the row's refusal and keeps none of its rows
        data = workbook([["物料编码", "物料名称", "规格", "单位", "分类"],
                         ["M-IMP-1", "好名", "", "", ""],
                         ["M-IMP-2", "名" * 256, "", "", ""]])
        st, env = self.upload("/materials/import", data)
        self.assertEqual((st, env["code"], env["message"]), (400, 10001, "第3行物料名称不能超过 255 个字符"), env)
        self.assertEqual(self.count("materials", "code LIKE %s", "M-IMP-%"), 0)

    def test_users_created_at_once_are_all_made(self):
        # more creations than the password hashing queues at once: each waits its turn
        got = at_once(CREATORS, lambda i: self.call("POST", "/users", {
            "account": "burst-%02d" % i, "password": "Burst-pass-1", "name": "批量%d" % i}))
        self.assertEqual(sorted((st, env["code"]) for st, env in got), [(200, 0)] * CREATORS,
                         [env for _, env in got if env["code"] != 0][:3])
        self.assertEqual(len({env["data"]["code"] for _, env in got}), CREATORS)
        self.assertEqual(self.count("users", "account LIKE %s", "burst-%"), CREATORS)

    def test_projects_created_beside_an_import_number_after_it(self):
        # The organisation numbers its projects by a rule; while a long import goes in,
        # creations are neither refused nor held back until it ends (on SQLite, whose one
        # writer runs them one after the other, they wait for it but never fail).
        self.ok("POST", "/code-rules", {"biz_type": "project", "prefix": "BS", "date_format": "none",
                                        "gen_mode": "seq", "serial_length": 5, "reset_cycle": "none",
                                        "enabled": True})
        sheet = workbook([["项目名称"]] + [["导入%05d" % i] for i in range(IMPORTED)])
        imported = {}

        def run_import():
            imported["reply"] = self.upload("/projects/import", sheet)
            imported["ended"] = time.monotonic()

        importer = threading.Thread(target=run_import)
        importer.start()
        # Once the rule has counted past the import's codes, its rows are going in.
        while importer.is_alive() and int(self.query("SELECT current_seq FROM code_rules WHERE prefix = 'BS'")[0][0]) < IMPORTED:
            time.sleep(0.02)
        got = at_once(BESIDE, lambda i: (self.call("POST", "/projects", {"name": "旁边%02d" % i}), time.monotonic()))
        importer.join()
        st, env = imported["reply"]
        self.assertEqual((st, env["code"], env.get("data")), (200, 0, {"imported_count": IMPORTED}), env)
        self.assertEqual(sorted((st, env["code"]) for (st, env), _ in got), [(200, 0)] * BESIDE,
                         [env for (_, env), _ in got if env["code"] != 0][:3])
        codes = self.query("SELECT code FROM projects WHERE code LIKE 'BS-%'")
        self.assertEqual(len({c for (c,) in codes}), IMPORTED + BESIDE)
        beside = sorted(env["data"]["code"] for (_, env), _ in got)
        if self.driver != "sqlite":
            self.assertLess(max(ended for _, ended in got), imported["ended"], "the creations waited for the import")
            self.assertEqual(beside, ["BS-%05d" % n for n in range(IMPORTED + 1, IMPORTED + BESIDE + 1)])

    def test_of_parallel_deletes_of_one_record_one_succeeds(self):
        # (path, table, what the others are told): a record gone is not found, whatever
        # check of the request finds it gone (a project's grants go with it)
        kinds = [("/members", "members", "资源不存在"), ("/projects", "projects", "项目不存在")]
        for path, table, gone in kinds:
            for rnd in range(3):
                rid = self.ok("POST", path, {"name": "删%d" % rnd})["id"]
                got = at_once(DELETERS, lambda i, rid=rid: self.call("DELETE", "%s/%d" % (path, rid)))
                replies = sorted((st, env["code"], json.dumps(env.get("data"), ensure_ascii=False)
                                  if env["code"] == 0 else env["message"]) for st, env in got)
                with self.subTest(path=path, round=rnd):
                    self.assertEqual(replies, [(200, 0, '{"deleted": true}')] + [(404, 10004, gone)] * (DELETERS - 1))
                    self.assertEqual(self.count(table, "id = %d" % rid), 0)


class SQLiteWrites(SQLiteDatabase, Writes, unittest.TestCase):
    pass


@only_with_postgres
class PostgresWrites(PostgresDatabase, Writes, unittest.TestCase):
    db_prefix = "tamrel_writes_"


@only_with_mariadb
class MariaDBWrites(MariaDBDatabase, Writes, unittest.TestCase):
    db_prefix = "tamrel_writes_"


if __name__ == "__main__":
    unittest.main(verbosity=1)
