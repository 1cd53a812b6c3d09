"""Upgrades of a deployment run by the launcher: one whose new program does not come up is
rolled back with the real restore of the old program, then one between two real server
programs is driven from the page 系统升级 in the browser.

The launcher ./tamrel of a fresh working folder is the test-key program (it trusts the key
pair made in the build folder); the package holds tamrel_testkey_next, the same program
reporting a later version. The page uploads the package, the old server exits for the
switch, and the launcher backs up, starts the new program, probes it and records the
outcome; the page then shows the new version.
"""
import datetime
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import tarfile
import tempfile
import unittest

import harness
from attachments_test import multipart
from auth_test import Client, admin_token, db
from fake_update_source import Release, write_package
from web_test import SCREENSHOTS, WEB

SERVER_DIR = os.path.dirname(harness.BIN)
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(SERVER_DIR)))
OLD_BIN = os.environ.get("TAMREL_TESTKEY_BIN") or os.path.join(SERVER_DIR, "tamrel_testkey")
NEW_BIN = os.environ.get("TAMREL_TESTKEY_NEXT_BIN") or os.path.join(SERVER_DIR, "tamrel_testkey_next")
KEY = os.path.join(BUILD, "test-release-key.pem")
ADMIN_PASSWORD = "Upgrade-pass-560"
# The browser scenario of web/tests/e2e/upgrade-page.mjs.
SCENARIO = "系统升级: an uploaded package shows 正在重启, then the new version and its record"


def own_version(program):
    """What a program reports for itself ("-v" is never handed to another version)."""
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([program, "-v"], cwd=d, capture_output=True, timeout=30, check=True)
    return p.stdout.decode().strip()


def log_time(entry):
    return datetime.datetime.fromisoformat(entry["time"])


class LauncherRun(harness.Server):
    """The launcher ./tamrel in a working folder of its own, started as an operator
    starts the service: no sub-command, no TAMREL_NO_LAUNCHER. Its children's output is
    its own, so logs and the first password line are read as from a server."""

    def __init__(self, program, config=""):
        super().__init__(config=config)
        self.env.pop("TAMREL_NO_LAUNCHER", None)
        self.env.pop("TAMREL_DELEGATED", None)
        self.env.pop("TAMREL_LAUNCHER_PID", None)
        os.symlink(program, os.path.join(self.dir, "tamrel"))
        self.program = "./tamrel"

    def start(self, wait=True, args=()):
        return super().start(wait=wait, args=args, timeout=120)

    def versions(self, *names):
        return os.path.join(self.dir, "data", "versions", *names)

    def read(self, *names):
        with open(self.versions(*names), encoding="utf-8") as f:
            return f.read()

    def health_version(self):
        st, _, body = self.request("GET", "/health")
        return json.loads(body)["version"] if st == 200 else None


# What the upgrade page takes in one upload (the server's limit for an upgrade package).
UPLOAD_LIMIT = 512 << 20


@unittest.skipUnless(os.path.exists(OLD_BIN) and os.path.exists(NEW_BIN) and os.path.exists(KEY),
                     "test-key programs not built")
@unittest.skipIf(os.path.exists(NEW_BIN) and os.path.getsize(NEW_BIN) > UPLOAD_LIMIT,
                 "the program is larger than an upgrade package may be (a build with sanitizers and "
                 "their debug data): no package of it can be uploaded")
class UpgradeUnderTheLauncher(unittest.TestCase):
    def test_a_broken_version_is_rolled_back_then_the_page_upgrades_to_the_next(self):
        old, new = own_version(OLD_BIN), own_version(NEW_BIN)
        self.assertNotEqual(old, new)
        srv = LauncherRun(OLD_BIN, config="upgrade:\n  start_timeout: 120s\n").start()
        self.addCleanup(srv.cleanup)

        # The first start took the deployment over: the program is installed as the
        # current version and the child serves it.
        self.assertEqual(srv.health_version(), old)
        self.assertEqual(srv.read("current"), old + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(srv.versions(old, "tamrel")).st_mode), 0o755)
        first_child = srv.wait_log(lambda e: e.get("msg") == "launcher: started")
        self.assertEqual(first_child["version"], old)

        c = Client(srv)
        token = admin_token(c, srv, ADMIN_PASSWORD)
        st, env = c.call("GET", "/upgrade/status", token=token)
        self.assertEqual((st, env["code"]), (200, 0), env)
        status = env["data"]
        self.assertEqual((status["current"], status["managed"], status["key_configured"]), (old, True, True))
        self.assertEqual([(r["to"], r["source"], r["result"]) for r in status["history"]],
                         [(old, "install", "installed")])
        # Data written under the old program, which the new one must find.
        with db(srv) as con:
            con.execute("INSERT INTO organizations (id, code, name) VALUES (560, 'ORG-UPG-560', '升级前的组织')")

        scratch = tempfile.mkdtemp(prefix="tamrel-upgrade-e2e-")
        self.addCleanup(shutil.rmtree, scratch, True)

        # A new program that passes the version check but whose server ends at once: the
        # launcher stops waiting for it, restores its backup with the old program and
        # starts that again, holding the broken version.
        broken = "v99.0.0-broken"
        program = ("#!/bin/sh\nif [ \"$1\" = version ]; then echo %s; exit 0; fi\nexit 3\n" % broken).encode()
        with open(write_package(os.path.join(scratch, "broken.upgrade"), Release(broken, program), KEY), "rb") as f:
            ctype, body = multipart({}, [("file", "broken.upgrade", f.read())])
        st, env = c.call("POST", "/upgrade/upload", body, token=token, headers={"Content-Type": ctype})
        self.assertEqual((st, env["data"]["phase"], env["data"]["version"]), (200, "restarting", broken), env)
        rolled = srv.wait_log(lambda e: e.get("msg") == "launcher: upgrade finished", timeout=60)
        self.assertEqual((rolled["to"], rolled["result"], rolled["error"]),
                         (broken, "rolled_back", "新版本启动失败,已恢复升级前备份并回到旧版本: 新版本进程退出(退出码 3),详见运行日志"))
        srv.wait_ready(timeout=60)
        self.assertEqual(srv.health_version(), old)
        self.assertEqual(srv.read("hold"), broken + "\n")
        self.assertFalse(os.path.exists(srv.versions(broken)))
        # The restore ran: the data it replaced was set aside.
        self.assertEqual(len([n for n in os.listdir(os.path.join(srv.dir, "data")) if n.startswith("before-restore-")]), 1)
        st, env = c.call("GET", "/organizations/560", token=token)
        self.assertEqual((st, env["data"]["name"]), (200, "升级前的组织"), env)
        with open(NEW_BIN, "rb") as f:
            package = write_package(os.path.join(scratch, "tamrel-%s.upgrade" % new), Release(new, f.read()), KEY)

        env = dict(os.environ, TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ONLY="^系统升级:",
                   E2E_OUT=SCREENSHOTS, E2E_UPGRADE_PACKAGE=package, E2E_UPGRADE_FROM=old, E2E_UPGRADE_VERSION=new,
                   E2E_UPGRADE_ACCOUNT="admin", E2E_UPGRADE_PASSWORD=ADMIN_PASSWORD)
        p = subprocess.run(["npm", "run", "e2e", "--silent"], cwd=WEB, env=env, capture_output=True, timeout=600)
        out = p.stdout.decode() + p.stderr.decode()
        log = "".join(srv.lines[-60:])
        self.assertEqual(p.returncode, 0, out[-3000:] + "\n--- launcher and server log:\n" + log)
        self.assertIn("ok - " + SCENARIO, out.splitlines(), out[-2000:])

        # The old server handed over about 1.5 s after staging, by exiting with 75: the
        # launcher switched instead of ending with the child's code.
        staged = srv.wait_log(lambda e: e.get("msg") == "upgrade staged, handing over to the launcher"
                              and e.get("version") == new)
        exiting = [e for e in srv.logs() if e.get("msg") == "exiting for upgrade; the launcher will switch versions"]
        self.assertEqual(len(exiting), 2)
        delay = (log_time(exiting[1]) - log_time(staged)).total_seconds()
        self.assertTrue(1.4 <= delay <= 3, delay)
        finished = srv.wait_log(lambda e: e.get("msg") == "launcher: upgrade finished" and e.get("to") == new)
        self.assertEqual((finished["from"], finished["result"]), (old, "success"))
        self.assertFalse([e for e in srv.logs() if e.get("msg") == "launcher: service exited"])

        # The new program serves the same working folder and database.
        self.assertEqual(srv.health_version(), new)
        self.assertIsNone(srv.proc.poll())
        self.assertEqual(srv.read("current"), new + "\n")
        self.assertFalse(os.path.exists(srv.versions("pending.json")))
        self.assertFalse(os.path.exists(srv.versions("hold")))
        self.assertTrue(os.path.exists(srv.versions(old, "tamrel")))
        with open(srv.versions(new, "tamrel"), "rb") as f, open(NEW_BIN, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the installed program is not the packaged one")
        st, env = c.call("GET", "/organizations/560", token=token)
        self.assertEqual((st, env["data"]["name"]), (200, "升级前的组织"), env)

        # The switch is on record with the pre-upgrade backup the old program took.
        st, env = c.call("GET", "/upgrade/status", token=token)
        status = env["data"]
        self.assertEqual((status["current"], status["managed"]), (new, True))
        self.assertNotIn("task", status)
        self.assertEqual([(r["to"], r["result"]) for r in status["history"]],
                         [(new, "success"), (broken, "rolled_back"), (old, "installed")])
        switch = status["history"][0]
        self.assertEqual({k: switch.get(k) for k in ("from", "to", "source", "by", "result", "error")},
                         {"from": old, "to": new, "source": "upload", "by": "系统管理员(admin)", "result": "success",
                          "error": None})
        backup = os.path.join(srv.dir, switch["backup_file"])
        self.assertEqual(os.path.dirname(os.path.relpath(backup, srv.dir)), os.path.join("data", "backups", "pre-upgrade"))
        # It was taken at the switch, so it holds what the old program had written.
        with tarfile.open(backup) as t:
            t.extract("db/tamrel.db", scratch)
        with sqlite3.connect(os.path.join(scratch, "db", "tamrel.db")) as con:
            self.assertEqual(con.execute("SELECT name FROM organizations WHERE id = 560").fetchall(), [("升级前的组织",)])
        # Tool commands in the folder now follow the new version.
        p = subprocess.run(["./tamrel", "version"], cwd=srv.dir, env=srv.env, capture_output=True, timeout=30)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, new + "\n"))

        # Stopping the launcher stops the new server with it.
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(), 0)
        with self.assertRaises(OSError):
            srv.request("GET", "/health", timeout=2)


if __name__ == "__main__":
    unittest.main(verbosity=1)
