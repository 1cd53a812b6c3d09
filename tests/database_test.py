"""The server's database start-up seen from outside: migrations and the schema."""
import os
import sqlite3
import unittest

from harness import Server


class SQLiteStart(unittest.TestCase):
    def test_empty_database_is_migrated_once(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        srv.start()
        srv.stop()
        path = os.path.join(srv.dir, "data", "tamrel.db")
        with sqlite3.connect(path) as db:
            rows = db.execute("SELECT version, status FROM schema_migrations ORDER BY version").fetchall()
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        self.assertEqual(len(rows), 133)
        self.assertEqual(rows[-1][0], 138)
        self.assertEqual({s for _, s in rows}, {"applied"})
        self.assertFalse({35, 36, 37, 38, 85} & {v for v, _ in rows})
        self.assertTrue({"users", "roles", "organizations", "account_subjects"} <= tables)

        again = Server(workdir=srv.dir)
        again.start()
        e = again.wait_log(lambda e: e.get("msg") == "migrations up to date")
        self.assertEqual(e["applied"], 133)
        self.assertFalse([e for e in again.logs() if e.get("msg") == "applying migration"])
        again.stop()

    def test_unreachable_database_is_fatal(self):
        srv = Server(env={"TAMREL_DATABASE_DRIVER": "postgres",
                          "TAMREL_DATABASE_DSN": "host=127.0.0.1 port=1 user=x dbname=x connect_timeout=2"})
        self.addCleanup(srv.cleanup)
        srv.start(wait=False)
        self.assertEqual(srv.wait_exit(), 1)
        fatal = [e for e in srv.logs() if e.get("level") == "fatal"]
        self.assertEqual([e["msg"] for e in fatal], ["database connect failed"])


if __name__ == "__main__":
    unittest.main(verbosity=1)
