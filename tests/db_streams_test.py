"""Many parallel requests on each back end (SQLite, and PostgreSQL and MariaDB when
scripts/db-servers exported their DSNs).

Streamed replies of one list: every body must equal the one a single reader got, byte for
byte, so that nothing in the reading path (connections, prepared statements, result
buffers, row readers) is shared between streams. The journal is a few pages of lines
long, so that every stream reads pages of both sizes on connections that other streams
used before.

Creations of numbered records at one moment: every one is answered, none with a code
that another got, and the codes follow each other without a gap."""
import hashlib
import http.client
import json
import re
import unittest

from dbservers import (AdminOnDatabase, MariaDBDatabase, PostgresDatabase, SQLiteDatabase, only_with_mariadb,
                       only_with_postgres, sql_text)
from harness import at_once

LINES = 4500  # the list reads pages of 2,000 lines: two whole pages and a short one
READERS = 4  # as many streams as one signed-in user may have at once
ROUNDS = 4
ORG = 7


def journal_rows():
    """The lines: texts of varied length (Chinese and ASCII), amounts with fractions, dates
    in an order unlike the ids', so that a line read on the wrong page or a cell of
    another row shows in the body."""
    rows = []
    for i in range(LINES):
        day = 1 + (i * 7919) % 360
        rows.append((
            ORG, "5301%02d" % (i % 13), "2026-%02d-%02d" % (1 + day // 30 % 12, 1 + day % 28),
            "记-%05d" % (i // 3), "研发领料 第%d行 %s" % (i, "材" * (i % 17)), "1403" if i % 2 else "2211",
            "直接投入" if i % 3 else "人员人工", ("材料%03d" % (i % 211)) * (i % 3),
            "%d.%04d" % (i % 50, i % 7), "%d.%02d" % (i * 37 % 100000, i % 100) if i % 4 else "0",
            "%d.%02d" % (i * 11 % 9000, i % 97) if i % 4 == 0 else "0",
            "2026-03-%02d %02d:%02d:%02d" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60)))
    return rows


COLUMNS = ("org_id, account_code, entry_date, voucher_no, summary, counter_account, cost_element_name, "
           "material_name, qty, debit, credit, created_at, updated_at")


def insert_statements(quote):
    rows = journal_rows()
    out = []
    for start in range(0, len(rows), 500):
        values = []
        for r in rows[start:start + 500]:
            cells = [str(r[0])] + [quote(v) for v in r[1:8]] + list(r[8:11]) + [quote(r[11])] * 2
            values.append("(" + ", ".join(cells) + ")")
        out.append("INSERT INTO journal_entries (%s) VALUES %s;" % (COLUMNS, ", ".join(values)))
    return out


class Streams(AdminOnDatabase):
    """The test of one back end; a database class before this one names it."""
    admin_password = "Streams-pass-1"

    @classmethod
    def prepare(cls):
        cls.sql("\n".join([
            "INSERT INTO organizations (id, code, name) VALUES (%d, 'ORG-S', %s);" % (ORG, sql_text("流公司")),
            "INSERT INTO organization_users (org_id, user_id) SELECT %d, id FROM users WHERE account = 'admin';"
            % ORG,
        ] + insert_statements(sql_text)))

    def fetch(self, _=None):
        """The journal's list as one reader gets it: (status, body)."""
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=120)
            c.request("GET", "/api/v1/journal-entries",
                      headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})
            r = c.getresponse()
            got = (r.status, r.read())
            c.close()
            return got
        except Exception as e:  # noqa: BLE001 - reported as this reader's result
            return (None, repr(e).encode())

    def test_parallel_readers_get_the_single_readers_body(self):
        status, body = self.fetch()
        self.assertEqual(status, 200, body[:300])
        data = json.loads(body)["data"]
        self.assertEqual(len(data), LINES)
        self.assertEqual(len({e["id"] for e in data}), LINES)
        self.assertEqual([(e["entry_date"], e["id"]) for e in data],
                         sorted((e["entry_date"], e["id"]) for e in data))
        want = hashlib.sha256(body).hexdigest()
        for rnd in range(ROUNDS):
            for i, (st, b) in enumerate(at_once(READERS, self.fetch)):
                with self.subTest(round=rnd, reader=i):
                    self.assertEqual(st, 200, b[:300])
                    self.assertEqual((len(b), hashlib.sha256(b).hexdigest()), (len(body), want))

    def test_parallel_creations_get_distinct_consecutive_codes(self):
        creations = 40
        for path, prefix, body in (("/organizations", "ORG", {"name": "并发公司"}),
                                   ("/projects", "PRJ", {"name": "并发项目"}),
                                   ("/members", "MBR", {"name": "并发成员"})):
            def create(i, path=path, body=body):
                try:
                    st, _, raw = self.srv.request(
                        "POST", "/api/v1" + path, dict(body, name="%s%02d" % (body["name"], i)),
                        headers={"Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)}, timeout=120)
                    return (st, json.loads(raw))
                except Exception as e:  # noqa: BLE001 - reported as this creation's result
                    return (None, repr(e))

            replies = at_once(creations, create)
            with self.subTest(path=path):
                refused = [r for r in replies if r[0] != 200 or r[1]["code"] != 0]
                self.assertEqual(refused, [])
                codes = [re.fullmatch(prefix + r"-(\d{4})-(\d{2,})", r[1]["data"]["code"]) for r in replies]
                self.assertNotIn(None, codes, [r[1]["data"]["code"] for r in replies])
                self.assertEqual(len({m[1] for m in codes}), 1)  # one year
                numbers = sorted(int(m[2]) for m in codes)
                self.assertEqual(numbers, list(range(numbers[0], numbers[0] + creations)))


class SQLiteStreams(SQLiteDatabase, Streams, unittest.TestCase):
    pass


@only_with_postgres
class PostgresStreams(PostgresDatabase, Streams, unittest.TestCase):
    db_prefix = "tamrel_streams_"


@only_with_mariadb
class MariaDBStreams(MariaDBDatabase, Streams, unittest.TestCase):
    db_prefix = "tamrel_streams_"


if __name__ == "__main__":
    unittest.main(verbosity=1)
