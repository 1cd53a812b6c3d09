#!/usr/bin/env python3
"""`make build` on a tree that has not changed since the last build rebuilds nothing: the
web client's output keeps its files and times, and the server is not linked again, so a
restart with `make run` starts the server at once. The build's compile commands keep every
frame from stepping over a stack's guard."""
import json
import os
import re
import shlex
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
        # The build's own sanitizers: without them `make build` would configure the folder
        # anew without any (as when the suites are run by scripts/run-tests, not make).
        run = subprocess.run(["make", "-s", "build", "BUILD=" + os.path.relpath(BUILD, ROOT),
                              "SANITIZE=" + sanitizers()], cwd=ROOT,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(snapshot(), before)
        self.assertNotIn("vite", run.stdout + run.stderr)
        self.assertNotIn("Linking", run.stdout)


# The guard below each fiber stack (backend/platform/base/fiber.cpp).
FIBER_GUARD = 64 << 10
COMMANDS = os.path.join(BUILD, "compile_commands.json")


def sanitizers():
    """The sanitizers the build folder was configured with ("" for none)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"TAMREL_SANITIZE:STRING=(.*)$", line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        pass
    return ""


def sanitized():
    return sanitizers() != ""


@unittest.skipUnless(os.path.exists(COMMANDS), "the build has no compile commands")
class StackFrames(unittest.TestCase):
    """A frame larger than a fiber stack's guard could reach past it into other memory: every
    C and C++ source is compiled to probe its frames page by page, and the server's own code
    (not its tests, which run on threads) is held to frames well below the guard."""

    def test_every_source_probes_its_frames_and_the_servers_own_stay_below_the_guard(self):
        with open(COMMANDS) as f:
            entries = [e for e in json.load(f) if re.search(r"\.(c|cc|cpp)$", e["file"])]
        self.assertTrue(entries)
        bounded = not sanitized()
        unprobed, unbounded, too_large = [], [], []
        for e in entries:
            args = shlex.split(e["command"]) if "command" in e else e["arguments"]
            name = os.path.relpath(e["file"], ROOT)
            if "-fstack-clash-protection" not in args:
                unprobed.append(name)
            server_code = name.startswith("backend/") and not re.search(
                r"(_test\.cpp$|^backend/(fuzz|bench)/)", name)
            if not server_code or not bounded:
                continue
            limit = None  # the last option on the line counts
            for a in args:
                m = re.fullmatch(r"-Wframe-larger-than=(\d+)", a)
                if m:
                    limit = int(m.group(1))
                elif a == "-Wno-frame-larger-than":
                    limit = None
            if limit is None:
                unbounded.append(name)
            elif limit >= FIBER_GUARD:
                too_large.append(f"{name}: {limit}")
        self.assertEqual(unprobed[:5], [],
                         f"{len(unprobed)} sources compiled without -fstack-clash-protection")
        self.assertEqual(unbounded[:5], [],
                         f"{len(unbounded)} server sources without a frame size limit")
        self.assertEqual(too_large, [], "frame size limits not below the fiber stack guard")


if __name__ == "__main__":
    unittest.main()
