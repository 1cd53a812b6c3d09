#!/usr/bin/env python3
"""`make build` on a tree that has not changed since the last build rebuilds nothing: the
web client's output keeps its files and times, and the server is not linked again, so a
restart with `make run` starts the server at once."""
import os
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("TAMREL_BIN", os.path.join(ROOT, "build", "backend", "cmd", "server", "tamrel"))
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(BIN)))))
DIST = os.path.join(ROOT, "web", "dist")


def snapshot():
    times = {}
    for base, _, files in os.walk(DIST):
        for f in files:
            p = os.path.join(base, f)
            times[os.path.relpath(p, DIST)] = os.stat(p).st_mtime_ns
    times["<server>"] = os.stat(BIN).st_mtime_ns
    return times


@unittest.skipUnless(os.path.exists(BIN) and os.path.isdir(DIST), "the server is not built")
class SecondBuild(unittest.TestCase):
    def test_an_unchanged_tree_builds_nothing(self):
        before = snapshot()
        run = subprocess.run(["make", "-s", "build", "BUILD=" + os.path.relpath(BUILD, ROOT)], cwd=ROOT,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(snapshot(), before)
        self.assertNotIn("vite", run.stdout + run.stderr)
        self.assertNotIn("Linking", run.stdout)


if __name__ == "__main__":
    unittest.main()
