"""The back ends for the tests that run the program on each of them: SQLite (the
program's own file in its work folder), and the PostgreSQL and MariaDB servers that
scripts/db-servers started, on which each test class makes a database of its own and runs
statements through the servers' own clients. Every back end answers the rows of its
statements as tuples of texts."""
import os
import re
import shutil
import sqlite3
import subprocess
import unittest
import uuid

from harness import Client, Server, admin_token

MYSQL_DSN = re.compile(r"^(?P<user>[^:@]*)(?::(?P<pw>[^@]*))?@tcp\((?P<host>[^:)]+):(?P<port>\d+)\)/(?P<db>[^?]*)(?P<rest>.*)$")


def pg_tool(name):
    path = shutil.which(name) or os.path.join("/usr/lib/postgresql/15/bin", name)
    return path if os.path.exists(path) else None


def rows_of(out):
    return [tuple(l.split("\t")) for l in out.decode().splitlines()]


def sql_text(v):
    """`v` as an SQL string literal."""
    return "'" + v.replace("'", "''") + "'"


def database_env(driver, dsn):
    """What the program's environment says to use the database of `dsn`; nothing for its
    own SQLite file (a `dsn` of None)."""
    return {} if dsn is None else {"TAMREL_DATABASE_DRIVER": driver, "TAMREL_DATABASE_DSN": dsn}


only_with_postgres = unittest.skipUnless(os.environ.get("TAMREL_TEST_PG_DSN") and pg_tool("psql"),
                                         "TAMREL_TEST_PG_DSN not set or psql missing")
only_with_mariadb = unittest.skipUnless(os.environ.get("TAMREL_TEST_MYSQL_DSN") and shutil.which("mariadb"),
                                        "TAMREL_TEST_MYSQL_DSN not set or the mariadb client missing")


class SQLiteDatabase:
    """The SQLite file in the work folder of the class's server `srv`: there is nothing to
    make or to drop."""
    driver = "sqlite"

    @classmethod
    def make_database(cls):
        return None

    @classmethod
    def sql(cls, statements):
        """Runs the statements (";" between them) in the server's file; the rows they answer."""
        rows = []
        with sqlite3.connect(os.path.join(cls.srv.dir, "data", "tamrel.db"), timeout=30) as con:
            statement = ""
            for part in statements.split(";"):
                statement += part + ";"
                if not sqlite3.complete_statement(statement):
                    continue  # the ";" stands in a literal
                if statement.strip(" \t\n;"):
                    rows += [tuple("" if v is None else str(v) for v in r)
                             for r in con.execute(statement).fetchall()]
                statement = ""
            if statement:
                raise ValueError("unfinished statement: " + statement[:200])
        return rows

    @classmethod
    def drop_database(cls):
        pass


class PostgresDatabase:
    """A database of the class's own on the PostgreSQL test server (`db_prefix` names it)."""
    driver = "postgres"
    db_prefix = "tamrel_test_"

    @classmethod
    def psql(cls, dbname, statements):
        """Runs the statements in `dbname`; the rows they answer, as tuples of texts."""
        dsn = re.sub(r"dbname=\S+", "dbname=" + dbname, os.environ["TAMREL_TEST_PG_DSN"])
        p = subprocess.run([pg_tool("psql"), dsn, "-v", "ON_ERROR_STOP=1", "-qAt", "-F", "\t"],
                           input=statements.encode(), capture_output=True, check=True)
        return rows_of(p.stdout)

    @classmethod
    def make_database(cls):
        cls.dbname = cls.db_prefix + uuid.uuid4().hex[:8]
        cls.psql("postgres", "CREATE DATABASE %s;" % cls.dbname)
        return re.sub(r"dbname=\S+", "dbname=" + cls.dbname, os.environ["TAMREL_TEST_PG_DSN"])

    @classmethod
    def sql(cls, statements):
        return cls.psql(cls.dbname, statements)

    @classmethod
    def drop_database(cls):
        cls.psql("postgres", "DROP DATABASE IF EXISTS %s;" % cls.dbname)


class MariaDBDatabase:
    """A database of the class's own on the MariaDB test server (`db_prefix` names it)."""
    driver = "mysql"
    db_prefix = "tamrel_test_"

    @classmethod
    def mariadb(cls, statements, db=""):
        """Runs the statements as root, in `db` when given; the rows they answer."""
        m = MYSQL_DSN.match(os.environ["TAMREL_TEST_MYSQL_DSN"])
        args = ["mariadb", "--no-defaults", "-h" + m["host"], "-P" + m["port"], "-uroot", "-N", "-B"]
        if db:
            args.append(db)
        p = subprocess.run(args, input=statements.encode(), capture_output=True, check=True)
        return rows_of(p.stdout)

    @classmethod
    def make_database(cls):
        m = MYSQL_DSN.match(os.environ["TAMREL_TEST_MYSQL_DSN"])
        cls.dbname = cls.db_prefix + uuid.uuid4().hex[:8]
        # The test user may use its own database only; root of the test server makes one.
        cls.mariadb("CREATE DATABASE %s CHARACTER SET utf8mb4; GRANT ALL ON %s.* TO '%s'@'%%';"
                    % (cls.dbname, cls.dbname, m["user"]))
        return "%s:%s@tcp(%s:%s)/%s%s" % (m["user"], m["pw"] or "", m["host"], m["port"], cls.dbname, m["rest"])

    @classmethod
    def sql(cls, statements):
        return cls.mariadb("SET NAMES utf8mb4;\n" + statements, db=cls.dbname)

    @classmethod
    def drop_database(cls):
        cls.mariadb("DROP DATABASE IF EXISTS %s;" % cls.dbname)


class AdminOnDatabase:
    """Tests of one back end (a database class before this one names it) on one server:
    setUpClass makes the class's database, starts the program on it (the environment `env`
    names the database), signs in as the first administrator (`c`, `token`) and calls
    prepare(); a failure on the way, and tearDownClass, end the server and drop the
    database."""
    admin_password = "Admin-pass-123"

    @classmethod
    def prepare(cls):
        """What the tests need beyond the seed data."""

    @classmethod
    def server(cls):
        """The class's server, not started yet; `env` says which database it uses."""
        return Server(env=cls.env)

    @classmethod
    def setUpClass(cls):
        cls.env = database_env(cls.driver, cls.make_database())
        cls.srv = cls.server()
        try:
            cls.srv.start(timeout=120)
            cls.c = Client(cls.srv)
            cls.token = admin_token(cls.c, cls.srv, cls.admin_password)
            cls.prepare()
        except Exception:
            cls.srv.cleanup()
            cls.drop_database()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.drop_database()
