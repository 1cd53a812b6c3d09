"""Upgrade, rollback, versions and the hand-over of tool commands, from the command line.

Packages are signed with the key pair made in the build folder; the test program
tamrel_cli_testkey trusts it, while the built tamrel keeps the configured key (none).
"""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness
from fake_update_source import FakeUpdateSource, Release, fake_program, make_zip, write_package

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(harness.BIN))))
TESTKEY_BIN = os.environ.get("TAMREL_CLI_TESTKEY_BIN") or os.path.join(
    os.path.dirname(harness.BIN), "tamrel_cli_testkey")
KEY = os.path.join(BUILD, "test-release-key.pem")
# Rollback, versions and the hand-over run in the built program, or in the test program
# (the same command code) while the full program is not built.
TOOL_BIN = harness.BIN if os.path.exists(harness.BIN) else TESTKEY_BIN
READY = "已校验并就绪。重启服务后生效,启动器会先自动备份,新版本没有就绪会自动回退。"


def run(binary, args, cwd, env=None):
    e = dict(os.environ)
    e.pop("TAMREL_DELEGATED", None)
    e.update(env or {})
    p = subprocess.run([binary] + args, cwd=cwd, env=e, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode:
        os.chmod(path, mode)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tamrel-upgrade-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.versions = os.path.join(self.dir, "data", "versions")

    def config(self, text):
        write(os.path.join(self.dir, "config.yaml"), text)

    def tool(self, args, env=None):
        return run(TESTKEY_BIN, args, self.dir, env)

    def real(self, args, env=None):
        return run(TOOL_BIN, args, self.dir, env)


@unittest.skipUnless(os.path.exists(TESTKEY_BIN), "test-key program not built")
class UpgradeCommand(Base):
    def package(self, release, entries=None):
        self.packages = getattr(self, "packages", 0) + 1
        return write_package(os.path.join(self.dir, "p%d.upgrade" % self.packages), release, KEY, entries)

    def test_file_stages_the_program_and_the_pending_upgrade(self):
        write(os.path.join(self.versions, "hold"), "v0.0.20\n")
        pkg = self.package(Release("v0.1.0", fake_program("v0.1.0\n")))
        code, out, err = self.tool(["upgrade", "--file", pkg])
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("v0.1.0 " + READY + "\n重启服务: "), out)
        program = os.path.join(self.versions, "v0.1.0", "tamrel")
        self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755)
        pending = json.loads(read(os.path.join(self.versions, "pending.json")))
        self.assertEqual((pending["version"], pending["from"], pending["source"], pending["requested_by"]),
                         ("v0.1.0", "v0.0.14", "cli", "cli"))
        self.assertFalse(os.path.exists(os.path.join(self.versions, "hold")))
        self.assertEqual([n for n in os.listdir(self.versions) if n.startswith(".")], [])

    def test_file_refusals(self):
        good = Release("v0.1.0", fake_program("v0.1.0"))
        two_zips = [("manifest.json", b"{}"), ("manifest.json.sig", b"x"), ("a.zip", good.zip), ("b.zip", good.zip)]
        cases = [
            ("other version", self.package(Release("v0.1.0", fake_program("v0.0.99"))),
             'new program reports version "v0.0.99", manifest says "v0.1.0"'),
            ("two zips", self.package(good, two_zips), "upgrade package contains more than one zip"),
            ("sub-folder", self.package(Release("v0.1.0", None, zip_bytes=make_zip([("bin/tamrel", b"x")]))),
             "package zip has no tamrel"),
            ("not newer", self.package(Release("v0.0.14", fake_program("v0.0.14"))),
             "version v0.0.14 is not newer than the running version v0.0.14"),
        ]
        for name, pkg, want in cases:
            code, out, err = self.tool(["upgrade", "--file", pkg])
            self.assertEqual((code, err), (1, "失败: " + want + "\n"), name)
            self.assertFalse(os.path.exists(os.path.join(self.versions, "pending.json")), name)
            self.assertFalse(os.path.exists(os.path.join(self.versions, "v0.1.0")), name)

    def test_tampered_package_is_refused(self):
        rel = Release("v0.1.0", fake_program("v0.1.0"))
        manifest = rel.manifest()
        from fake_update_source import sign
        entries = [("manifest.json", manifest.replace(b"  ", b"    ")), ("manifest.json.sig", sign(KEY, manifest)),
                   ("p.zip", rel.zip)]
        code, _, err = self.tool(["upgrade", "--file", self.package(rel, entries)])
        self.assertEqual(err, "失败: manifest signature is invalid: the package was not published by us or has "
                              "been modified\n")
        # One byte more than the signed size.
        rel2 = Release("v0.1.0", fake_program("v0.1.0"))
        m2 = rel2.manifest()
        entries = [("manifest.json", m2), ("manifest.json.sig", sign(KEY, m2)), ("p.zip", rel2.zip + b"!")]
        code, _, err = self.tool(["upgrade", "--file", self.package(rel2, entries)])
        self.assertEqual((code, err), (1, "失败: package checksum does not match the signed manifest: the file is "
                                          "corrupted or has been modified\n"))

    def test_online_check_and_stage(self):
        src = FakeUpdateSource(Release("v0.1.0", fake_program("v0.1.0")), KEY).start()
        self.addCleanup(src.stop)
        self.config("upgrade:\n  source: %s\n" % src.source)
        code, out, _ = self.tool(["upgrade", "--check"])
        self.assertEqual(code, 0)
        self.assertEqual(out, "当前版本: v0.0.14\n最新版本: v0.1.0(发布于 2026-03-01)\n"
                              "有新版本,可执行 tamrel upgrade --online\n")
        src.status["/manifest.json.sig"] = 404
        code, _, err = self.tool(["upgrade", "--online"])
        self.assertEqual((code, err), (1, "失败: GET %s.sig: HTTP 404\n" % src.source))
        self.assertFalse(os.path.exists(os.path.join(self.versions, "pending.json")))
        del src.status["/manifest.json.sig"]
        code, out, err = self.tool(["upgrade", "--online"])
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("v0.1.0 " + READY), out)
        pending = json.loads(read(os.path.join(self.versions, "pending.json")))
        self.assertEqual((pending["source"], pending["requested_by"]), ("online", "cli"))

    def test_check_when_already_newest(self):
        src = FakeUpdateSource(Release("v0.0.14", fake_program("v0.0.14")), KEY).start()
        self.addCleanup(src.stop)
        self.config("upgrade:\n  source: %s\n" % src.source)
        code, out, _ = self.tool(["upgrade", "--check"])
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("无需升级: version v0.0.14 is not newer than the running version v0.0.14\n"), out)


class KeylessBuild(Base):
    def test_the_built_program_without_a_key_refuses_packages(self):
        if not os.path.exists(KEY) or not os.path.exists(harness.BIN):
            self.skipTest("no test key or program")
        pkg = write_package(os.path.join(self.dir, "x.upgrade"), Release("v0.1.0", fake_program("v0.1.0")), KEY)
        code, _, err = run(harness.BIN, ["upgrade", "--file", pkg], self.dir)
        self.assertEqual((code, err), (1, "失败: release signing public key is not configured in this build; "
                                          "online upgrade is unavailable\n"))


class RollbackAndVersions(Base):
    def fake_old_program(self, version, restore_exit=0):
        # The old program's restore records how it was called.
        write(os.path.join(self.versions, version, "tamrel"),
              "#!/bin/sh\necho \"$@ $TAMREL_DELEGATED\" > %s/restore-args\nexit %d\n" % (self.dir, restore_exit),
              0o755)

    def record(self, name, **fields):
        write(os.path.join(self.versions, "history", name), json.dumps(fields, indent=2))

    def current_is_this_program(self, version):
        # The current version's program is the program under test itself.
        os.makedirs(os.path.join(self.versions, version), exist_ok=True)
        os.symlink(TOOL_BIN, os.path.join(self.versions, version, "tamrel"))
        write(os.path.join(self.versions, "current"), version + "\n")

    def test_rollback_restores_the_pre_upgrade_backup_with_the_old_program(self):
        self.fake_old_program("v1.1.0")
        self.current_is_this_program("v1.2.0")
        backup = os.path.join(self.dir, "data", "backups", "pre-upgrade", "b.tar.gz")
        write(backup, "backup")
        self.record("20260101-000000.000.json", to="v1.1.0", source="install", result="installed",
                    started_at="2026-01-01T00:00:00Z", finished_at="2026-01-01T00:00:00Z")
        self.record("20260102-000000.000.json", **{"from": "v1.1.0"}, to="v1.2.0", source="upload",
                    result="success", backup_file=backup, started_at="2026-01-02T00:00:00Z",
                    finished_at="2026-01-02T00:00:00Z")
        code, out, err = self.real(["rollback"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "已回退到 v1.1.0,并恢复了升级前备份 %s。启动服务即可。\n" % backup)
        self.assertEqual(read(os.path.join(self.dir, "restore-args")),
                         "restore --file %s --force --replace-schema 1\n" % backup)
        self.assertEqual(read(os.path.join(self.versions, "current")), "v1.1.0\n")
        self.assertEqual(read(os.path.join(self.versions, "hold")), "v1.2.0\n")

    def test_rollback_refusals(self):
        code, _, err = self.real(["rollback"])
        self.assertEqual((code, err), (1, "失败: this deployment is not managed by the launcher yet; nothing to "
                                          "roll back\n"))
        self.fake_old_program("v1.1.0", restore_exit=4)
        self.current_is_this_program("v1.2.0")
        backup = os.path.join(self.dir, "b.tar.gz")
        write(backup, "backup")
        self.record("20260102-000000.000.json", **{"from": "v1.1.0"}, to="v1.2.0", source="upload",
                    result="success", backup_file=backup, started_at="2026-01-02T00:00:00Z",
                    finished_at="2026-01-02T00:00:00Z")
        code, _, err = self.real(["rollback"])
        self.assertEqual((code, err), (1, "失败: restore pre-upgrade backup with v1.1.0: exit status 4\n"))
        self.assertEqual(read(os.path.join(self.versions, "current")), "v1.2.0\n")

    def test_tool_commands_follow_the_current_version(self):
        write(os.path.join(self.versions, "current"), "v0.5.0\n")
        write(os.path.join(self.versions, "v0.5.0", "tamrel"),
              "#!/bin/sh\necho \"v0.5.0 $1 $TAMREL_DELEGATED\"\n[ \"$1\" = backup ] && exit 7\nexit 0\n", 0o755)
        self.assertEqual(self.real(["version"])[:2], (0, "v0.5.0 version 1\n"))
        self.assertEqual(self.real(["backup", "--out", "x"])[:2], (7, "v0.5.0 backup 1\n"))
        self.assertEqual(self.real(["-v"])[:2], (0, "v0.0.14\n"))
        # A delegated run answers for itself.
        self.assertEqual(self.real(["version"], {"TAMREL_DELEGATED": "1"})[:2], (0, "v0.0.14\n"))
        # "versions" always answers for the program started.
        write(os.path.join(self.versions, "v0.4.0", "tamrel"), "x")
        os.makedirs(os.path.join(self.versions, "broken"))
        write(os.path.join(self.versions, "pending.json"),
              json.dumps({"version": "v0.6.0", "from": "v0.5.0", "source": "cli",
                          "requested_at": "2026-01-01T00:00:00Z"}))
        code, out, _ = self.real(["versions"])
        self.assertEqual((code, out), (0, "启动器: v0.0.14\n* v0.5.0\n  v0.4.0\n待升级: v0.6.0(重启服务后生效)\n"))

    def test_no_hand_over_when_the_current_program_is_missing(self):
        write(os.path.join(self.versions, "current"), "v0.5.0\n")
        self.assertEqual(self.real(["version"])[:2], (0, "v0.0.14\n"))


if __name__ == "__main__":
    unittest.main(verbosity=1)
