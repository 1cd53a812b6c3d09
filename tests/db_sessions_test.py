"""The database server ends every session of the program's database and stays up (it
was restarted, an administrator or a time-out ended them): the next requests are answered
as before, on PostgreSQL and MariaDB (when scripts/db-servers exported their DSNs), with
no request refused for a connection that the pool still held."""
import subprocess
import unittest

from dbservers import AdminOnDatabase, MariaDBDatabase, PostgresDatabase, only_with_mariadb, only_with_postgres
from harness import Client, at_once

PARALLEL = 8  # requests at once, so that the pool holds several connections


class EndedSessions(AdminOnDatabase):
    """The test of one back end; a subclass lists and ends the sessions on its server."""
    admin_password = "Sessions-pass-1"

    def me_in_parallel(self):
        def one(_):
            st, env = Client(self.srv).call("GET", "/auth/me", token=self.token)
            return (st, env.get("code")) if st == 200 else (st, env.get("code"), env.get("message"))

        return at_once(PARALLEL, one)

    def end_every_session(self):
        """Ends the sessions of the program's database; returns once the server lists none."""
        ended = self.sessions()
        self.assertGreater(len(ended), 0)
        self.end(ended)
        for _ in range(3000):
            if not set(self.sessions()) & set(ended):
                return
        self.fail("the server still lists the ended sessions")

    def test_requests_after_the_server_ended_every_session_are_answered(self):
        self.assertEqual(self.me_in_parallel(), [(200, 0)] * PARALLEL)
        self.end_every_session()
        # The session check reads first on every request.
        self.assertEqual(self.me_in_parallel(), [(200, 0)] * PARALLEL)
        self.end_every_session()
        st, env = Client(self.srv).call("POST", "/organizations", {"name": "会话公司"}, token=self.token)
        self.assertEqual((st, env.get("code")), (200, 0), env)
        self.assertIn(("会话公司",), self.sql("SELECT name FROM organizations;"))


@only_with_postgres
class PostgresEndedSessions(PostgresDatabase, EndedSessions, unittest.TestCase):
    db_prefix = "tamrel_sessions_"

    @classmethod
    def sessions(cls):
        return [r[0] for r in cls.psql("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = '%s' "
                                                   "AND pid <> pg_backend_pid();" % cls.dbname)]

    @classmethod
    def end(cls, pids):
        cls.psql("postgres", "".join("SELECT pg_terminate_backend(%s);" % p for p in pids))


@only_with_mariadb
class MariaDBEndedSessions(MariaDBDatabase, EndedSessions, unittest.TestCase):
    db_prefix = "tamrel_sessions_"

    @classmethod
    def sessions(cls):
        return [r[0] for r in cls.mariadb("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '%s' "
                                          "AND ID <> CONNECTION_ID();" % cls.dbname)]

    @classmethod
    def end(cls, ids):
        for i in ids:
            try:
                cls.mariadb("KILL %s;" % i)
            except subprocess.CalledProcessError:
                pass  # ended already


if __name__ == "__main__":
    unittest.main(verbosity=1)
