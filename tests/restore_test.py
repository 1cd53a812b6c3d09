"""`tamrel restore` seen from outside: backups written here with Python's tarfile (and
Debian's age for an encrypted one) go back into a stopped installation."""
import gzip
import hashlib
import io
import json
import os
import pty
import re
import shutil
import signal
import sqlite3
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

from auth_test import Client
from dbservers import (AdminOnDatabase, MariaDBDatabase, PostgresDatabase, SQLiteDatabase, only_with_mariadb,
                       only_with_postgres)
from harness import BIN, Server, free_port, run_cli


def age_encrypt(src, dst, passphrase):
    """Encrypts with `age -p`, which reads the passphrase only from a terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("age", ["age", "-p", "-o", dst, src])
    out = b""
    sent = 0
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        # Asked twice: the passphrase and its confirmation.
        if out.count(b"passphrase") > sent:
            sent = out.count(b"passphrase")
            os.write(fd, passphrase.encode() + b"\n")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("age failed: %r" % out)


ABSENT = object()  # a manifest without the field


def write_backup(path, entries, migration_version):
    """A backup file: the entries in order, then manifest.json listing them."""
    files = []
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        def add(name, data):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            info.mtime = int(time.time())
            tf.addfile(info, io.BytesIO(data))
        for name, data in entries:
            add(name, data)
            files.append({"path": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        manifest = {
            "format_version": 1, "app_version": "v0.0.14", "created_at": "2024-03-01T00:30:00Z",
            "customer": "", "trigger": "manual", "driver": "sqlite", "dialect": "sqlite",
            "migration_version": migration_version, "files": files,
        }
        if migration_version is ABSENT:
            del manifest["migration_version"]
        add("manifest.json", json.dumps(manifest, indent=2).encode())
    with open(path, "wb") as f:
        f.write(gzip.compress(buf.getvalue(), mtime=0))


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Restore(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tamrel-restore-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.server = Server(workdir=self.dir, config='database:\n  driver: sqlite\n  dsn: data/tamrel.db\n')
        # A first start builds the schema; then the installation is stopped.
        self.server.start()
        self.server.stop()
        self.db = os.path.join(self.dir, "data", "tamrel.db")
        with sqlite3.connect(self.db) as c:
            self.version = c.execute(
                "SELECT MAX(version) FROM schema_migrations WHERE status = 'applied'").fetchone()[0]
        os.makedirs(os.path.join(self.dir, "data", "uploads"), exist_ok=True)
        with open(os.path.join(self.dir, "data", "uploads", "live.txt"), "w") as f:
            f.write("live")

    def backup_db(self, marker):
        """The installation's database plus a marker table, as a backup would hold it."""
        copy = os.path.join(self.dir, "copy.db")
        src, dst = sqlite3.connect(self.db), sqlite3.connect(copy)
        src.backup(dst)
        # One self-contained file: the copy would otherwise keep its rows in a -wal.
        dst.execute("PRAGMA journal_mode=DELETE")
        dst.execute("CREATE TABLE IF NOT EXISTS restore_marker (v TEXT)")
        dst.execute("DELETE FROM restore_marker")
        dst.execute("INSERT INTO restore_marker VALUES (?)", (marker,))
        dst.commit()
        dst.close()
        src.close()
        with open(copy, "rb") as f:
            data = f.read()
        os.remove(copy)
        return data

    def restore(self, path, env=None):
        return run_cli(["restore", "--file", path], cwd=self.dir, env=env, timeout=120)

    def test_plain_and_age_encrypted_backups_restore_into_the_stopped_installation(self):
        plain = os.path.join(self.dir, "plain.tar.gz")
        write_backup(plain, [("db/tamrel.db", self.backup_db("plain")),
                             ("data/uploads/restored.txt", b"from backup"),
                             ("config.yaml", b"from: backup\n")], self.version)
        before = read_text(os.path.join(self.dir, "config.yaml"))

        code, out, err = self.restore(plain)
        self.assertEqual((code, err), (0, ""), out)
        lines = out.split("\n")
        self.assertTrue(lines[0].startswith("已恢复备份: 版本 v0.0.14, 创建于 2024-03-01 "), out)
        self.assertTrue(lines[0].endswith(", 数据库 sqlite"), out)
        asides = [n for n in os.listdir(os.path.join(self.dir, "data")) if n.startswith("before-restore-")]
        self.assertEqual(len(asides), 1)
        aside = os.path.join(self.dir, "data", asides[0])
        self.assertEqual(lines[1], "原有数据已挪到 %s (确认无误后可删除)" % aside)
        self.assertEqual(lines[2], "备份中的配置已解出为 %s.restored,当前 config.yaml 未改动,请比对后自行决定"
                         % os.path.join(self.dir, "config.yaml"))
        self.assertEqual(lines[3:], ["启动服务后会自动把数据库结构升级到当前版本。", ""])
        self.assertTrue(os.path.exists(os.path.join(aside, "db", "tamrel.db")))
        self.assertEqual(read_text(os.path.join(aside, "data", "uploads", "live.txt")), "live")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data", "uploads", "live.txt")))
        self.assertEqual(read_text(os.path.join(self.dir, "config.yaml")), before)
        self.assertEqual(read_text(os.path.join(self.dir, "config.yaml.restored")), "from: backup\n")
        check = subprocess.run(["sqlite3", self.db, "PRAGMA integrity_check; SELECT v FROM restore_marker;"],
                               capture_output=True, text=True)
        self.assertEqual(check.stdout, "ok\nplain\n")
        self.assertEqual(os.listdir(os.path.join(self.dir, "data", "backups")), [])
        shutil.rmtree(aside)

        # An `age -p` file, its passphrase from the environment.
        raw = os.path.join(self.dir, "enc.tar.gz")
        write_backup(raw, [("db/tamrel.db", self.backup_db("encrypted"))], self.version)
        enc = raw + ".age"
        age_encrypt(raw, enc, "correct horse")
        code, _, err = self.restore(enc)
        self.assertEqual((code, err), (1, "失败: backup is encrypted: set TAMREL_BACKUP_PASSPHRASE or backup.passphrase\n"))
        time.sleep(1)  # a new stamp for the next aside folder
        code, out, err = self.restore(enc, env={"TAMREL_BACKUP_PASSPHRASE": "correct horse"})
        self.assertEqual((code, err), (0, ""), out)
        check = subprocess.run(["sqlite3", self.db, "SELECT v FROM restore_marker;"], capture_output=True, text=True)
        self.assertEqual(check.stdout, "encrypted\n")

        # The restored installation starts.
        self.server.start()
        self.server.stop()

    def test_refusals_change_nothing(self):
        good = os.path.join(self.dir, "good.tar.gz")
        write_backup(good, [("db/tamrel.db", self.backup_db("x"))], self.version)
        damaged = os.path.join(self.dir, "damaged.tar.gz")
        write_backup(damaged, [("db/tamrel.db", self.backup_db("x"))], self.version)
        # The same bytes, but the manifest's digest no longer matches.
        with gzip.open(damaged) as f:
            body = f.read()
        i = body.find(b"SQLite format 3")
        body = body[:i + 200] + bytes([body[i + 200] ^ 1]) + body[i + 201:]
        with open(damaged, "wb") as f:
            f.write(gzip.compress(body))
        newer = os.path.join(self.dir, "newer.tar.gz")
        write_backup(newer, [("db/tamrel.db", self.backup_db("x"))], self.version + 7)
        # Listed with its true size and digest, but no database: the server could not start.
        text = os.path.join(self.dir, "text.tar.gz")
        write_backup(text, [("db/tamrel.db", b"not a database\n")], self.version)

        # A sound SQLite file with one table of its own, behind manifests that name no real
        # migration: nothing would tie it to the installation's schema.
        other = os.path.join(self.dir, "other.db")
        c = sqlite3.connect(other)
        c.execute("CREATE TABLE t (v TEXT)")
        c.close()
        with open(other, "rb") as f:
            other_db = f.read()
        os.remove(other)
        invalid = ("失败: manifest lists an invalid migration version %d: a backup names the migration of its "
                   "database as a positive integer\n")
        not_integer = "失败: read manifest: field \"migration_version\" is not an integer\n"
        versionless = []
        for i, (version, want) in enumerate([(0, invalid % 0), (-1, invalid % -1), (None, invalid % 0),
                                             (ABSENT, invalid % 0), ("3", not_integer), (2.5, not_integer)]):
            path = os.path.join(self.dir, "versionless-%d.tar.gz" % i)
            write_backup(path, [("db/tamrel.db", other_db), ("data/uploads/restored.txt", b"x")], version)
            versionless.append((path, want))
        with open(self.db, "rb") as f:
            live = f.read()

        cases = versionless + [
            (damaged, "失败: file db/tamrel.db is corrupted: checksum mismatch\n"),
            (newer, "失败: backup was taken by a newer version (v0.0.14, migration %d); this binary only "
                    "knows migration %d: restore with that version or newer\n" % (self.version + 7, self.version)),
            (text, "失败: backup entry db/tamrel.db is not a usable SQLite database: sqlite quick_check: "
                   "file is not a database\n"),
            (os.path.join(self.dir, "missing.tar.gz"), None),
        ]
        for path, want in cases:
            code, out, err = self.restore(path)
            self.assertEqual(code, 1, path)
            if want:
                self.assertEqual(err, want)
            else:
                self.assertTrue(err.startswith("失败: "), err)
        with open(self.db, "rb") as f:
            self.assertTrue(f.read() == live, "the live database changed")

        # While the server runs, its port refuses the restore.
        self.server.start()
        try:
            code, _, err = self.restore(good)
        finally:
            self.server.stop()
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("失败: port %d is in use: stop the tamrel service before restoring ("
                                       % self.server.port), err)
        # A server listening elsewhere than the configuration says still holds the installation.
        self.server.start()
        try:
            code, _, err = self.restore(good, env={"SERVER.PORT": str(free_port())})
        finally:
            self.server.stop()
        self.assertEqual((code, err), (1, "失败: this installation is in use by a running tamrel service or backup: "
                                          "stop the service and let the backup end before restoring\n"))

        self.assertEqual([n for n in os.listdir(os.path.join(self.dir, "data")) if n.startswith("before-restore-")], [])
        self.assertEqual(read_text(os.path.join(self.dir, "data", "uploads", "live.txt")), "live")
        with sqlite3.connect(self.db) as c:
            self.assertIsNone(c.execute("SELECT name FROM sqlite_master WHERE name = 'restore_marker'").fetchone())
        self.assertEqual(os.listdir(os.path.join(self.dir, "data", "backups")) if os.path.isdir(
            os.path.join(self.dir, "data", "backups")) else [], [])


ROLLED_BACK = "an interrupted restore was rolled back: the database and the stored files are as before it"
FINISHED = "an interrupted restore was finished: the database and the stored files are now the backup's"
WORK_REMOVED = "removed the work folder of an interrupted restore"
WAITING = "a restore is running in this installation; waiting for it to end"
PASSWORD = "Admin-pass-123"
ORG = 990


def stopped(pid):
    """Whether the process is stopped (by SIGSTOP)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


class Command:
    """A tool command running in the background, its output lines gathered as they come."""

    def __init__(self, args, cwd, env):
        e = dict(os.environ)
        e.update(env)
        self.proc = subprocess.Popen([BIN] + args, cwd=cwd, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=lambda s=s, sink=sink: sink.extend(l.decode() for l in s), daemon=True)
                        for s, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()

    def wait(self, timeout=120):
        code = self.proc.wait(timeout=timeout)
        for t in self.readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, "".join(self.out), "".join(self.err)


class KilledRestore(AdminOnDatabase):
    """A restore killed at each of its steps, on one back end (a database class before this
    one names it): the next start brings the installation to one side, database and uploads
    alike, and leaves no work folder. The backup holds the side "new"; the installation is on
    the side "old" before every kill."""
    admin_password = PASSWORD
    # (step, the side after the next start, what that start logs)
    STEPS = [
        ("extract data/uploads/side.txt", "old", WORK_REMOVED),
        ("sqlite copy", "old", ROLLED_BACK),
        ("stage data/uploads", "old", ROLLED_BACK),
        ("commit", "old", ROLLED_BACK),
        ("committed", "new", FINISHED),
        ("place db/tamrel.db", "new", FINISHED),
        ("place data/uploads", "new", FINISHED),
        ("finish", "new", FINISHED),
    ]

    @classmethod
    def server(cls):
        cls.dir = tempfile.mkdtemp(prefix="tamrel-killed-restore-")
        return Server(workdir=cls.dir, env=cls.env,
                      config='database:\n  driver: sqlite\n  dsn: data/tamrel.db\n' if cls.driver == "sqlite" else "")

    @classmethod
    def prepare(cls):
        cls.srv.stop()
        cls.sql("INSERT INTO organizations (id, code, name) VALUES (990, 'KILL', 'new')")
        cls.sql("INSERT INTO organization_users (org_id, user_id) SELECT 990, id FROM users WHERE account = 'admin'")
        cls.side_file("new")
        code, out, err = run_cli(["backup", "--out", os.path.join(cls.dir, "out")], cwd=cls.dir, env=cls.env,
                                 timeout=120)
        assert code == 0, out + err
        cls.backup = os.path.join(cls.dir, "out", re.match(r"备份文件: (\S+) ", out).group(1))
        cls.set_side("old")

    @classmethod
    def side_file(cls, side=None):
        path = os.path.join(cls.dir, "data", "uploads", "side.txt")
        if side is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(side)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    @classmethod
    def set_side(cls, side):
        cls.sql("UPDATE organizations SET name = '%s' WHERE id = 990" % side)
        cls.side_file(side)

    def test_a_start_after_a_kill_at_any_step_finds_one_side_whole(self):
        data = os.path.join(self.dir, "data")
        for step, want, said in self.STEPS:
            with self.subTest(step=step):
                code, out, err = run_cli(["restore", "--file", self.backup, "--force"], cwd=self.dir,
                                         env=dict(self.env, TAMREL_RESTORE_KILL_AT=step), timeout=120)
                self.assertEqual(code, -9, "the restore was not killed at %r: %s%s" % (step, out, err))
                seen = len(self.srv.lines)
                self.srv.start(timeout=120)
                self.srv.stop()
                names = [self.sql("SELECT name FROM organizations WHERE id = 990"), self.side_file()]
                self.assertEqual(names, [[(want,)], want])
                left = [n for n in os.listdir(os.path.join(data, "backups")) if n.startswith("restore-")]
                left += [os.path.join(root, n) for root, dirs, files in os.walk(data) for n in dirs + files
                         if n.endswith(".restore-new") or n.startswith("restore-journal")]
                self.assertEqual(left, [])
                logs = [json.loads(l) for l in self.srv.lines[seen:] if l.startswith("{")]
                self.assertIn(said, [e.get("msg") for e in logs])
                self.assertEqual([e for e in logs if e.get("level") in ("error", "fatal")], [])
            for n in os.listdir(data):
                if n.startswith("before-restore-"):
                    shutil.rmtree(os.path.join(data, n))
            self.set_side("old")


    def sides_in_backup(self, path):
        """The side of the organisation's row and of the upload in a backup file."""
        with tarfile.open(path) as tf:
            upload = tf.extractfile("data/uploads/side.txt").read().decode()
            if self.driver == "sqlite":
                copy = os.path.join(self.dir, "check.db")
                with open(copy, "wb") as f:
                    f.write(tf.extractfile("db/tamrel.db").read())
                with sqlite3.connect(copy) as c:
                    name = c.execute("SELECT name FROM organizations WHERE id = 990").fetchone()[0]
                os.remove(copy)
            else:
                lines = tf.extractfile("db/organizations.jsonl").read().decode().splitlines()
                cols = json.loads(lines[0])["columns"]
                row, = [r for r in map(json.loads, lines[1:]) if r[cols.index("id")] == 990]
                name = row[cols.index("name")]
        return [name, upload]

    def test_a_server_and_a_backup_started_during_a_restore_wait_for_its_end(self):
        """The restore stops at each step while a server and a backup start; then it goes on
        (even places) or is killed (odd places). The server serves only what the restore
        left, its writes stay, and the backup holds one side whole."""
        data = os.path.join(self.dir, "data")
        c = Client(self.srv)
        for i, (step, killed_side, _) in enumerate(self.STEPS):
            kill = i % 2 == 1
            with self.subTest(step=step, killed=kill):
                # A row that the old side has beyond the backup's ids.
                self.sql("INSERT INTO materials (org_id, code, name) VALUES (990, 'OLD-%d', 'OLD-%d')" % (i, i))
                restore = Command(["restore", "--file", self.backup, "--force"], self.dir,
                                  dict(self.env, TAMREL_RESTORE_STOP_AT=step))
                while not stopped(restore.proc.pid):
                    self.assertIsNone(restore.proc.poll(), "the restore did not stop at %r: %s" % (step, restore.err))
                    time.sleep(0.02)
                seen = len(self.srv.lines)
                self.srv.start(wait=False)
                out = os.path.join(self.dir, "out-%d" % i)
                backup = Command(["backup", "--out", out], self.dir, self.env)
                try:
                    # Both say that they wait, and neither goes on while the restore is stopped.
                    deadline = time.time() + 60
                    while not (WAITING in "".join(self.srv.lines[seen:]) and WAITING in "".join(backup.out)):
                        self.assertLess(time.time(), deadline, "no wait in:\n%s\n%s" % (
                            "".join(self.srv.lines[seen:]), "".join(backup.out)))
                        self.assertIsNone(backup.proc.poll(), "".join(backup.out + backup.err))
                        self.assertIsNone(self.srv.proc.poll(), "".join(self.srv.lines[seen:]))
                        time.sleep(0.05)
                    os.kill(restore.proc.pid, signal.SIGKILL if kill else signal.SIGCONT)
                    code, rout, rerr = restore.wait()
                    self.assertEqual(code, -9 if kill else 0, rout + rerr)
                    want = killed_side if kill else "new"

                    self.srv.wait_ready(timeout=120)
                    token = c.token("admin", PASSWORD)
                    acked = []
                    for k in range(3):
                        st, env = c.call("POST", "/materials", {"code": "ACK-%d-%d" % (i, k), "name": "ACK-%d-%d" % (i, k)},
                                         token=token, headers={"X-Org-ID": str(ORG)})
                        self.assertEqual((st, env["code"]), (200, 0), env)
                        acked.append(("ACK-%d-%d" % (i, k),))
                    code, bout, berr = backup.wait()
                    self.assertEqual(code, 0, bout + berr)
                finally:
                    for cmd in (restore, backup):
                        if cmd.proc.poll() is None:
                            cmd.proc.kill()
                        if not cmd.proc.stdout.closed:
                            cmd.wait()
                    self.srv.stop()
                archive = os.path.join(out, re.search(r"备份文件: (\S+) ", bout).group(1))
                self.assertEqual(self.sides_in_backup(archive), [want, want])
                self.assertEqual([self.sql("SELECT name FROM organizations WHERE id = 990"), self.side_file()],
                                 [[(want,)], want])
                self.assertEqual(self.sql("SELECT code FROM materials WHERE code LIKE 'ACK-%d-%%' ORDER BY code" % i),
                                 acked)
                logs = [json.loads(l) for l in self.srv.lines[seen:] if l.startswith("{")]
                self.assertEqual([e for e in logs if e.get("level") in ("error", "fatal")], [])
            shutil.rmtree(os.path.join(self.dir, "out-%d" % i), ignore_errors=True)
            for n in os.listdir(data):
                if n.startswith("before-restore-"):
                    shutil.rmtree(os.path.join(data, n))
            self.set_side("old")


class SQLiteKilledRestore(SQLiteDatabase, KilledRestore, unittest.TestCase):
    pass


SERVER_STEPS = [s for s in KilledRestore.STEPS if s[0] not in ("sqlite copy", "place db/tamrel.db")]


@only_with_postgres
class PostgresKilledRestore(PostgresDatabase, KilledRestore, unittest.TestCase):
    STEPS = SERVER_STEPS
    db_prefix = "tamrel_killed_"


@only_with_mariadb
class MariaDBKilledRestore(MariaDBDatabase, KilledRestore, unittest.TestCase):
    STEPS = SERVER_STEPS
    db_prefix = "tamrel_killed_"


if __name__ == "__main__":
    unittest.main()
