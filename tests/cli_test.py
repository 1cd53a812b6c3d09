"""The executable's tool commands and configuration loading, seen from outside."""
import os
import re
import shutil
import struct
import tempfile
import unittest

from harness import BIN, run_cli

USAGE = open(os.path.join(os.path.dirname(__file__), "testdata", "usage.txt"), encoding="utf-8").read()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tamrel-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_in(self, args, env=None):
        return run_cli(args, cwd=self.dir, env=env)

    def test_help_prints_the_usage_exactly(self):
        for name in ("help", "-h", "--help"):
            code, out, err = self.run_in([name])
            self.assertEqual((code, out, err), (0, USAGE, ""), name)
        self.assertEqual(USAGE.count("\n"), 14)

    def test_version(self):
        for name in ("version", "-v", "--version"):
            self.assertEqual(self.run_in([name])[:2], (0, "v0.0.14\n"), name)

    def test_unknown_command_exits_2_with_quoted_name(self):
        code, out, err = self.run_in(["foo"])
        self.assertEqual(code, 2)
        self.assertEqual(out, "")
        self.assertEqual(err, '未知命令 "foo"\n\n' + USAGE)
        code, _, err = self.run_in(['a"b'])
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith('未知命令 "a\\"b"\n\n'), err)

    def test_command_failures_exit_1(self):
        cases = [
            (["backup"], "失败: config.yaml 里没有配置 backup.targets,请配置后再试,或用 --out 指定目录\n"),
            (["restore"], "失败: 缺少 --file\n"),
            # A working directory where no server ever ran: no schema, no backup of it.
            (["backup", "--out", "out"],
             "失败: the database has no schema yet (no migration applied; the tamrel server has never "
             "run on it): start the server once, then back up\n"),
            (["upgrade"], "失败: 请指定 --check、--online 或 --file\n"),
            (["upgrade", "--check", "--online"],
             "失败: config.yaml 里 upgrade.source 为空(不联网),请用 --file 指定升级包\n"),
        ]
        for args, want in cases:
            code, _, err = self.run_in(args)
            self.assertEqual((code, err), (1, want), args)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data", "backups")))
        code, _, err = self.run_in(["backup", "--keep", "x"])
        self.assertEqual(code, 1)
        self.assertIn("失败:", err)
        self.assertIn("只写到这个目录", err)  # the flag list

    def test_versions_before_the_launcher_took_over(self):
        code, out, _ = self.run_in(["versions"])
        self.assertEqual(code, 0)
        self.assertEqual(out, "启动器: v0.0.14\n尚未由启动器接管(首次以 ./tamrel 启动服务后接管)")

    def test_readme_names_the_one_platform_built(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme.split("## What it does not do", 1)[1].split("\n## ", 1)[0]
        section = " ".join(section.split())
        with open(os.path.join(root, "backend", "internal", "upgrade", "store.hpp"), encoding="utf-8") as f:
            store = f.read()
        key = re.search(r'kPlatformKey = "([^"]+)"', store).group(1)
        name = re.search(r'kProgramName = "([^"]+)"', store).group(1)
        # The program really is a Linux x86-64 executable of that name.
        with open(BIN, "rb") as f:
            head = f.read(20)
        self.assertEqual((head[:4], struct.unpack_from("<H", head, 18)[0]), (b"\x7fELF", 62))
        self.assertEqual((key, name, os.path.basename(BIN)), ("linux-amd64", "tamrel", "tamrel"))
        for words in ("built for Linux on x86-64 only", "No Windows executable (`tamrel.exe`)",
                      "job object", "`windows-amd64` release package", "root entry `%s`" % name,
                      "platform key `%s`" % key):
            self.assertIn(words, section)

    def test_broken_config_stops_every_role(self):
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("server: [unclosed\n")
        for args in (["help"], ["version"], ["serve"], ["foo"]):
            code, out, _ = self.run_in(args)
            self.assertEqual(code, 1, args)
            self.assertIn('"level":"fatal"', out, args)
            self.assertIn('"msg":"config load failed"', out, args)

    def test_bad_database_section_stops_the_start(self):
        cases = [
            ({"TAMREL_DATABASE_DRIVER": "mysql"}, 'database.dsn is required for driver \\"mysql\\"'),
            ({"TAMREL_DATABASE_DRIVER": "SQLite"}, "unsupported database.driver"),
            ({"TAMREL_REVIEW_TIMEOUT": "90"}, "config load failed"),
        ]
        for env, want in cases:
            code, out, _ = self.run_in(["version"], env=env)
            self.assertEqual(code, 1, env)
            self.assertIn(want, out, env)


if __name__ == "__main__":
    unittest.main(verbosity=1)
