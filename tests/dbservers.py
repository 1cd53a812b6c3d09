"""The PostgreSQL and MariaDB servers that scripts/db-servers started, for the tests that
run the program on every back end: each test class makes a database of its own on them
and runs statements through the servers' own clients."""
import os
import re
import shutil
import subprocess
import unittest
import uuid

MYSQL_DSN = re.compile(r"^(?P<user>[^:@]*)(?::(?P<pw>[^@]*))?@tcp\((?P<host>[^:)]+):(?P<port>\d+)\)/(?P<db>[^?]*)(?P<rest>.*)$")


def pg_tool(name):
    path = shutil.which(name) or os.path.join("/usr/lib/postgresql/15/bin", name)
    return path if os.path.exists(path) else None


def rows_of(out):
    return [tuple(l.split("\t")) for l in out.decode().splitlines()]


only_with_postgres = unittest.skipUnless(os.environ.get("TAMREL_TEST_PG_DSN") and pg_tool("psql"),
                                         "TAMREL_TEST_PG_DSN not set or psql missing")
only_with_mariadb = unittest.skipUnless(os.environ.get("TAMREL_TEST_MYSQL_DSN") and shutil.which("mariadb"),
                                        "TAMREL_TEST_MYSQL_DSN not set or the mariadb client missing")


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
