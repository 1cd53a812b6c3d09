"""Writes seen from outside on each back end (SQLite, and PostgreSQL and MariaDB when
scripts/db-servers exported their DSNs): of many deletes of one record at once exactly one
succeeds and the others find it gone."""
import json
import os
import sqlite3
import threading
import unittest

from auth_test import Client, initial_password
from dbservers import MariaDBDatabase, PostgresDatabase, only_with_mariadb, only_with_postgres
from harness import Server

ORG = 17
DELETERS = 24


def sql_text(v):
    return "'" + v.replace("'", "''") + "'"


class Writes:
    """The tests of one back end; a subclass says how to make its database and run SQL."""
    driver = "sqlite"

    @classmethod
    def make_database(cls):
        return None

    @classmethod
    def drop_database(cls):
        pass

    @classmethod
    def query(cls, statement):
        """The rows of one statement, as tuples of texts."""
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        dsn = cls.make_database()
        env = {} if dsn is None else {"TAMREL_DATABASE_DRIVER": cls.driver, "TAMREL_DATABASE_DSN": dsn}
        cls.srv = Server(env=env)
        try:
            cls.srv.start(timeout=120)
            cls.c = Client(cls.srv)
            first = cls.c.token("admin", initial_password(cls.srv))
            st, env = cls.c.call("PUT", "/auth/me/password",
                                 {"old_password": initial_password(cls.srv), "new_password": "Writes-pass-1"},
                                 token=first)
            assert st == 200, env
            cls.token = env["data"]["token"]
            cls.query("INSERT INTO organizations (id, code, name) VALUES (%d, 'ORG-W', %s)" % (ORG, sql_text("写公司")))
            cls.query("INSERT INTO organization_users (org_id, user_id) SELECT %d, id FROM users "
                      "WHERE account = 'admin'" % ORG)
        except Exception:
            cls.srv.cleanup()
            cls.drop_database()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.drop_database()

    def call(self, method, path, body=None):
        return self.c.call(method, path, body, token=self.token, headers={"X-Org-ID": str(ORG)})

    def ok(self, method, path, body=None):
        st, env = self.call(method, path, body)
        self.assertEqual((st, env["code"]), (200, 0), env)
        return env["data"]

    def count(self, table, where, *texts):
        return int(self.query("SELECT COUNT(*) FROM %s WHERE %s" % (table, where % tuple(map(sql_text, texts))))[0][0])

    def test_of_parallel_deletes_of_one_record_one_succeeds(self):
        for rnd in range(3):
            mid = self.ok("POST", "/members", {"name": "删%d" % rnd})["id"]
            go = threading.Barrier(DELETERS)
            got = [None] * DELETERS

            def delete(i):
                go.wait()
                got[i] = self.call("DELETE", "/members/%d" % mid)

            threads = [threading.Thread(target=delete, args=(i,)) for i in range(DELETERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            replies = sorted((st, env["code"], json.dumps(env.get("data"), ensure_ascii=False)
                              if env["code"] == 0 else env["message"]) for st, env in got)
            with self.subTest(round=rnd):
                self.assertEqual(replies, [(200, 0, '{"deleted": true}')] + [(404, 10004, "资源不存在")] * (DELETERS - 1))
                self.assertEqual(self.count("members", "id = %d" % mid), 0)


class SQLiteWrites(Writes, unittest.TestCase):
    @classmethod
    def query(cls, statement):
        with sqlite3.connect(os.path.join(cls.srv.dir, "data", "tamrel.db"), timeout=30) as db:
            return [tuple(str(v) for v in r) for r in db.execute(statement).fetchall()]


@only_with_postgres
class PostgresWrites(PostgresDatabase, Writes, unittest.TestCase):
    db_prefix = "tamrel_writes_"

    @classmethod
    def query(cls, statement):
        return cls.sql(statement + ";")


@only_with_mariadb
class MariaDBWrites(MariaDBDatabase, Writes, unittest.TestCase):
    db_prefix = "tamrel_writes_"

    @classmethod
    def query(cls, statement):
        return cls.sql(statement + ";")


if __name__ == "__main__":
    unittest.main(verbosity=1)
