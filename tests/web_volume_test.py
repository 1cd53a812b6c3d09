"""The web client's pages under a company-year of records, in the browser, against the
real server: the reduced scale data set (P1's 3,000 work logs, 75,000 attendance rows and
200,000 journal lines), compared page by page with the same organisation emptied of its
records, in the same run. It judges what the machine does not change (the rows, elements and
heap a page holds, the requests it makes) and prints the times, which go to the bench notes."""
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from harness import BIN, Server

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
WEB = os.path.join(ROOT, "web")
SCALEDATA = os.path.join(os.path.dirname(BIN), "..", "..", "bench", "scaledata", "tamrel_scaledata")
SCREENSHOTS = os.path.join(ROOT, "build", "web-volume-screenshots")
PASSWORD = "Volume-pass-135"
ACCOUNT = "scale01"
# What the empty server keeps of the data set: the organisation, its people and
# projects with their grants, the registers. Every other table it filled is emptied.
KEPT = {"organizations", "users", "members", "projects", "project_members",
        "user_project_permissions", "materials"}


def emptied_copy(workdir, tables):
    """A copy of a scale data working folder with the records of `tables` removed."""
    copy = tempfile.mkdtemp(prefix="tamrel-volume-empty-")
    os.makedirs(os.path.join(copy, "data"))
    shutil.copy(os.path.join(workdir, "data", "tamrel.db"), os.path.join(copy, "data", "tamrel.db"))
    con = sqlite3.connect(os.path.join(copy, "data", "tamrel.db"))
    try:
        for table in sorted(set(tables) - KEPT):
            con.execute('DELETE FROM "%s"' % table)
        con.commit()
        con.execute("VACUUM")
    finally:
        con.close()
    return copy


@unittest.skipUnless(os.path.exists(SCALEDATA), "the scale data program is not built")
class VolumePagesTest(unittest.TestCase):
    def test_pages_at_volume(self):
        scale_dir = tempfile.mkdtemp(prefix="tamrel-volume-")
        self.addCleanup(shutil.rmtree, scale_dir, True)
        # The bounds of the two runs only stop a hung one: a busy machine takes several
        # times as long as a quiet one.
        made = subprocess.run([SCALEDATA, "--workdir", scale_dir, "--reduced", "--password", PASSWORD],
                              capture_output=True, text=True, timeout=1800)
        self.assertEqual(made.returncode, 0, made.stderr)
        summary = json.loads(made.stdout.strip().splitlines()[-1])
        counts = summary["counts"]
        self.assertEqual(counts["journal_entries"], 200000)
        self.assertGreaterEqual(counts["hr_monthly_records"], 75000)

        empty_dir = emptied_copy(scale_dir, counts)
        self.addCleanup(shutil.rmtree, empty_dir, True)
        full = Server(workdir=scale_dir).start()
        self.addCleanup(full.stop)
        empty = Server(workdir=empty_dir).start()
        self.addCleanup(empty.stop)

        shutil.rmtree(SCREENSHOTS, ignore_errors=True)
        env = dict(os.environ,
                   VOLUME_EMPTY_URL="http://127.0.0.1:%d" % empty.port,
                   VOLUME_SCALE_URL="http://127.0.0.1:%d" % full.port,
                   VOLUME_ACCOUNT=ACCOUNT, VOLUME_PASSWORD=PASSWORD,
                   VOLUME_PROJECT_ID=str(summary["p1_id"]), VOLUME_OUT=SCREENSHOTS)
        run = subprocess.run(["node", "tests/volume/run.mjs"], cwd=WEB, env=env, capture_output=True, text=True,
                             timeout=3600)
        print(run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
