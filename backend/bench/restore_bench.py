#!/usr/bin/env python3
"""Restore of a large backup and of a crafted one, by two programs in the same run.

    restore_bench.py --ref OLD_TAMREL --new NEW_TAMREL [--gib 1] [--rounds 3] [--zero-gib 5]

--ref is a program built from the commit before the change (one reading that unpacks as
it verifies), --new the program under test. Both restore, turn about, the same backup of
an installation in a temporary folder: a SQLite database of about 40 MB and --gib GiB of
uploads that do not compress (as PDFs and pictures do not), written by `tamrel backup`.
A plain `tar -xzf` followed by `sha256sum` of every file of the same archive runs in the
same rounds as a second reference.

Then each program restores a crafted archive: a few megabytes of gzip holding
data/uploads/zero.bin, --zero-gib GiB of zeros, and no manifest.

For every run: wall time, the bytes the process wrote to the file system (the kernel's
block-output count of the child, from wait4) and its peak resident memory (VmHWM from
/proc, sampled while it runs). Times are reported as ratios against the reference of the
same round.
"""
import argparse
import gzip
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

from benchproc import machine, run_sampled

CHUNK = 1 << 20


def run(cmd, cwd, env=None):
    """Runs cmd; returns (exit code, stderr tail, seconds, bytes written, peak RSS in MiB)."""
    code, err, seconds, usage, peak = run_sampled(cmd, cwd, env)
    return code, err[-300:], seconds, usage.ru_oublock * 512, peak


def make_installation(root, gib):
    os.makedirs(os.path.join(root, "data", "uploads"))
    with open(os.path.join(root, "config.yaml"), "w") as f:
        f.write('server:\n  port: ""\ndatabase:\n  driver: sqlite\n  dsn: data/tamrel.db\n')
    db = sqlite3.connect(os.path.join(root, "data", "tamrel.db"))
    db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")
    db.executemany("INSERT INTO notes (body) VALUES (?)",
                   (("note %d " % i + "x" * 180,) for i in range(200000)))
    db.commit()
    db.close()
    per_file = 64 << 20
    for i in range((gib << 30) // per_file):
        with open(os.path.join(root, "data", "uploads", "file-%03d.bin" % i), "wb") as f:
            for _ in range(per_file // CHUNK):
                f.write(os.urandom(CHUNK))


class Zeros:
    def __init__(self, n):
        self.left = n
        self.block = bytes(CHUNK)

    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left)
        n = min(n, CHUNK)
        self.left -= n
        return self.block[:n]


def make_crafted(path, gib):
    with gzip.open(path, "wb", compresslevel=9) as gz, tarfile.open(fileobj=gz, mode="w|") as tf:
        info = tarfile.TarInfo("data/uploads/zero.bin")
        info.size = gib << 30
        info.mode = 0o600
        tf.addfile(info, Zeros(info.size))


def clear_asides(root):
    data = os.path.join(root, "data")
    for name in os.listdir(data):
        if name.startswith("before-restore-"):
            shutil.rmtree(os.path.join(data, name))


def tar_reference(archive, scratch):
    start = time.monotonic()
    os.makedirs(scratch)
    subprocess.run(["tar", "-xzf", archive, "-C", scratch], check=True)
    subprocess.run("find . -type f -print0 | xargs -0 sha256sum >/dev/null", shell=True, cwd=scratch, check=True)
    seconds = time.monotonic() - start
    shutil.rmtree(scratch)
    return seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--gib", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--zero-gib", type=int, default=5)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tamrel-restore-bench-", dir=a.dir)
    try:
        print(machine())
        make_installation(root, a.gib)
        out = os.path.join(root, "out")
        code, err, secs, _, _ = run([a.new, "backup", "--out", out], root)
        if code != 0:
            sys.exit("backup failed: " + err)
        backup = os.path.join(out, os.listdir(out)[0])
        print("backup %s: %d bytes, made in %.1f s" % (os.path.basename(backup), os.path.getsize(backup), secs))

        rows = {"ref": [], "new": [], "tar": []}
        for r in range(a.rounds):
            for name, binary in (("ref", a.ref), ("new", a.new)):
                code, err, secs, written, rss = run([binary, "restore", "--file", backup], root)
                if code != 0:
                    sys.exit("%s restore failed: %s" % (name, err))
                clear_asides(root)
                rows[name].append(secs)
                print("round %d %-3s restore %.2f s, wrote %d MiB, peak RSS %.0f MiB" % (r + 1, name, secs, written >> 20, rss))
            rows["tar"].append(tar_reference(backup, os.path.join(root, "tarref")))
            print("round %d tar -xzf + sha256sum %.2f s" % (r + 1, rows["tar"][-1]))
        ref, new, tar = (statistics.median(rows[k]) for k in ("ref", "new", "tar"))
        print("median: ref %.2f s, new %.2f s, tar+sha256 %.2f s; new/ref %.2f, ref/tar %.2f, new/tar %.2f"
              % (ref, new, tar, new / ref, ref / tar, new / tar))
        print("per round new/ref: " + ", ".join("%.2f" % (n / o) for n, o in zip(rows["new"], rows["ref"])))

        crafted = os.path.join(root, "crafted.tar.gz")
        make_crafted(crafted, a.zero_gib)
        print("crafted archive: %d bytes of gzip, %d GiB of zeros, no manifest" % (os.path.getsize(crafted), a.zero_gib))
        for name, binary in (("ref", a.ref), ("new", a.new)):
            code, err, secs, written, rss = run([binary, "restore", "--file", crafted], root)
            print("crafted %-3s exit %d in %.1f s, wrote %d bytes (%.1f MiB), peak RSS %.0f MiB: %s"
                  % (name, code, secs, written, written / (1 << 20), rss, err.strip().splitlines()[-1] if err.strip() else ""))
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
